// Host cost of one command round trip (one output report, one input report)
// through the whole stack: CZelUsbDevice, the HID handle, the platform's
// handle, the simulated bus and the simulated device, with no modelled
// latency. The same reports sent straight to the bus give the share of the
// simulated bus and device; the rest is the library's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "AllocationCounter.h"
#include "BelowLibrary.h"
#include "BenchNames.h"
#include "SimSetup.h"
#include "ThreadCpu.h"
#include "core/ReportTrace.h"

namespace zel::bench {
namespace {

// The chip-family register: a plain read that every normal-mode device answers.
constexpr unsigned short kPlainRegister = 0x0E00;
// The report log grows by two records per round trip; it is emptied, untimed,
// this often so that a long run does not fill memory.
constexpr int64_t kRoundTripsPerLogClear = 4096;
// The summary takes the fastest of the repeated runs.
constexpr int kRepetitions = 3;
constexpr double kRepetitionSeconds = 0.2;
// Rounds of the split between library and simulated bus and device.
constexpr int kSplitRounds = 15;

using RoundTrip = std::function<bool(CZelUsbDevice&)>;

bool ReadRegister(CZelUsbDevice& device) {
    unsigned char value = 0;
    return device.ReadRegister(kPlainRegister, &value);
}

bool GetSubVersion(CZelUsbDevice& device) {
    uint32_t subVersion = 0;
    return device.GetSubVersion(&subVersion);
}

// CPU time of a batch of round trips through the library.
double LibraryBatchNs(CZelUsbDevice& device, sim::SimWorld& world, const RoundTrip& roundTrip) {
    const uint64_t start = ThreadCpuNs();
    for (int64_t i = 0; i < kRoundTripsPerLogClear; ++i) roundTrip(device);
    const uint64_t busy = ThreadCpuNs() - start;
    world.Log().Clear();
    return static_cast<double>(busy);
}

// Per round trip: batches through the library and replays of the same
// reports below it take turns; the medians are compared.
void SetSplitCounters(benchmark::State& state, CZelUsbDevice& device, sim::SimWorld& world,
                      const RoundTrip& roundTrip, double allocationsPerRoundTrip) {
    world.Log().Clear();
    roundTrip(device);
    const std::vector<sim::ReportRecord> records = world.Log().Records();
    std::vector<double> library;
    std::vector<double> below;
    ReplayCost replay;
    for (int round = 0; round < kSplitRounds; ++round) {
        library.push_back(LibraryBatchNs(device, world, roundTrip) / kRoundTripsPerLogClear);
        replay = ReplayBelowLibrary(world, records, static_cast<int>(kRoundTripsPerLogClear));
        if (!replay.ok || replay.reports == 0) return state.SkipWithError("the replay below the library failed");
        below.push_back(replay.nanoseconds / kRoundTripsPerLogClear);
    }
    const double belowAllocations = static_cast<double>(replay.allocations) / kRoundTripsPerLogClear;
    state.counters[kAllocationsPerRoundTrip] = allocationsPerRoundTrip;
    state.counters[kBelowAllocationsPerRoundTrip] = belowAllocations;
    state.counters[kLibraryAllocationsPerRoundTrip] = allocationsPerRoundTrip - belowAllocations;
    state.counters[kSplitNsPerRoundTrip] = Median(library);
    state.counters[kBelowNsPerRoundTrip] = Median(below);
    state.counters[kLibraryNsPerRoundTrip] = Median(library) - Median(below);
}

void ThroughLibrary(benchmark::State& state, const RoundTrip& roundTrip) {
    SimSetup setup(sim::SimDeviceKind::BootLoader);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice& device = *setup.Device();
    sim::SimWorld& world = setup.World();
    world.Log().Clear();

    int64_t count = 0;
    AllocationScope allocations;
    for (auto _ : state) {
        if (!roundTrip(device)) return state.SkipWithError("the command failed");
        if (++count % kRoundTripsPerLogClear == 0) {
            state.PauseTiming();
            world.Log().Clear();
            state.ResumeTiming();
        }
    }
    const double perRoundTrip = static_cast<double>(allocations.Count()) / static_cast<double>(count);
    SetSplitCounters(state, device, world, roundTrip, perRoundTrip);
}

// The round trip with every report written to a trace file as it crosses:
// what --trace costs. Without a trace the rows above pay only the look for
// an observer.
void ThroughLibraryTraced(benchmark::State& state) {
    char path[] = "/tmp/zel-bench-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return state.SkipWithError("no trace file");
    close(fd);
    std::string why;
    std::unique_ptr<tool::CReportTrace> trace = tool::CReportTrace::Open(path, "zel-bench", why);
    if (!trace) return state.SkipWithError(("the trace file cannot be written: " + why).c_str());
    {
        tool::CTraceInstall installed(trace.get());
        SimSetup setup(sim::SimDeviceKind::BootLoader);
        if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
        CZelUsbDevice& device = *setup.Device();
        sim::SimWorld& world = setup.World();
        int64_t count = 0;
        for (auto _ : state) {
            if (!ReadRegister(device)) return state.SkipWithError("the command failed");
            if (++count % kRoundTripsPerLogClear == 0) {
                state.PauseTiming();
                world.Log().Clear();
                // The file is emptied as the log is, so that a long run does
                // not fill the disk.
                if (truncate(path, 0) != 0) return state.SkipWithError("the trace file cannot be emptied");
                state.ResumeTiming();
            }
        }
    }
    trace.reset();
    unlink(path);
}

}  // namespace

BENCHMARK(ThroughLibraryTraced)
    ->Name(kRoundTripReadRegisterTraced)->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(ThroughLibrary, ReadRegister, RoundTrip(ReadRegister))
    ->Name(kRoundTripReadRegister)->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(ThroughLibrary, GetSubVersion, RoundTrip(GetSubVersion))
    ->Name(kRoundTripGetSubVersion)->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kNanosecond);

}  // namespace zel::bench
