// Stopping a run from outside, the same way in both programs: SIGINT (Ctrl-C),
// SIGTERM and SIGHUP (the terminal or the SSH session went away) ask the
// running procedure to stop at its next safe point: no further block is
// written, the image flag stays uncommitted and the device is asked back
// into normal mode. A second one of them ends the process at once.
#pragma once

#include <sys/types.h>

#include "core/Progress.h"

namespace zel::tool {

// Installs the handlers; `immediateStatus` is the exit status of the second
// signal. A reader of the progress stream that goes away (SIGPIPE) is no
// reason to stop: that signal is ignored.
void InstallStopSignals(int immediateStatus);
// Changes the exit status of the second signal (once the program knows what
// it is doing).
void SetImmediateExitStatus(int status);

// Whether a stop was asked for since the handlers were installed.
bool StopRequested();

// Passes every stop request on to the process with SIGTERM: the first, so
// that it stops at its own safe point, and the second, so that it ends at
// once with this one. A request that came before the call is passed on at
// once. At most kMaxForwarded processes.
inline constexpr int kMaxForwarded = 256;
void ForwardStopsTo(pid_t pid);

// A file that the second signal removes before the process ends at once:
// the unfinished file of an upload. Null: none. The text must stay valid
// until it is replaced or cleared.
void RemoveOnImmediateExit(const char* path);

// The observer of a procedure that a signal can stop: it passes every event
// on to `shown` (the bar, the progress stream, or nothing) and asks for the
// stop once a signal came.
class CStopOnSignal : public CToolObserver {
public:
    explicit CStopOnSignal(CToolObserver* shown) : shown_(shown) {}
    bool OnEvent(const ToolEvent& event) override;
    bool KeepGoing() override { return !StopRequested(); }

private:
    CToolObserver* shown_;
};

}  // namespace zel::tool
