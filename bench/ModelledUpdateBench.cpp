// A modelled update: the simulated bus charges every control transfer a
// latency on the virtual clock (1 ms at full speed, 0.125 ms at high speed),
// and the tool's whole download procedure runs against it: block mask, switch
// into DFU mode, flash configuration, flag, blocks, flag, switch back. The
// benchmark's time is the virtual time of that download; its counters compare
// it with the least the protocol allows (UpdateMinimum.h). Each case runs
// once plain and once with read-back verification, and once more on a device
// that is back on the bus 200 ms after it left, found again with the fixed
// pauses and on the bus's events. With skipping of unchanged blocks, the device first holds the image (a full write, whose
// transfers are the yardstick) and then one block, none or every block is
// changed in its flash before the skipping download.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// The image files beside the tool, the simulated device as the library found
// it, and its boot file; `error` says what could not be set up.
struct UpdateStage {
    explicit UpdateStage(sim::SimDeviceKind kind) : UpdateStage(sim::MakeDeviceConfig(kind)) {}
    explicit UpdateStage(const sim::ZelSimDeviceConfig& config) : files(kImageBytes), setup(config) {
        if (!files.Ready())
            error = files.Error();
        else if (setup.Device() == nullptr)
            error = "the library found no device";
        else if (!tool::ChooseBootFile(setup.Device(), files.Config(), bootPath))
            error = "no boot file";
    }

    sim::SimWorld& World() { return setup.World(); }
    bool HoldsImage() {
        return World().Device().FlashMatches(files.Image(), scenario.blockMask) &&
               World().Device().HasValidFlag(kImageFlagOffset);
    }
    bool Download(const tool::DownloadOptions& options = {}, tool::DownloadOutcome* outcome = nullptr) {
        return tool::DownloadFirmware(setup.Device(), files.Config(), bootPath, files.ImagePath(),
                                      tool::kConfiguredFlagOffset, tool::kComputeBlockMask, options, outcome);
    }

    ToolFiles files;
    SimSetup setup;  // released before the files
    std::wstring bootPath;
    std::string error;
    UpdateScenario scenario;
};

// The download the tool computes for the sample device: its whole image,
// flagged, with the mask of the default configuration.
UpdateScenario SampleScenario(sim::SimDeviceKind kind, const std::wstring& bootPath) {
    UpdateScenario scenario;
    scenario.directSwitch = kind == sim::SimDeviceKind::BootLoader;
    scenario.imageBytes = kImageBytes;
    scenario.blockMask = scenario.directSwitch ? kAllBlocksButBootLoader : kAllBlocks;
    scenario.flagged = true;
    scenario.bootFileBytes = FileBytes(bootPath);
    scenario.flashRecordsBeforeMatch = 0;
    return scenario;
}

// One download at the given latency: the virtual time it took, or the
// reason it did not write the image.
struct DownloadRun {
    uint64_t virtualUs = 0;
    const char* error = nullptr;
};

DownloadRun RunDownload(UpdateStage& stage, uint64_t latencyUs, const tool::DownloadOptions& options,
                        tool::DownloadOutcome* outcome = nullptr) {
    sim::SimWorld& world = stage.World();
    world.Log().Clear();
    world.Bus().SetTransferLatencyUs(latencyUs);
    DownloadRun run;
    const uint64_t start = world.Clock().NowUs();
    const bool ok = stage.Download(options, outcome);
    run.virtualUs = world.Clock().NowUs() - start;
    world.Bus().SetTransferLatencyUs(0);
    if (!ok)
        run.error = "DownloadFirmware failed";
    else if (!stage.HoldsImage())
        run.error = "the flash does not hold the image";
    return run;
}

// Runs the benchmark's one iteration of the download at the given latency;
// the virtual time it took, or nothing when it failed.
std::optional<uint64_t> TimedDownload(benchmark::State& state, UpdateStage& stage, uint64_t latencyUs,
                                      const tool::DownloadOptions& options, tool::DownloadOutcome* outcome = nullptr) {
    DownloadRun run;
    for (auto _ : state) {
        run = RunDownload(stage, latencyUs, options, outcome);
        state.SetIterationTime(static_cast<double>(run.virtualUs) / 1e6);
    }
    if (run.error != nullptr) {
        state.SkipWithError(run.error);
        return std::nullopt;
    }
    return run.virtualUs;
}

void ModelledUpdate(benchmark::State& state, sim::SimDeviceKind kind, uint64_t latencyUs, bool verify) {
    UpdateStage stage(kind);
    if (!stage.error.empty()) return state.SkipWithError(stage.error.c_str());
    UpdateScenario& scenario = stage.scenario = SampleScenario(kind, stage.bootPath);
    const uint64_t unverifiedTransfers = MinimumOf(scenario).transfers;
    scenario.verify = verify;
    const UpdateMinimum minimum = MinimumOf(scenario);
    tool::DownloadOptions options;
    options.verify = verify;

    std::optional<uint64_t> virtualUs = TimedDownload(state, stage, latencyUs, options);
    if (!virtualUs) return;
    sim::SimWorld& world = stage.World();
    const double minimumUs = static_cast<double>(minimum.TimeUs(latencyUs));
    state.counters[kVirtualMs] = static_cast<double>(*virtualUs) / kUsPerMs;
    state.counters[kMinimumMs] = minimumUs / kUsPerMs;
    state.counters[kWaitsMs] = static_cast<double>(minimum.waitsMs);
    state.counters[kRatio] = static_cast<double>(*virtualUs) / minimumUs;
    state.counters[kTransfersLogged] = static_cast<double>(LoggedTransfers(world));
    state.counters[kTransfersNeeded] = static_cast<double>(minimum.transfers);
    state.counters[kTransfersUnverified] = static_cast<double>(unverifiedTransfers);
    state.counters[kVerifyRatio] =
        static_cast<double>(LoggedTransfers(world)) / static_cast<double>(unverifiedTransfers);
}

// The same download on a device that is back 200 ms after it left the bus,
// once with the fixed pauses and once on the bus's events, each on a bus of
// its own. The time is the run on events; the counters hold its bound (the
// transfers, and each of the two searches at most 200 ms and one safety
// look) and the fixed run.
void ModelledUpdateBackSoon(benchmark::State& state, sim::SimDeviceKind kind, uint64_t latencyUs) {
    sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
    config.switching.comeBackMs = kBackAfterMs;
    const RefindWait before = GetZelRefindWait();
    // One bus at a time: a stage installs its bus as the library's platform.
    DownloadRun fixedRun;
    {
        UpdateStage fixed(config);
        if (!fixed.error.empty()) return state.SkipWithError(fixed.error.c_str());
        fixed.scenario = SampleScenario(kind, fixed.bootPath);
        SetZelRefindWait(RefindWait::FixedPauses);
        fixedRun = RunDownload(fixed, latencyUs, {});
        SetZelRefindWait(before);
        if (fixedRun.error != nullptr) return state.SkipWithError(fixedRun.error);
    }
    UpdateStage events(config);
    if (!events.error.empty()) return state.SkipWithError(events.error.c_str());
    UpdateScenario& scenario = events.scenario = SampleScenario(kind, events.bootPath);
    SetZelRefindWait(RefindWait::BusEvents);
    std::optional<uint64_t> eventsUs = TimedDownload(state, events, latencyUs, {});
    SetZelRefindWait(before);
    if (!eventsUs) return;

    scenario.backOnEventsMs = kBackAfterMs;
    const UpdateMinimum bound = MinimumOf(scenario);
    const double boundUs = static_cast<double>(bound.TimeUs(latencyUs));
    state.counters[kVirtualMs] = static_cast<double>(*eventsUs) / kUsPerMs;
    state.counters[kBoundMs] = boundUs / kUsPerMs;
    state.counters[kWaitsMs] = static_cast<double>(bound.waitsMs);
    state.counters[kRatio] = static_cast<double>(*eventsUs) / boundUs;
    state.counters[kTransfersLogged] = static_cast<double>(LoggedTransfers(events.World()));
    state.counters[kTransfersNeeded] = static_cast<double>(bound.transfers);
    state.counters[kFixedMs] = static_cast<double>(fixedRun.virtualUs) / kUsPerMs;
    state.counters[kFixedRatio] = static_cast<double>(fixedRun.virtualUs) / static_cast<double>(*eventsUs);
}

constexpr uint8_t kFlashDownload = 0x87;
constexpr uint8_t kFlashProgram = 0x88;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kImageBlocks = kImageBytes / kBlockSize;
// A byte inside a block, clear of the sub-version at the start of block 1.
constexpr uint32_t kChangedByte = 100;

// Data bytes of the flash writes (download and program headers) logged.
uint64_t LoggedBytesWritten(sim::SimWorld& world) {
    uint64_t bytes = 0;
    for (const sim::ReportRecord& record : world.Log().Records()) {
        const std::vector<uint8_t>& r = record.bytes;
        if (record.direction != sim::ReportDirection::SetOutput || r.size() < 10) continue;
        if (r[1] != kFlashDownload && r[1] != kFlashProgram) continue;
        bytes += uint32_t{r[6]} << 24 | uint32_t{r[7]} << 16 | uint32_t{r[8]} << 8 | r[9];
    }
    return bytes;
}

// Changes one byte in each of the given blocks of the device's flash.
void ChangeBlocks(sim::SimWorld& world, uint32_t blocks) {
    std::vector<uint8_t> flash = world.Device().Flash().Bytes();
    for (uint32_t block = 0; block < kImageBlocks; ++block)
        if ((blocks >> block) & 1) flash[block * kBlockSize + kChangedByte] ^= 0x01;
    world.Device().Flash().SetBytes(flash);
}

void SkippingUpdate(benchmark::State& state, sim::SimDeviceKind kind, uint32_t changedBlocks) {
    UpdateStage stage(kind);
    if (!stage.error.empty()) return state.SkipWithError(stage.error.c_str());
    UpdateScenario& scenario = stage.scenario = SampleScenario(kind, stage.bootPath);
    scenario.skipUnchanged = true;
    scenario.changedBlocks = changedBlocks & scenario.blockMask;
    const UpdateMinimum minimum = MinimumOf(scenario);

    // The yardstick: a full write of the same image, which leaves it on the device.
    sim::SimWorld& world = stage.World();
    world.Log().Clear();
    if (!stage.Download() || !stage.HoldsImage()) return state.SkipWithError("the full write failed");
    const uint64_t fullWriteTransfers = LoggedTransfers(world);
    ChangeBlocks(world, scenario.changedBlocks);

    tool::DownloadOptions options;
    options.skipUnchanged = true;
    tool::DownloadOutcome outcome;
    std::optional<uint64_t> virtualUs = TimedDownload(state, stage, kFullSpeedLatencyUs, options, &outcome);
    if (!virtualUs) return;
    const uint64_t bytesWritten = LoggedBytesWritten(world);
    if (outcome.bytesWritten != bytesWritten || outcome.upToDate != (scenario.changedBlocks == 0))
        return state.SkipWithError("the download's outcome does not tell what went over the wire");

    const uint64_t logged = LoggedTransfers(world);
    state.counters[kVirtualMs] = static_cast<double>(*virtualUs) / kUsPerMs;
    state.counters[kTransfersLogged] = static_cast<double>(logged);
    state.counters[kTransfersNeeded] = static_cast<double>(minimum.transfers);
    state.counters[kTransfersFullWrite] = static_cast<double>(fullWriteTransfers);
    state.counters[kSkipRatio] = static_cast<double>(logged) / static_cast<double>(fullWriteTransfers);
    state.counters[kBytesWritten] = static_cast<double>(bytesWritten);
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

// Every placement of the one changed block among the blocks the mask selects.
const bool kSkippingRegistered = [] {
    const std::pair<const char*, sim::SimDeviceKind> devices[] = {
        {"ram-patch", sim::SimDeviceKind::HidPatch},
        {"boot-loader", sim::SimDeviceKind::BootLoader},
    };
    for (const auto& [device, kind] : devices) {
        const uint32_t mask = kind == sim::SimDeviceKind::BootLoader ? kAllBlocksButBootLoader : kAllBlocks;
        std::vector<std::pair<std::string, uint32_t>> changes = {{kChangedNothing, 0}};
        for (uint32_t block = 0; block < kImageBlocks; ++block)
            if ((mask >> block) & 1) changes.push_back({kChangedBlockPrefix + std::to_string(block), 1u << block});
        changes.push_back({kChangedEveryBlock, mask});
        for (const auto& [change, blocks] : changes) {
            std::string name = std::string(kSkipUnchanged) + "/" + device + "/" + change;
            benchmark::RegisterBenchmark(name.c_str(), SkippingUpdate, kind, blocks)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
}  // namespace zel::bench
