// CPU time of the calling thread, and the median of samples. Costs that are
// compared with each other are measured in interleaved rounds and compared by
// their medians, so that the load of a shared machine, which comes and goes,
// weighs on all of them alike.
#pragma once

#include <cstdint>
#include <vector>

namespace zel::bench {

uint64_t ThreadCpuNs();
double Median(std::vector<double> samples);

}  // namespace zel::bench
