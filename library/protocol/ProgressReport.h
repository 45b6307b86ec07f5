// The library's side of progress reporting: what it tells the progress sink
// of the calling thread, and whether that sink asked it to stop.
#pragma once

#include <cstdint>

#include "ZelHidApi.h"

namespace zel::protocol {

// True when there is no sink or it lets the work go on.
bool ReportProgress(const zel::ProgressEvent& event);

// The reports of one flash command. Each report is told to the sink; a stop
// asked for in the middle takes effect when the command has moved its last
// report, because a device inside a download or upload would take the next
// command for data.
class TransferReport {
public:
    explicit TransferReport(int length) : total_(length > 0 ? static_cast<uint32_t>(length) : 0) {}
    void Moved(int done);
    bool StopAsked() const { return stop_; }

private:
    uint32_t total_;
    bool stop_ = false;
};

// The waits of one search for a device on its hub port: told to the sink at
// the start and once a second of platform time.
class WaitReport {
public:
    WaitReport(int expectedMode, uint64_t limitMs);
    // False when the sink asks to stop searching.
    bool Step();

private:
    int expectedMode_;
    uint64_t limitMs_;
    uint64_t startMs_;
    int64_t lastSecond_ = -1;
};

}  // namespace zel::protocol
