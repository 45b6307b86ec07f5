// The progress stream: one JSON object per line for each event, written to
// a file descriptor. Programs (the launcher, scripts, zel-fwtool's parallel
// updates) read it; the keys are fixed (see docs of --progress-fd).
#pragma once

#include <string>

#include "core/Progress.h"

namespace zel::tool {

// The line for one event, "\n" included.
std::string ProgressLine(const ToolEvent& event);

// A line of text that a program says while its stream is on (an error, a
// hint) as an event of the stream: {"event":"message","text":...}, "\n"
// included, so that the stream stays one JSON object per line.
std::string MessageLine(const std::string& text);

// Whether a descriptor can carry the stream: it is open, and a pipe, FIFO,
// socket or regular file. Otherwise `why` says what it is: a descriptor
// that is not open would be the next file the program opens (the
// configuration, a device), and a terminal or device is no stream.
bool ProgressDescriptorUsable(int fd, std::string& why);

class CProgressStream : public CToolObserver {
public:
    // `simulated`: the run drives simulated devices, which the start event
    // says, so that no reader takes it for an update of real hardware.
    explicit CProgressStream(int fd, bool simulated = false) : fd_(fd), simulated_(simulated) {}
    // Writes the event's line at once. A reader that has gone (EPIPE) or any
    // other failed write ends the stream, never the update: always true.
    bool OnEvent(const ToolEvent& event) override;

private:
    int fd_;
    bool simulated_;
    bool broken_ = false;
};

}  // namespace zel::tool
