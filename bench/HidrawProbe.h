// The Linux backend's share of a report round trip, for allocations only.
// There is no HID device in the build machine, so zel-bench-hidraw runs the
// backend's report calls on a handle opened on /dev/null, with a stand-in for
// the driver that accepts every ioctl: every line of the backend runs as it
// does for a real device.
#pragma once

#include <string>

namespace zel::bench {

inline constexpr char kHidrawProbeProgram[] = "zel-bench-hidraw";
inline constexpr char kHidrawProbeFormat[] = "allocations_per_round_trip=%lf\n";

struct HidrawProbeResult {
    bool ran = false;
    double allocationsPerRoundTrip = 0;
};

// Runs the probe program found in dir (ending with '/').
HidrawProbeResult RunHidrawProbe(const std::string& dir);

}  // namespace zel::bench
