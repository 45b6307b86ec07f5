// The scenario explorer: scenarios made by rapidcheck, each run through the
// programs' own code on a simulated bus, must keep every promise (see
// Promises.h). A failure is shrunk to a small scenario that breaks the same
// promise and printed with its seed; each one found becomes a fixed case of
// the regression table below.
//
// ctest runs the fixed seeds and a fixed number of fresh cases.
// ZEL_EXPLORE_MINUTES=N makes the fresh run go on for N minutes (what
// scripts/explore does) and ZEL_EXPLORE_SEED=S repeats the cases of one seed.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/detail/TestListener.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "explore/CommandLine.h"
#include "explore/ScenarioGen.h"
#include "explore/ScenarioRun.h"

namespace zel::explore {
namespace {

// Seeds run every time, each for kCasesPerSeed cases, then kFreshCases
// cases of a seed of the moment.
constexpr uint64_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
constexpr int kCasesPerSeed = 120;
constexpr int kFreshCases = 600;
constexpr int kMaxSize = 100;

// ---- Coverage --------------------------------------------------------

// Counts of the generated scenarios (not of the smaller ones tried while a
// failure shrinks): a run's counts wait here until rapidcheck says whether
// it was a case of its own.
std::map<std::string, long> g_coverage;
std::map<std::string, long> g_pending;

void Count(const std::string& what) { ++g_pending[what]; }

class CoverageListener : public rc::detail::TestListener {
public:
    void onTestCaseFinished(const rc::detail::CaseDescription&) override {
        for (const auto& [what, count] : g_pending) g_coverage[what] += count;
        g_pending.clear();
    }
    void onShrinkTried(const rc::detail::CaseDescription&, bool) override {
        ++g_coverage["shrinking runs"];
        g_pending.clear();
    }
    void onTestFinished(const rc::detail::TestMetadata&, const rc::detail::TestResult&) override {}
};

const char* ProgramName(Program program) { return program == Program::ZelFwTool ? "ZelFwTool" : "zel-fwtool"; }

void CountScenario(const Scenario& scenario, const Verdict& verdict) {
    Count("scenarios");
    for (const DeviceSetup& device : scenario.devices) {
        Count(std::string("device kind ") + NameOf(device.kind));
        if (device.bootFlagOffset) Count("device with a boot flag");
        if (device.protection == Protection::Range) Count("device write-protected (range)");
        if (device.protection == Protection::FlagOnly) Count("device write-protected (flag only)");
        if (device.noAccess) Count("device without access");
        if (device.serialAddress) Count("device with a serial-number address");
    }
    Count("our devices: " + std::to_string(scenario.devices.size()));
    std::set<std::string> serials;
    for (const DeviceSetup& device : scenario.devices) {
        if (!device.serial.empty() && !serials.insert(device.serial).second) {
            Count("serial number repeated");
            break;
        }
    }
    for (const ForeignSetup& foreign : scenario.foreign) Count(std::string("other make ") + sim::ToString(foreign.kind));
    const ProgramSetup& program = scenario.program;
    Count(std::string("program ") + ProgramName(program.program) +
          (program.operation == Operation::Download ? " download" : " upload"));
    if (program.bootFamily) Count("option boot file");
    if (program.mask) Count("option mask");
    if (program.mask && (*program.mask & 0xFFFF) == 0xFFFF) Count("option mask with the low 16 bits set");
    if (program.flagOffset) Count("option flag offset");
    if (program.verify) Count("option --verify");
    if (program.skipUnchanged) Count("option --skip-unchanged");
    if (program.progressToClosedFd) Count("option --progress-fd to a closed descriptor");
    if (program.program == Program::Cli) {
        const char* names[] = {"none", "port", "node", "serial"};
        Count(std::string("option --device by ") + names[static_cast<int>(program.naming)]);
    }
    if (program.noSkip) Count("option --no-skip");
    if (program.noVerify) Count("option --no-verify");
    if (program.truncate) Count("option --truncate");
    if (program.dryRun == DryRunMode::Full) Count("option --dry-run");
    if (program.dryRun == DryRunMode::NoSwitch) Count("option --dry-run=no-switch");
    if (program.json) Count("option --json");
    if (program.outputExists) Count("upload over an existing file");
    if (scenario.config.verify) Count("config Verify=1");
    if (!scenario.config.imageMask.empty()) Count("config ImageMask");
    if (!scenario.config.bootLoaderMask.empty()) Count("config BootLoaderMask");
    if (!scenario.config.serialNumberAddr.empty()) Count("config SerialNumberAddr");
    if (!scenario.config.flagOffset.empty()) Count("config FlagOffset");
    if (scenario.image.flagged) Count("image flagged");
    if (scenario.image.length % kBlockSize != 0) Count("image with a partial last block");
    if (scenario.image.length > kMaskedBytes) Count("image longer than 128 KiB");
    for (const Fault& fault : scenario.faults) Count(std::string("fault made: ") + NameOf(fault.kind));
    if (scenario.stopAtEvent) Count("stop request made");
    for (const std::string& fact : verdict.facts) Count(fact);
    for (const Broken& broken : verdict.broken) Count("broken: " + broken.promise);
}

void PrintCoverage(std::ostream& out) {
    out << "Scenarios generated: " << g_coverage["scenarios"] << " (and " << g_coverage["shrinking runs"]
        << " runs while failures shrank)\n";
    for (const auto& [what, count] : g_coverage) {
        if (what != "scenarios" && what != "shrinking runs") out << "  " << what << ": " << count << "\n";
    }
}

// ---- The property -------------------------------------------------------

// The promise the first failure of a check broke: shrinking keeps to
// scenarios that break it, so that one fault is shrunk at a time. And the
// promises the last failing run broke: after shrinking, the smallest one's.
std::string g_pinned;
std::vector<std::string> g_lastBroken;

void ScenarioKeepsItsPromises() {
    const Scenario scenario = *GenScenario();
    const Verdict verdict = RunScenario(scenario);
    CountScenario(scenario, verdict);
    if (verdict.broken.empty()) return;
    std::string failure;
    bool pinnedBroken = g_pinned.empty();
    for (const Broken& broken : verdict.broken) {
        failure += broken.promise + ": " + broken.detail + "\n";
        if (broken.promise == g_pinned) pinnedBroken = true;
    }
    if (!pinnedBroken) return;
    if (g_pinned.empty()) g_pinned = verdict.broken.front().promise;
    g_lastBroken.clear();
    for (const Broken& broken : verdict.broken) g_lastBroken.push_back(broken.promise);
    RC_FAIL(failure);
}

// Runs `cases` scenarios of one seed; empty when all kept their promises,
// else the shrunk failure with its seed.
std::string Explore(uint64_t seed, int cases) {
    g_pinned.clear();
    rc::detail::TestParams params;
    params.seed = seed;
    params.maxSuccess = cases;
    params.maxSize = kMaxSize;
    rc::detail::TestMetadata metadata{"ScenarioExplorer", "every scenario keeps every promise"};
    CoverageListener listener;
    const rc::detail::TestResult result =
        rc::detail::checkProperty(rc::detail::toProperty(ScenarioKeepsItsPromises), metadata, params, listener);
    if (result.is<rc::detail::SuccessResult>()) return {};
    std::ostringstream text;
    text << "seed " << seed << " (repeat with ZEL_EXPLORE_SEED=" << seed << "):\n";
    rc::detail::printResultMessage(result, text);
    return text.str();
}

std::optional<uint64_t> SeedFromEnvironment() {
    const char* seed = std::getenv("ZEL_EXPLORE_SEED");
    if (seed == nullptr || *seed == '\0') return std::nullopt;
    return std::strtoull(seed, nullptr, 10);
}

TEST(ScenarioExplorer, FixedSeeds) {
    if (SeedFromEnvironment()) GTEST_SKIP() << "ZEL_EXPLORE_SEED is set: FreshCases runs that seed";
    for (uint64_t seed : kSeeds) {
        const std::string failure = Explore(seed, kCasesPerSeed);
        if (!failure.empty()) ADD_FAILURE() << failure;
    }
}

TEST(ScenarioExplorer, FreshCases) {
    const char* minutes = std::getenv("ZEL_EXPLORE_MINUTES");
    std::random_device device;
    if (minutes == nullptr || *minutes == '\0') {
        const uint64_t seed = SeedFromEnvironment().value_or((uint64_t{device()} << 32) | device());
        const std::string failure = Explore(seed, kFreshCases);
        if (!failure.empty()) ADD_FAILURE() << failure;
    } else {
        // The long run: fresh seeds until the time is up, every failure
        // printed as it is found.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(std::atoi(minutes));
        std::map<std::string, int> failures;
        while (std::chrono::steady_clock::now() < end) {
            const uint64_t seed = (uint64_t{device()} << 32) | device();
            const std::string failure = Explore(seed, kFreshCases);
            if (failure.empty()) continue;
            ADD_FAILURE() << failure;
            for (const std::string& promise : g_lastBroken) ++failures[promise];
        }
        for (const auto& [promise, count] : failures)
            std::cout << "shrunk failures that broke " << promise << ": " << count << "\n";
    }
    PrintCoverage(std::cout);
}

}  // namespace
}  // namespace zel::explore
