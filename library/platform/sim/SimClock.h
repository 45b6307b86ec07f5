// Virtual time for the simulated bus. A sleep returns at once: it moves the
// clock forward and runs, in time order, every scheduled event whose time has
// come, so that waits of minutes take microseconds of wall time. In real
// time (for a person watching a try) the clock keeps pace with the wall
// clock instead: time moves only as fast as the wall clock's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Platform.h"

namespace zel::sim {

class SimClock : public platform::Clock {
public:
    using EventId = uint64_t;

    void SleepMs(uint32_t milliseconds) override;
    uint64_t NowMs() override;

    // Finer grain for per-transfer latency (0.125 ms at high speed).
    uint64_t NowUs() const;
    void AdvanceUs(uint64_t microseconds);
    // Moves time to the earliest scheduled event and runs it, when one is
    // due by `limitUs`; otherwise moves time to `limitUs` (never back).
    // True when an event ran.
    bool AdvanceToNextEventUs(uint64_t limitUs);

    // Runs `action` when virtual time reaches `atUs` (at once on the next
    // advance when that time has passed). Events of equal time run in the
    // order they were scheduled. Actions run with no clock lock held; they may
    // schedule further events but must not sleep.
    EventId ScheduleAtUs(uint64_t atUs, std::function<void()> action);
    EventId ScheduleInMs(uint64_t delayMs, std::function<void()> action);
    // True when the event was still waiting and will not run.
    bool Cancel(EventId id);
    size_t PendingEvents() const;

    // Called after every advance of the clock, with no clock lock held; the
    // bus uses it to wake reads that wait for a virtual deadline.
    void AddAdvanceListener(std::function<void()> listener);

    // From now on every advance waits for the wall clock to reach the new
    // time (counted from this call), so that a sleep lasts as long as it
    // says and each transfer as long as its latency.
    void FollowWallClock();

private:
    bool RunNextDue(uint64_t targetUs);
    void NotifyListeners();
    // Moves the time to `us` (never back), in real time after the wall clock.
    void MoveTo(uint64_t us);

    std::atomic<uint64_t> nowUs_{0};
    mutable std::mutex mutex_;
    // One thread moves time at a time; recursive so that an event that
    // charges latency on the same thread does not deadlock.
    std::recursive_mutex advanceMutex_;
    std::map<std::pair<uint64_t, EventId>, std::function<void()>> events_;
    EventId nextId_ = 1;
    std::vector<std::function<void()>> listeners_;
    std::atomic<bool> realTime_{false};
    // The wall-clock moment that matches virtual time realStartUs_.
    std::chrono::steady_clock::time_point realStart_;
    uint64_t realStartUs_ = 0;
};

}  // namespace zel::sim
