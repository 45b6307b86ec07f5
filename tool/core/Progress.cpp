/*
 * Keeps a per-thread stack of CProcedureProgress objects through t_current. While each one lives,
 * it is both the target of the progress:: calls and the library's progress sink. Its destructor
 * restores the previous object and sink, so they must end in the reverse order of creation. The
 * free functions reach its private state through the friend ProgressCalls and do nothing when no
 * object is installed, except Pause, which then still sleeps. Library reports come in through
 * OnProgress. A stop, once seen through OnEvent or KeepGoing returning false, stays set for the
 * object's whole life.
 */
#include "core/Progress.h"

#include <algorithm>

#include "platform/Platform.h"

namespace zel::tool {

namespace {

// The innermost live object on this thread, or null; each object keeps the one it hid in
// previous_.
thread_local CProcedureProgress* t_current = nullptr;

// Progress is told at most once per block of the image.
constexpr uint64_t kProgressStep = 4096;
constexpr uint32_t kPauseStepMs = 1000;
constexpr int kDfuMode = 1;

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::EnteringDfu: return "entering-dfu";
        case Phase::Comparing: return "comparing";
        case Phase::Writing: return "writing";
        case Phase::Verifying: return "verifying";
        case Phase::Committing: return "committing";
        case Phase::Reading: return "reading";
        case Phase::ReturningNormal: return "returning-normal";
    }
    return "working";
}

ToolEvent EndEvent(int code, const std::string& message) {
    ToolEvent end;
    end.kind = ToolEvent::Kind::End;
    end.ok = code == 0;
    end.code = code;
    end.message = message;
    return end;
}

CProcedureProgress::CProcedureProgress(CToolObserver& observer)
    : observer_(observer), previousSink_(zel::SetProgressSink(this)), previous_(t_current) {
    t_current = this;
}

CProcedureProgress::~CProcedureProgress() {
    t_current = previous_;
    zel::SetProgressSink(previousSink_);
}

void CProcedureProgress::Tell(const ToolEvent& event) {
    if (!observer_.OnEvent(event)) stopped_ = true;
}

// Throttles progress events. Nothing is told when no bytes were added since the last event;
// otherwise, unless blockEnd, an event waits for 4096 more bytes or for the phase total. With
// total 10000 and lastTold_ 0, done 3000 is held back, 5000 is told, and 10000 is told as the end.
void CProcedureProgress::TellProgress(bool blockEnd) {
    if (phaseDone_ <= lastTold_) return;
    if (!blockEnd && phaseDone_ - lastTold_ < kProgressStep && phaseDone_ < phaseTotal_) return;
    lastTold_ = phaseDone_;
    ToolEvent event;
    event.kind = ToolEvent::Kind::Progress;
    event.phase = phase_;
    event.done = phaseDone_;
    // A phase begun with total 0, or a count that overruns its total, reports total equal to done,
    // so done never exceeds total.
    event.total = std::max(phaseTotal_, phaseDone_);
    Tell(event);
}

// The way back into normal mode is never stopped: it is what a stop asks for.
bool CProcedureProgress::OnProgress(const zel::ProgressEvent& event) {
    if (event.kind == zel::ProgressEvent::Kind::Waiting) {
        ToolEvent waiting;
        waiting.kind = ToolEvent::Kind::Waiting;
        waiting.device = device_;
        waiting.expectDfu = event.expectedMode == kDfuMode;
        // Whole seconds, truncated: 2999 ms is told as 2.
        waiting.elapsedS = event.elapsedMs / 1000;
        waiting.limitS = event.limitMs / 1000;
        Tell(waiting);
    } else if (counting_) {
        // event.done counts within the current command, and phaseBase_ adds the bytes of the
        // phase's earlier commands. After Moved(4096), a report of 1000 gives 5096.
        phaseDone_ = phaseBase_ + event.done;
        TellProgress(false);
    }
    // KeepGoing is polled on every library report, not only during pauses.
    if (!observer_.KeepGoing()) stopped_ = true;
    if (phase_ == Phase::ReturningNormal) return true;
    // A command that does not count (a flag write, a probe) is never cut
    // short: the stop waits for the next point between commands.
    if (event.kind == zel::ProgressEvent::Kind::Transfer && !counting_) return true;
    return !stopped_;
}

struct ProgressCalls {
    static void Start(CProcedureProgress& p, bool upload, CZelUsbDevice* device, uint64_t total) {
        // Kept for the Waiting events that follow; the path is empty when there is no device.
        p.device_ = device != nullptr ? zel::platform::ToUtf8(device->GetPortPath()) : std::string();
        ToolEvent event;
        event.kind = ToolEvent::Kind::Start;
        event.upload = upload;
        event.device = p.device_;
        event.total = total;
        p.Tell(event);
    }
    static void BeginPhase(CProcedureProgress& p, Phase phase, uint64_t total) {
        p.phase_ = phase;
        p.phaseTotal_ = total;
        // Counts restart at each phase, so done and total in progress events are per phase.
        p.phaseBase_ = p.phaseDone_ = p.lastTold_ = 0;
        ToolEvent event;
        event.kind = ToolEvent::Kind::Phase;
        event.phase = phase;
        p.Tell(event);
    }
    static void Moved(CProcedureProgress& p, uint64_t bytes) {
        p.phaseBase_ += bytes;
        p.phaseDone_ = p.phaseBase_;
        // True forces an event at the end of each counted command, however few bytes it moved.
        p.TellProgress(true);
    }
    static void Tell(CProcedureProgress& p, const ToolEvent& event) { p.Tell(event); }
    static bool Stopped(CProcedureProgress& p) {
        if (!p.observer_.KeepGoing()) p.stopped_ = true;
        return p.stopped_;
    }
    static void Counting(CProcedureProgress& p, bool on) { p.counting_ = on; }
};

namespace progress {

void Start(bool upload, CZelUsbDevice* device, uint64_t total) {
    if (t_current != nullptr) ProgressCalls::Start(*t_current, upload, device, total);
}

void BeginPhase(Phase phase, uint64_t total) {
    if (t_current != nullptr) ProgressCalls::BeginPhase(*t_current, phase, total);
}

void Moved(uint64_t bytes) {
    if (t_current != nullptr) ProgressCalls::Moved(*t_current, bytes);
}

void Try(int number, int of) {
    if (t_current == nullptr) return;
    ToolEvent event;
    event.kind = ToolEvent::Kind::Try;
    event.number = number;
    event.of = of;
    ProgressCalls::Tell(*t_current, event);
}

void UpToDate() {
    if (t_current == nullptr) return;
    ToolEvent event;
    event.kind = ToolEvent::Kind::UpToDate;
    ProgressCalls::Tell(*t_current, event);
}

bool Pause(uint32_t milliseconds) {
    platform::Clock& clock = platform::Current().GetClock();
    if (t_current == nullptr) {
        clock.SleepMs(milliseconds);
        return true;
    }
    if (milliseconds > 0) {
        ToolEvent event;
        event.kind = ToolEvent::Kind::Pause;
        event.seconds = milliseconds / 1000;
        ProgressCalls::Tell(*t_current, event);
    }
    // In steps, so that a stop does not wait for the end of a long pause.
    for (uint32_t left = milliseconds; left > 0 && !Stopped();) {
        // 2500 ms sleeps 1000, 1000 and 500, checking for a stop before each step.
        uint32_t step = std::min(left, kPauseStepMs);
        clock.SleepMs(step);
        left -= step;
    }
    // Checked again so that a stop during the last step is still returned.
    return !Stopped();
}

bool Stopped() { return t_current != nullptr && ProgressCalls::Stopped(*t_current); }

Counting::Counting() {
    if (t_current != nullptr) ProgressCalls::Counting(*t_current, true);
}

Counting::~Counting() {
    if (t_current != nullptr) ProgressCalls::Counting(*t_current, false);
}

}  // namespace progress

}  // namespace zel::tool
