/*
 * Renders tool events as terminal progress on the error stream, redrawing one line in place with a
 * carriage return and an erase-to-end sequence. OnEvent is the entry point. A phase event closes
 * any open line and draws the phase name. Progress events redraw that same line as a bar, at most
 * once per 100 ms of platform clock except for the final one. Waiting, try, pause and up-to-date
 * events print their own text. Draw and EndLine share the lineOpen_ and phaseTitleOpen_ flags, so
 * a newline is written only when a redrawn line is pending.
 */
#include "cli/TerminalProgress.h"

#include <cstdio>

#include "platform/Platform.h"

namespace zel::cli {

namespace {

// Progress redraws closer together than this are skipped, and a rate is shown only after this much
// of a phase has passed.
constexpr uint64_t kRedrawMs = 100;
constexpr int kBarWidth = 30;
constexpr char kEraseToEnd[] = "\x1b[K";

uint64_t NowMs() { return platform::Current().GetClock().NowMs(); }

// Bytes as KiB with one decimal: 24576 bytes gives "24.0".
std::string KiB(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

}  // namespace

const char* PhaseText(tool::Phase phase) {
    switch (phase) {
        case tool::Phase::EnteringDfu: return "entering DFU mode";
        case tool::Phase::Comparing: return "comparing";
        case tool::Phase::Writing: return "writing";
        case tool::Phase::Verifying: return "verifying";
        case tool::Phase::Committing: return "committing the image flag";
        case tool::Phase::Reading: return "reading";
        case tool::Phase::ReturningNormal: return "returning to normal mode";
    }
    // Reached only for a value outside the listed phases.
    return "working";
}

// The carriage return goes back to column 0, and the erase removes what a longer earlier line left
// behind. Every draw clears phaseTitleOpen_, so a caller drawing a phase title sets it again
// afterwards.
void CTerminalProgress::Draw(const std::string& line) {
    err_ << '\r' << line << kEraseToEnd << std::flush;
    lineOpen_ = true;
    phaseTitleOpen_ = false;
}

void CTerminalProgress::EndLine() {
    if (lineOpen_) err_ << '\n' << std::flush;
    lineOpen_ = false;
    phaseTitleOpen_ = false;
}

// "  writing [#######.......] 24.0 of 48.0 KiB, 12.3 KiB/s, 2 s left"
std::string CTerminalProgress::Bar(const tool::ToolEvent& event) const {
    // A zero total is divided as 1, so the fill can still be computed without dividing by zero.
    const uint64_t total = event.total > 0 ? event.total : 1;
    // E.g. done 24576 of total 49152 gives 24576*30/49152 = 15 '#' marks followed by 15 dots.
    const auto filled = static_cast<int>(event.done * kBarWidth / total);
    std::string bar = std::string("  ") + PhaseText(event.phase) + " [" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] " + KiB(event.done) + " of " +
                      KiB(event.total) + " KiB";
    const uint64_t elapsedMs = NowMs() - phaseStartMs_;
    // Rate and time left need at least 100 ms of the phase and some bytes done, so the rate is
    // never divided by zero. E.g. 24576 bytes in 2000 ms is 12288 B/s, shown as 12.0 KiB/s, and
    // 24576 bytes left gives 2.5 rounded to 2 s.
    if (elapsedMs >= kRedrawMs && event.done > 0) {
        const double rate = static_cast<double>(event.done) * 1000.0 / static_cast<double>(elapsedMs);
        const auto left = static_cast<uint64_t>(static_cast<double>(event.total - event.done) / rate + 0.5);
        bar += ", " + KiB(static_cast<uint64_t>(rate)) + " KiB/s, " + std::to_string(left) + " s left";
    }
    return bar;
}

bool CTerminalProgress::OnEvent(const tool::ToolEvent& event) {
    using Kind = tool::ToolEvent::Kind;
    switch (event.kind) {
        case Kind::Start:
            device_ = event.device;
            err_ << (event.upload ? "reading the flash of " : "updating ") << device_ << '\n';
            break;
        case Kind::Phase:
            // The phase's name stays open: its bar, when data moves, is
            // drawn over it, so that the name is shown once.
            EndLine();
            // Both times restart here, so the rate counts from the phase's start and the phase's
            // first partial update waits a full redraw interval.
            phaseStartMs_ = lastDrawMs_ = NowMs();
            Draw(std::string("  ") + PhaseText(event.phase));
            phaseTitleOpen_ = true;
            break;
        case Kind::Progress:
            // Partial updates within 100 ms of the last draw are dropped; the one where done
            // reaches total is always drawn, so the bar ends full.
            if (event.done < event.total && NowMs() - lastDrawMs_ < kRedrawMs) break;
            lastDrawMs_ = NowMs();
            Draw(Bar(event));
            // A finished bar is closed with a newline, so the next output starts below it.
            if (event.done >= event.total) EndLine();
            break;
        case Kind::Waiting:
            // The countdown gets a line below the phase's name.
            if (phaseTitleOpen_) EndLine();
            Draw("  waiting for " + event.device + " to come back in " + (event.expectDfu ? "DFU" : "normal") +
                 " mode: " + std::to_string(event.elapsedS) + " s of at most " + std::to_string(event.limitS) + " s");
            break;
        case Kind::Try:
            EndLine();
            // EndLine comes first so the try number is never written onto a half-drawn line.
            err_ << "  try " << event.number << " of " << event.of << '\n' << std::flush;
            break;
        case Kind::Pause:
            EndLine();
            err_ << "  pausing " << event.seconds << " s before the next try\n" << std::flush;
            break;
        case Kind::UpToDate:
            EndLine();
            err_ << "  already up to date\n" << std::flush;
            break;
        case Kind::End: EndLine(); break;
    }
    return true;
}

}  // namespace zel::cli
