// The progress stream: one JSON object per line for each event, written to
// a file descriptor. Programs (the launcher, scripts, zel-fwtool's parallel
// updates) read it; the keys are fixed (see docs of --progress-fd).
#pragma once

#include <string>

#include "core/Progress.h"

namespace zel::tool {

// The line for one event, "\n" included.
std::string ProgressLine(const ToolEvent& event);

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
