// A modelled update: the simulated bus charges every control transfer a
// latency on the virtual clock (1 ms at full speed, 0.125 ms at high speed),
// and the tool's whole download procedure runs against it: block mask, switch
// into DFU mode, flash configuration, flag, blocks, flag, switch back. The
// benchmark's time is the virtual time of that download; its counters compare
// it with the least the protocol allows (UpdateMinimum.h). Each case runs
// once plain and once with read-back verification.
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

void ModelledUpdate(benchmark::State& state, sim::SimDeviceKind kind, uint64_t latencyUs, bool verify) {
    ToolFiles files(kImageBytes);
    if (!files.Ready()) return state.SkipWithError(files.Error().c_str());
    SimSetup setup(kind);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice* device = setup.Device();
    sim::SimWorld& world = setup.World();
    std::wstring bootPath;
    if (!tool::ChooseBootFile(device, files.Config(), bootPath)) return state.SkipWithError("no boot file");

    UpdateScenario scenario;
    scenario.directSwitch = kind == sim::SimDeviceKind::BootLoader;
    scenario.imageBytes = kImageBytes;
    scenario.blockMask = scenario.directSwitch ? kAllBlocksButBootLoader : kAllBlocks;
    scenario.flagged = true;
    scenario.bootFileBytes = FileBytes(bootPath);
    scenario.flashRecordsBeforeMatch = 0;
    const uint64_t unverifiedTransfers = MinimumOf(scenario).transfers;
    scenario.verify = verify;
    const UpdateMinimum minimum = MinimumOf(scenario);
    tool::DownloadOptions options;
    options.verify = verify;

    world.Log().Clear();
    world.Bus().SetTransferLatencyUs(latencyUs);
    uint64_t virtualUs = 0;
    for (auto _ : state) {
        const uint64_t start = world.Clock().NowUs();
        bool ok = tool::DownloadFirmware(device, files.Config(), bootPath, files.ImagePath(),
                                         tool::kConfiguredFlagOffset, tool::kComputeBlockMask, options);
        virtualUs = world.Clock().NowUs() - start;
        if (!ok) return state.SkipWithError("DownloadFirmware failed");
        state.SetIterationTime(static_cast<double>(virtualUs) / 1e6);
    }
    world.Bus().SetTransferLatencyUs(0);
    if (!world.Device().FlashMatches(files.Image(), scenario.blockMask) || !world.Device().HasValidFlag(kImageFlagOffset))
        return state.SkipWithError("the flash does not hold the image");

    const double minimumUs = static_cast<double>(minimum.TimeUs(latencyUs));
    state.counters[kVirtualMs] = static_cast<double>(virtualUs) / kUsPerMs;
    state.counters[kMinimumMs] = minimumUs / kUsPerMs;
    state.counters[kWaitsMs] = static_cast<double>(minimum.waitsMs);
    state.counters[kRatio] = static_cast<double>(virtualUs) / minimumUs;
    state.counters[kTransfersLogged] = static_cast<double>(LoggedTransfers(world));
    state.counters[kTransfersNeeded] = static_cast<double>(minimum.transfers);
    state.counters[kTransfersUnverified] = static_cast<double>(unverifiedTransfers);
    state.counters[kVerifyRatio] =
        static_cast<double>(LoggedTransfers(world)) / static_cast<double>(unverifiedTransfers);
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
    }
    return true;
}();

}  // namespace
}  // namespace zel::bench
