/*
 * Turns each ToolEvent into one compact JSON object with a fixed key order, since ordered_json
 * keeps insertion order, and writes it, newline-ended, to a descriptor. CProgressStream is the
 * observer that does the writing. It marks start events as simulated or not from its own flag.
 * After its first failed write it drops every later line but still answers true, so a vanished
 * reader never stops an update.
 */
#include "core/ProgressStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/PlantedFault.h"

namespace zel::tool {

namespace {

using Json = nlohmann::ordered_json;

Json EventObject(const ToolEvent& event) {
    switch (event.kind) {
        case ToolEvent::Kind::Start:
            return {{"event", "start"}, {"operation", event.upload ? "upload" : "download"},
                    {"device", event.device}, {"total", event.total}, {"simulated", event.simulated}};
        case ToolEvent::Kind::Phase: return {{"event", "phase"}, {"phase", PhaseName(event.phase)}};
        case ToolEvent::Kind::Progress:
            return {{"event", "progress"}, {"phase", PhaseName(event.phase)}, {"done", event.done},
                    {"total", event.total}};
        case ToolEvent::Kind::Waiting:
            return {{"event", "waiting"}, {"device", event.device}, {"mode", event.expectDfu ? "dfu" : "normal"},
                    {"elapsed_s", event.elapsedS}, {"limit_s", event.limitS}};
        case ToolEvent::Kind::Try: return {{"event", "try"}, {"number", event.number}, {"of", event.of}};
        case ToolEvent::Kind::Pause: return {{"event", "pause"}, {"seconds", event.seconds}};
        case ToolEvent::Kind::UpToDate: return {{"event", "up-to-date"}};
        case ToolEvent::Kind::End: {
            Json end = {{"event", "end"}, {"ok", event.ok}, {"code", event.code}, {"message", event.message}};
            // The cause key appears only when the cause is known.
            if (event.cause.Known()) end["cause"] = CauseObject(event.cause);
            return end;
        }
    }
    // Reached only for a kind value outside the enum.
    return {{"event", "unknown"}};
}

}  // namespace

std::string ProgressLine(const ToolEvent& event) {
    // Texts from devices or files may hold bytes that are not UTF-8; they
    // become U+FFFD rather than breaking the line.
    return EventObject(event).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string MessageLine(const std::string& text) {
    const Json object = {{"event", "message"}, {"text", text}};
    // Same dump settings as ProgressLine: one line, with invalid UTF-8 replaced.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ProgressDescriptorUsable(int fd, std::string& why) {
    // A test build with this plant accepts any descriptor; in the programs this line is compiled
    // out.
    if constexpr (Planted(Plant::ClosedProgressFdUsed)) return true;
    struct stat info {};
    // A closed descriptor makes fstat fail, so it is reported as not open.
    if (fd < 0 || fstat(fd, &info) != 0) {
        why = "is not open";
        return false;
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISREG(info.st_mode)) return true;
    // Terminals are character devices, so they get the first message.
    why = S_ISCHR(info.st_mode)   ? "is a terminal or a device, not a pipe, FIFO, socket or regular file"
          : S_ISDIR(info.st_mode) ? "is a folder, not a pipe, FIFO, socket or regular file"
                                  : "is not a pipe, FIFO, socket or regular file";
    return false;
}

bool CProgressStream::OnEvent(const ToolEvent& event) {
    if (broken_) return true;
    // A copy, so the caller's event is untouched; the stream's own flag decides simulated.
    ToolEvent told = event;
    if (told.kind == ToolEvent::Kind::Start) told.simulated = simulated_;
    const std::string line = ProgressLine(told);
    // Loops over partial writes and retries on EINTR; a zero-byte write or any other error marks
    // the stream broken.
    for (size_t written = 0; written < line.size();) {
        ssize_t n = write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_ = true;
            break;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zel::tool
