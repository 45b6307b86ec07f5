// zel-bench: every benchmark of the project, then one table of the results.
//
//   zel-bench [Google Benchmark options, e.g. --benchmark_filter=RoundTrip]
//
// Exit status 0 when every measured target holds, 3 when one does not.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <iostream>

#include "ChildUsage.h"
#include "Summary.h"

namespace {
constexpr int kTargetMissed = 3;
}

int main(int argc, char** argv) {
    // The middle process of a measured tool run (see ChildUsage.h).
    if (argc > 1 && std::strcmp(argv[1], zel::bench::kMeasureChildFlag) == 0)
        return zel::bench::MeasureChildMain(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::bench::SummaryReporter reporter(isatty(STDOUT_FILENO) == 1);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool allHold = reporter.PrintTable(std::cout);
    benchmark::Shutdown();
    return allHold ? 0 : kTargetMissed;
}
