// Host cost of whole transfers through the library against the simulated
// device, with no modelled latency:
//  - LibraryDownload/64: a 64 KiB image written 4 KiB block by 4 KiB block
//    with FlashDownload, as the tool writes it, to a device in DFU mode;
//  - DownloadScaling: the same at 4, 16, 64 and 128 KiB, to show that the
//    cost per byte stays flat;
//  - LibraryUpload/64: 64 KiB read back with one FlashUpload;
//  - ToolDownload/64: the tool's whole download procedure (block mask, switch
//    into DFU mode through the boot file, flash configuration, flag, blocks,
//    flag, switch back), its waits taking no time on the virtual clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "AllocationCounter.h"
#include "BelowLibrary.h"
#include "BenchNames.h"
#include "SimSetup.h"
#include "ThreadCpu.h"
#include "ToolFiles.h"
#include "core/FirmwareTransfer.h"
#include "platform/Platform.h"

namespace zel::bench {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kBlockSize = 4 * kKiB;
constexpr uint32_t kAllBlocks = 0xFFFFFFFF;
// The summary takes the fastest of the repeated runs.
constexpr int kRepetitions = 3;
constexpr double kRepetitionSeconds = 0.2;

// Scaling: in every round each size writes this many bytes in all (so that
// each size meets the machine's load alike), and the rounds' medians count.
constexpr uint32_t kScalingBytesPerRound = 256 * kKiB;
constexpr int kScalingRounds = 40;

// Counts allocations and reports over the timed parts of a benchmark.
struct TransferTally {
    uint64_t allocations = 0;
    uint64_t reports = 0;
};

bool WriteBlocks(CZelUsbDevice& device, std::vector<uint8_t>& image) {
    for (uint32_t offset = 0; offset < image.size(); offset += kBlockSize) {
        int length = static_cast<int>(std::min<size_t>(kBlockSize, image.size() - offset));
        if (!device.FlashDownload(offset, length, image.data() + offset, false)) return false;
    }
    return true;
}

// Empties the log, untimed, and counts what it held.
void TakeReports(benchmark::State& state, sim::SimWorld& world, TransferTally& tally) {
    state.PauseTiming();
    tally.reports += world.Log().Size();
    world.Log().Clear();
    state.ResumeTiming();
}

void SetTransferCounters(benchmark::State& state, const TransferTally& tally, uint32_t bytes) {
    const double iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(iterations * bytes));
    state.counters[kBytes] = bytes;
    state.counters[kReports] = static_cast<double>(tally.reports) / iterations;
    state.counters[kAllocationsPerReport] = static_cast<double>(tally.allocations) / static_cast<double>(tally.reports);
}

// Runs `transfer` once more, untimed, and replays its reports below the
// library, which tells the simulated bus and device's share per report.
template <typename Transfer>
void SetBelowLibraryCounters(benchmark::State& state, sim::SimWorld& world, const TransferTally& tally,
                             Transfer transfer) {
    world.Log().Clear();
    transfer();
    ReplayCost below = ReplayBelowLibrary(world, world.Log().Records());
    if (!below.ok || below.reports == 0) return state.SkipWithError("the replay below the library failed");
    const double perReport = static_cast<double>(tally.allocations) / static_cast<double>(tally.reports);
    const double belowPerReport = static_cast<double>(below.allocations) / static_cast<double>(below.reports);
    state.counters[kBelowAllocationsPerReport] = belowPerReport;
    state.counters[kLibraryAllocationsPerReport] = perReport - belowPerReport;
    state.counters[kBelowNsPerReport] = below.nanoseconds / static_cast<double>(below.reports);
}

void LibraryDownload(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0)) * kKiB;
    std::vector<uint8_t> image = MakeFirmwareImage(bytes);
    SimSetup setup(sim::SimDeviceKind::DfuMode);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice& device = *setup.Device();
    sim::SimWorld& world = setup.World();
    world.Log().Clear();

    TransferTally tally;
    for (auto _ : state) {
        AllocationScope allocations;
        bool ok = WriteBlocks(device, image);
        tally.allocations += allocations.Count();
        if (!ok) return state.SkipWithError("FlashDownload failed");
        TakeReports(state, world, tally);
    }
    if (!world.Device().FlashMatches(image, kAllBlocks)) return state.SkipWithError("the flash does not hold the image");
    SetTransferCounters(state, tally, bytes);
    SetBelowLibraryCounters(state, world, tally, [&] { WriteBlocks(device, image); });
}

void DownloadScaling(benchmark::State& state) {
    SimSetup setup(sim::SimDeviceKind::DfuMode);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice& device = *setup.Device();
    sim::SimWorld& world = setup.World();
    std::vector<std::vector<uint8_t>> images;
    for (int kib : kScalingKiB) images.push_back(MakeFirmwareImage(static_cast<uint32_t>(kib) * kKiB));
    std::vector<std::vector<double>> nsPerByte(images.size());

    for (auto _ : state) {
        for (int round = 0; round < kScalingRounds; ++round) {
            for (size_t size = 0; size < images.size(); ++size) {
                const size_t downloads = kScalingBytesPerRound / images[size].size();
                const uint64_t start = ThreadCpuNs();
                for (size_t i = 0; i < downloads; ++i) {
                    if (!WriteBlocks(device, images[size])) return state.SkipWithError("FlashDownload failed");
                }
                const uint64_t busy = ThreadCpuNs() - start;
                world.Log().Clear();
                nsPerByte[size].push_back(static_cast<double>(busy) / static_cast<double>(kScalingBytesPerRound));
            }
        }
    }
    for (size_t size = 0; size < images.size(); ++size)
        state.counters[kNsPerBytePrefix + std::to_string(kScalingKiB[size])] = Median(nsPerByte[size]);
}

void LibraryUpload(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0)) * kKiB;
    std::vector<uint8_t> image = MakeFirmwareImage(bytes);
    SimSetup setup(sim::SimDeviceKind::DfuMode);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice& device = *setup.Device();
    sim::SimWorld& world = setup.World();
    world.Device().Flash().SetBytes(image);
    world.Log().Clear();
    std::vector<uint8_t> buffer(bytes);
    auto upload = [&] {
        int length = static_cast<int>(bytes);
        return device.FlashUpload(0, &length, buffer.data()) && length == static_cast<int>(bytes);
    };

    TransferTally tally;
    for (auto _ : state) {
        AllocationScope allocations;
        bool ok = upload();
        tally.allocations += allocations.Count();
        if (!ok) return state.SkipWithError("FlashUpload failed");
        TakeReports(state, world, tally);
    }
    if (buffer != image) return state.SkipWithError("the upload does not match the flash");
    SetTransferCounters(state, tally, bytes);
    SetBelowLibraryCounters(state, world, tally, upload);
}

// The tool's download procedure, device and configuration as in the "try it"
// mode. The device ends each run back in normal mode, ready for the next.
void ToolDownload(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0)) * kKiB;
    ToolFiles files(bytes);
    if (!files.Ready()) return state.SkipWithError(files.Error().c_str());
    SimSetup setup(sim::SimDeviceKind::HidPatch);
    if (setup.Device() == nullptr) return state.SkipWithError("the library found no device");
    CZelUsbDevice* device = setup.Device();
    sim::SimWorld& world = setup.World();
    std::wstring bootPath;
    if (!tool::ChooseBootFile(device, files.Config(), bootPath)) return state.SkipWithError("no boot file");
    auto download = [&] {
        return tool::DownloadFirmware(device, files.Config(), bootPath, files.ImagePath(),
                                      tool::kConfiguredFlagOffset, tool::kComputeBlockMask);
    };
    world.Log().Clear();

    TransferTally tally;
    for (auto _ : state) {
        AllocationScope allocations;
        bool ok = download();
        tally.allocations += allocations.Count();
        if (!ok) return state.SkipWithError("DownloadFirmware failed");
        TakeReports(state, world, tally);
    }
    if (!world.Device().FlashMatches(files.Image(), kAllBlocks) || !world.Device().HasValidFlag(kImageFlagOffset))
        return state.SkipWithError("the flash does not hold the image");
    // The procedure's reports go to three interfaces in turn (normal mode, DFU
    // mode, normal mode again), so they are not replayed below the library.
    SetTransferCounters(state, tally, bytes);
}

}  // namespace

BENCHMARK(LibraryDownload)->Name(kLibraryDownload)->Arg(64)
    ->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kMicrosecond);
BENCHMARK(DownloadScaling)->Name(kDownloadScaling)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryUpload)->Name(kLibraryUpload)->Arg(64)
    ->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kMicrosecond);
BENCHMARK(ToolDownload)->Name(kToolDownload)->Arg(64)
    ->Repetitions(kRepetitions)->MinTime(kRepetitionSeconds)->Unit(benchmark::kMicrosecond);

}  // namespace zel::bench
