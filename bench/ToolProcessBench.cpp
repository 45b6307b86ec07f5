// The firmware tool as a whole process, in its "try it" mode (one simulated
// device, configured by the [Simulator] section of its configuration file):
// peak memory and CPU time of a run that downloads a 64 KiB image, and of a
// second run that uploads the flash again. For comparison: the tool that only
// prints its help (its start-up alone), and the floor, what the same
// measurement reads for a program that does nothing (/bin/true).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "BenchNames.h"
#include "ChildUsage.h"
#include "ToolFiles.h"

namespace zel::bench {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr char kToolProgram[] = "ZelFwTool";
constexpr char kLibraryFile[] = "libZelHidApi.so.0";
constexpr char kUploadFile[] = "uploaded.bin";
constexpr char kDoNothing[] = "/bin/true";

bool CopyBeside(const std::string& from, const std::string& toDir) {
    std::error_code error;
    std::filesystem::path source(from);
    std::filesystem::copy_file(source, toDir + source.filename().string(),
                               std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void ToolProcess(benchmark::State& state) {
    const uint32_t bytes = static_cast<uint32_t>(state.range(0)) * kKiB;
    ToolFiles files(bytes);
    if (!files.Ready()) return state.SkipWithError(files.Error().c_str());
    const std::string& dir = files.Dir();
    if (!CopyBeside(SelfDir() + kToolProgram, dir) || !CopyBeside(SelfDir() + kLibraryFile, dir))
        return state.SkipWithError("cannot copy the tool beside its files (build ZelFwTool first)");
    const std::string tool = std::string("./") + kToolProgram;

    ChildUsage download;
    for (auto _ : state) {
        download = RunMeasured(dir, tool, {"-df", kImageFileName});
        state.SetIterationTime(download.wallMs / 1000.0);
    }
    if (!download.ran || download.exitCode != 0) return state.SkipWithError("the tool's download failed");
    ChildUsage upload = RunMeasured(dir, tool, {"-uf", kUploadFile});
    if (!upload.ran || upload.exitCode != 0) return state.SkipWithError("the tool's upload failed");
    if (ReadBytes(dir + kUploadFile) != files.Image()) return state.SkipWithError("the upload differs from the image");
    ChildUsage help = RunMeasured(dir, tool, {"-h"});
    ChildUsage floor = RunMeasured(dir, kDoNothing, {});

    state.counters[kDownloadRssKiB] = static_cast<double>(download.maxRssKiB);
    state.counters[kDownloadCpuMs] = download.cpuMs;
    state.counters[kUploadRssKiB] = static_cast<double>(upload.maxRssKiB);
    state.counters[kUploadCpuMs] = upload.cpuMs;
    state.counters[kHelpRssKiB] = static_cast<double>(help.maxRssKiB);
    state.counters[kFloorRssKiB] = static_cast<double>(floor.maxRssKiB);
}

}  // namespace

// A run takes the tool's whole start-up; one is enough for a peak.
BENCHMARK(ToolProcess)->Name(kToolProcess)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace zel::bench
