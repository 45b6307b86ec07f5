// Peak memory and CPU time of a whole program run, read from wait4's
// resource usage.
//
// A child inherits the resident set of the process that forks it, and its
// peak (ru_maxrss) keeps that even after exec. So the program is not forked
// from the benchmark process, whose set is large, but from a fresh exec of
// this binary (MeasureChildMain), whose set is small: the peak read is then
// the program's own.
#pragma once

#include <string>
#include <vector>

namespace zel::bench {

inline constexpr char kMeasureChildFlag[] = "--zel-measure-child";

struct ChildUsage {
    bool ran = false;        // the program was started and waited for
    int exitCode = 0;        // as a signed 8-bit status, as the tool's callers read it
    long maxRssKiB = 0;
    double cpuMs = 0;        // user plus system time
    double wallMs = 0;
};

// Runs `program` with `args` in `dir`, its output discarded.
ChildUsage RunMeasured(const std::string& dir, const std::string& program, const std::vector<std::string>& args);

// The middle process: argv = self, kMeasureChildFlag, dir, program, args...
// Prints the usage line that RunMeasured reads and returns the exit status.
int MeasureChildMain(int argc, char** argv);

// Directory of this binary, ending with '/'.
std::string SelfDir();

}  // namespace zel::bench
