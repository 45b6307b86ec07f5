/*
 * Implements the virtual clock. An advance holds the advance lock and pops due events one at a
 * time from a map ordered by time. For each event it moves time to the event's time, notifies the
 * listeners, then runs the action with no lock held. Once no event is due, time moves to the
 * target. In wall-clock mode MoveTo sleeps until the matching real moment, so a virtual move also
 * costs real time.
 */
#include "platform/sim/SimClock.h"

#include <thread>

namespace zel::sim {

namespace {
constexpr uint64_t kUsPerMs = 1000;
}

void SimClock::SleepMs(uint32_t milliseconds) { AdvanceUs(uint64_t{milliseconds} * kUsPerMs); }

uint64_t SimClock::NowMs() { return NowUs() / kUsPerMs; }

uint64_t SimClock::NowUs() const { return nowUs_.load(); }

void SimClock::AdvanceUs(uint64_t microseconds) {
    std::lock_guard advancing(advanceMutex_);
    // The target is fixed before any event runs. An event that schedules another event at or
    // before the target therefore sees it run in the same advance.
    uint64_t target = nowUs_.load() + microseconds;
    while (RunNextDue(target)) {
    }
    MoveTo(target);
    NotifyListeners();
}

bool SimClock::AdvanceToNextEventUs(uint64_t limitUs) {
    std::lock_guard advancing(advanceMutex_);
    // Only one event runs per call, and time stops at that event's due time rather than at the
    // limit.
    if (RunNextDue(limitUs)) return true;
    MoveTo(limitUs);
    NotifyListeners();
    return false;
}

void SimClock::FollowWallClock() {
    std::lock_guard advancing(advanceMutex_);
    realStart_ = std::chrono::steady_clock::now();
    realStartUs_ = nowUs_.load();
    realTime_.store(true);
}

void SimClock::MoveTo(uint64_t us) {
    // Time never goes back. An event scheduled in the past runs at the current time, and MoveTo
    // does nothing for it.
    if (us <= nowUs_.load()) return;
    if (realTime_.load()) std::this_thread::sleep_until(realStart_ + std::chrono::microseconds(us - realStartUs_));
    nowUs_.store(us);
}

// Moves time to the earliest due event and runs it; false when none is due.
bool SimClock::RunNextDue(uint64_t targetUs) {
    std::function<void()> action;
    uint64_t due = 0;
    {
        std::lock_guard lock(mutex_);
        auto first = events_.begin();
        // Keys are (time, id) pairs and ids only grow, so begin() is the earliest event, and ties
        // run in the order they were scheduled.
        if (first == events_.end() || first->first.first > targetUs) return false;
        due = first->first.first;
        // The action is taken out and erased before it runs. Cancel on its id then returns false,
        // and the action may schedule freely.
        action = std::move(first->second);
        events_.erase(first);
    }
    // The wall-clock wait, if any, happens without the event lock, so that
    // other threads may schedule meanwhile.
    MoveTo(due);
    NotifyListeners();
    action();
    return true;
}

SimClock::EventId SimClock::ScheduleAtUs(uint64_t atUs, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    EventId id = nextId_++;
    events_.emplace(std::make_pair(atUs, id), std::move(action));
    return id;
}

SimClock::EventId SimClock::ScheduleInMs(uint64_t delayMs, std::function<void()> action) {
    // For example, at NowUs 2500 a delay of 3 ms lands at 5500 us.
    return ScheduleAtUs(NowUs() + delayMs * kUsPerMs, std::move(action));
}

bool SimClock::Cancel(EventId id) {
    std::lock_guard lock(mutex_);
    // The map is keyed by time, not by id, so finding an id takes a linear scan.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->first.second == id) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

size_t SimClock::PendingEvents() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void SimClock::AddAdvanceListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void SimClock::NotifyListeners() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        // The list is copied so that a listener may add listeners without deadlocking on mutex_.
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
}

}  // namespace zel::sim
