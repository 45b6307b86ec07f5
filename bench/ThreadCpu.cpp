/*
 * Reads the calling thread's CPU clock in nanoseconds, and finds a median by partial selection.
 */
#include "ThreadCpu.h"

#include <algorithm>
#include <ctime>

namespace zel::bench {

uint64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    // With an even count this takes the upper middle: four samples give index 2.
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

}  // namespace zel::bench
