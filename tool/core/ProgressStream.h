// The progress stream: one JSON object per line for each event, written to
// a file descriptor. Programs (the launcher, scripts, zel-fwtool's parallel
// updates) read it; the keys are fixed (see docs of --progress-fd).
#pragma once

#include <string>

#include "core/Progress.h"

namespace zel::tool {

// The line for one event, "\n" included.
std::string ProgressLine(const ToolEvent& event);

// Whether a descriptor can carry the stream: it is open, and a pipe, FIFO,
// socket or regular file. Otherwise `why` says what it is: a descriptor
// that is not open would be the next file the program opens (the
// configuration, a device), and a terminal or device is no stream.
bool ProgressDescriptorUsable(int fd, std::string& why);

class CProgressStream : public CToolObserver {
public:
    explicit CProgressStream(int fd) : fd_(fd) {}
    // Writes the event's line at once. A reader that has gone (EPIPE) or any
    // other failed write ends the stream, never the update: always true.
    bool OnEvent(const ToolEvent& event) override;

private:
    int fd_;
    bool broken_ = false;
};

}  // namespace zel::tool
