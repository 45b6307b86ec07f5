// A modelled update: the simulated bus charges every control transfer a
// latency on the virtual clock (1 ms at full speed, 0.125 ms at high speed),
// and the tool's whole download procedure runs against it: block mask, switch
// into DFU mode, flash configuration, flag, blocks, flag, switch back. The
// benchmark's time is the virtual time of that download; its counters compare
// it with the least the protocol allows (UpdateMinimum.h). Each case runs
// once plain and once with read-back verification, and once more on a device
// that is back on the bus 200 ms after it left, found again with the fixed
// pauses and on the bus's events.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "BenchNames.h"
#include "SimSetup.h"
#include "ToolFiles.h"
#include "UpdateMinimum.h"
#include "core/FirmwareTransfer.h"
#include "platform/Platform.h"

namespace zel::bench {
namespace {

constexpr uint32_t kImageBytes = 64 * 1024;
constexpr uint64_t kFullSpeedLatencyUs = 1000;
constexpr uint64_t kHighSpeedLatencyUs = 125;
constexpr double kUsPerMs = 1000.0;
// How long the device of the "back soon" rows stays off the bus.
constexpr uint32_t kBackAfterMs = 200;

// The masks the tool computes with the default configuration: every block,
// except block 0 on a device with a DFU boot loader (its loader lives there).
// The sample devices report no serial-number address.
constexpr uint32_t kAllBlocks = 0xFFFFFFFF;
constexpr uint32_t kAllBlocksButBootLoader = 0xFFFFFFFE;

uint64_t LoggedTransfers(sim::SimWorld& world) {
    uint64_t transfers = 0;
    for (const sim::ReportRecord& record : world.Log().Records()) {
        if (record.direction == sim::ReportDirection::SetOutput || record.direction == sim::ReportDirection::GetInput)
            ++transfers;
    }
    return transfers;
}

uint32_t FileBytes(const std::wstring& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(platform::ToUtf8(path), error);
    return error ? 0 : static_cast<uint32_t>(size);
}

UpdateScenario ScenarioOf(sim::SimDeviceKind kind, const std::wstring& bootPath) {
    UpdateScenario scenario;
    scenario.directSwitch = kind == sim::SimDeviceKind::BootLoader;
    scenario.imageBytes = kImageBytes;
    scenario.blockMask = scenario.directSwitch ? kAllBlocksButBootLoader : kAllBlocks;
    scenario.flagged = true;
    scenario.bootFileBytes = FileBytes(bootPath);
    scenario.flashRecordsBeforeMatch = 0;
    return scenario;
}

// One download by the tool's procedure on a device of its own bus; empty
// `error` when it wrote the image.
struct TimedDownload {
    uint64_t virtualUs = 0;
    uint64_t transfers = 0;
    std::wstring bootPath;
    std::string error;
};

TimedDownload RunDownload(const ToolFiles& files, const sim::ZelSimDeviceConfig& config, uint64_t latencyUs,
                          const tool::DownloadOptions& options, uint32_t blockMask) {
    TimedDownload run;
    SimSetup setup(config);
    CZelUsbDevice* device = setup.Device();
    if (device == nullptr) {
        run.error = "the library found no device";
        return run;
    }
    sim::SimWorld& world = setup.World();
    if (!tool::ChooseBootFile(device, files.Config(), run.bootPath)) {
        run.error = "no boot file";
        return run;
    }
    world.Log().Clear();
    world.Bus().SetTransferLatencyUs(latencyUs);
    const uint64_t start = world.Clock().NowUs();
    const bool ok = tool::DownloadFirmware(device, files.Config(), run.bootPath, files.ImagePath(),
                                           tool::kConfiguredFlagOffset, tool::kComputeBlockMask, options);
    run.virtualUs = world.Clock().NowUs() - start;
    world.Bus().SetTransferLatencyUs(0);
    run.transfers = LoggedTransfers(world);
    if (!ok) run.error = "DownloadFirmware failed";
    if (ok && (!world.Device().FlashMatches(files.Image(), blockMask) || !world.Device().HasValidFlag(kImageFlagOffset)))
        run.error = "the flash does not hold the image";
    return run;
}

void ModelledUpdate(benchmark::State& state, sim::SimDeviceKind kind, uint64_t latencyUs, bool verify) {
    ToolFiles files(kImageBytes);
    if (!files.Ready()) return state.SkipWithError(files.Error().c_str());
    tool::DownloadOptions options;
    options.verify = verify;
    const bool direct = kind == sim::SimDeviceKind::BootLoader;
    TimedDownload run;
    for (auto _ : state) {
        run = RunDownload(files, sim::MakeDeviceConfig(kind), latencyUs, options,
                          direct ? kAllBlocksButBootLoader : kAllBlocks);
        if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
        state.SetIterationTime(static_cast<double>(run.virtualUs) / 1e6);
    }
    UpdateScenario scenario = ScenarioOf(kind, run.bootPath);
    const uint64_t unverifiedTransfers = MinimumOf(scenario).transfers;
    scenario.verify = verify;
    const UpdateMinimum minimum = MinimumOf(scenario);

    const double minimumUs = static_cast<double>(minimum.TimeUs(latencyUs));
    state.counters[kVirtualMs] = static_cast<double>(run.virtualUs) / kUsPerMs;
    state.counters[kMinimumMs] = minimumUs / kUsPerMs;
    state.counters[kWaitsMs] = static_cast<double>(minimum.waitsMs);
    state.counters[kRatio] = static_cast<double>(run.virtualUs) / minimumUs;
    state.counters[kTransfersLogged] = static_cast<double>(run.transfers);
    state.counters[kTransfersNeeded] = static_cast<double>(minimum.transfers);
    state.counters[kTransfersUnverified] = static_cast<double>(unverifiedTransfers);
    state.counters[kVerifyRatio] = static_cast<double>(run.transfers) / static_cast<double>(unverifiedTransfers);
}

// The same download on a device that is back 200 ms after it left the bus,
// once with the fixed pauses and once on the bus's events. The time is the
// run on events; the counters hold its bound (the transfers, and each of the
// two searches at most 200 ms and one safety look) and the fixed run.
void ModelledUpdateBackSoon(benchmark::State& state, sim::SimDeviceKind kind, uint64_t latencyUs) {
    ToolFiles files(kImageBytes);
    if (!files.Ready()) return state.SkipWithError(files.Error().c_str());
    sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
    config.switching.comeBackMs = kBackAfterMs;
    const uint32_t mask = kind == sim::SimDeviceKind::BootLoader ? kAllBlocksButBootLoader : kAllBlocks;
    TimedDownload fixed;
    TimedDownload events;
    const RefindWait before = GetZelRefindWait();
    for (auto _ : state) {
        SetZelRefindWait(RefindWait::FixedPauses);
        fixed = RunDownload(files, config, latencyUs, {}, mask);
        SetZelRefindWait(RefindWait::BusEvents);
        events = RunDownload(files, config, latencyUs, {}, mask);
        SetZelRefindWait(before);
        if (!fixed.error.empty()) return state.SkipWithError(fixed.error.c_str());
        if (!events.error.empty()) return state.SkipWithError(events.error.c_str());
        state.SetIterationTime(static_cast<double>(events.virtualUs) / 1e6);
    }
    UpdateScenario scenario = ScenarioOf(kind, events.bootPath);
    scenario.backOnEventsMs = kBackAfterMs;
    const UpdateMinimum bound = MinimumOf(scenario);

    const double boundUs = static_cast<double>(bound.TimeUs(latencyUs));
    state.counters[kVirtualMs] = static_cast<double>(events.virtualUs) / kUsPerMs;
    state.counters[kBoundMs] = boundUs / kUsPerMs;
    state.counters[kWaitsMs] = static_cast<double>(bound.waitsMs);
    state.counters[kRatio] = static_cast<double>(events.virtualUs) / boundUs;
    state.counters[kTransfersLogged] = static_cast<double>(events.transfers);
    state.counters[kTransfersNeeded] = static_cast<double>(bound.transfers);
    state.counters[kFixedMs] = static_cast<double>(fixed.virtualUs) / kUsPerMs;
    state.counters[kFixedRatio] = static_cast<double>(fixed.virtualUs) / static_cast<double>(events.virtualUs);
}

struct Case {
    const char* device;
    sim::SimDeviceKind kind;
    const char* speed;
    uint64_t latencyUs;
};

constexpr Case kCases[] = {
    {"ram-patch", sim::SimDeviceKind::HidPatch, "full-speed", kFullSpeedLatencyUs},
    {"ram-patch", sim::SimDeviceKind::HidPatch, "high-speed", kHighSpeedLatencyUs},
    {"boot-loader", sim::SimDeviceKind::BootLoader, "full-speed", kFullSpeedLatencyUs},
    {"boot-loader", sim::SimDeviceKind::BootLoader, "high-speed", kHighSpeedLatencyUs},
};

// One virtual run is exact: the virtual clock does not jitter.
const bool kRegistered = [] {
    for (const Case& entry : kCases) {
        for (bool verify : {false, true}) {
            std::string name = std::string(kModelledUpdate) + "/" + entry.device + "/" + entry.speed +
                               (verify ? kVerifiedSuffix : "");
            benchmark::RegisterBenchmark(name.c_str(), ModelledUpdate, entry.kind, entry.latencyUs, verify)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        std::string name = std::string(kModelledUpdate) + "/" + entry.device + "/" + entry.speed + kBackSoonSuffix;
        benchmark::RegisterBenchmark(name.c_str(), ModelledUpdateBackSoon, entry.kind, entry.latencyUs)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
}  // namespace zel::bench
