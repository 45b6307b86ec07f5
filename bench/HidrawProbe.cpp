/*
 * Runs the probe through popen, single-quoting the path so that a directory with spaces stays one
 * word. The figure is kept only if it parsed and the probe exited with status 0.
 */
#include "HidrawProbe.h"

#include <cstdio>

namespace zel::bench {

HidrawProbeResult RunHidrawProbe(const std::string& dir) {
    HidrawProbeResult result;
    std::string command = "'" + dir + kHidrawProbeProgram + "'";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return result;
    double allocations = 0;
    bool read = std::fscanf(output, kHidrawProbeFormat, &allocations) == 1;
    if (pclose(output) == 0 && read) {
        result.ran = true;
        result.allocationsPerRoundTrip = allocations;
    }
    return result;
}

}  // namespace zel::bench
