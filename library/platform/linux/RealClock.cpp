#include "platform/linux/RealClock.h"

#include <time.h>

#include <cerrno>

namespace zel::platform {

namespace {
constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr long kNanosecondsPerMillisecond = 1000000L;
constexpr uint64_t kMillisecondsPerSecond = 1000;
}  // namespace

// Sleeps to an absolute deadline on the monotonic clock, so that a signal
// does not shorten the wait and a change of the system time does not stretch it.
void RealClock::SleepMs(uint32_t milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / kMillisecondsPerSecond);
    deadline.tv_nsec += static_cast<long>(milliseconds % kMillisecondsPerSecond) * kNanosecondsPerMillisecond;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

uint64_t RealClock::NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kMillisecondsPerSecond +
           static_cast<uint64_t>(now.tv_nsec / kNanosecondsPerMillisecond);
}

}  // namespace zel::platform
