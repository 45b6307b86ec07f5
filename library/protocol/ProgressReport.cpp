/*
 * Sends progress events to a sink kept per thread, so SetProgressSink on one thread changes only
 * the reports made on that thread. With no sink, every report lets the work go on.
 */
#include "protocol/ProgressReport.h"

#include "platform/Platform.h"

namespace zel::protocol {

namespace {
thread_local zel::CProgressSink* t_sink = nullptr;

uint64_t NowMs() { return zel::platform::Current().GetClock().NowMs(); }
}  // namespace

bool ReportProgress(const zel::ProgressEvent& event) { return t_sink == nullptr || t_sink->OnProgress(event); }

void TransferReport::Moved(int done) {
    zel::ProgressEvent event;
    event.kind = zel::ProgressEvent::Kind::Transfer;
    // A negative count is reported as 0.
    event.done = done > 0 ? static_cast<uint32_t>(done) : 0;
    event.total = total_;
    // Once set, the stop stays set for the rest of the command.
    if (!ReportProgress(event)) stop_ = true;
}

WaitReport::WaitReport(int expectedMode, uint64_t limitMs)
    : expectedMode_(expectedMode), limitMs_(limitMs), startMs_(NowMs()) {}

bool WaitReport::Step() {
    const uint64_t elapsed = NowMs() - startMs_;
    const auto second = static_cast<int64_t>(elapsed / 1000);
    // lastSecond_ starts at -1, so the first Step reports at elapsed 0. Calls at 1500 ms and 1900
    // ms both give second 1, so only the first of them reports.
    if (second == lastSecond_) return true;
    lastSecond_ = second;
    zel::ProgressEvent event;
    event.kind = zel::ProgressEvent::Kind::Waiting;
    event.expectedMode = expectedMode_;
    event.elapsedMs = elapsed;
    event.limitMs = limitMs_;
    return ReportProgress(event);
}

}  // namespace zel::protocol

// The previous sink is returned so the caller can put it back.
zel::CProgressSink* zel::SetProgressSink(zel::CProgressSink* sink) {
    zel::CProgressSink* previous = zel::protocol::t_sink;
    zel::protocol::t_sink = sink;
    return previous;
}
