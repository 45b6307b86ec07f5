// Runs the scenario explorer: scenarios made by rapidcheck, each run through
// the programs' own code on a simulated bus and checked against every
// promise (see Promises.h). A failure is shrunk to a small scenario that
// breaks the same promise and printed with its seed. The explorer counts
// what the scenarios held (device kinds, options, faults that fired, exit
// codes), for the coverage it prints.
#include "explore/Exploration.h"

#include <rapidcheck.h>
#include <rapidcheck/detail/TestListener.h>

#include <map>
#include <set>
#include <sstream>

#include "explore/ScenarioGen.h"
#include "explore/ScenarioRun.h"

namespace zel::explore {
namespace {

// Explore passes this as rapidcheck's maxSize, the largest size the scenario generators are grown
// to.
constexpr int kMaxSize = 100;

// ---- Coverage --------------------------------------------------------

// Counts of the generated scenarios (not of the smaller ones tried while a
// failure shrinks): a run's counts wait here until rapidcheck says whether
// it was a case of its own.
std::map<std::string, long> g_coverage;
// The counts of the run in progress. Count only adds here, and the listener decides whether they
// reach g_coverage.
std::map<std::string, long> g_pending;

void Count(const std::string& what) { ++g_pending[what]; }

class CoverageListener : public rc::detail::TestListener {
public:
    // rapidcheck calls this after each generated case, and the pending counts of that case are
    // added to the totals.
    void onTestCaseFinished(const rc::detail::CaseDescription&) override {
        for (const auto& [what, count] : g_pending) g_coverage[what] += count;
        g_pending.clear();
    }
    // rapidcheck calls this after each shrink attempt. The attempt's counts are dropped and only
    // the attempt itself is tallied.
    void onShrinkTried(const rc::detail::CaseDescription&, bool) override {
        ++g_coverage["shrinking runs"];
        g_pending.clear();
    }
    void onTestFinished(const rc::detail::TestMetadata&, const rc::detail::TestResult&) override {}
};

const char* ProgramName(Program program) { return program == Program::ZelFwTool ? "ZelFwTool" : "zel-fwtool"; }

// Runs once per property call. Per-device labels count once for each device, so a scenario with
// two busy devices adds 2 to that label.
void CountScenario(const Scenario& scenario, const Verdict& verdict) {
    Count("scenarios");
    for (const DeviceSetup& device : scenario.devices) {
        Count(std::string("device kind ") + NameOf(device.kind));
        if (device.bootFlagOffset) Count("device with a boot flag");
        if (device.protection == Protection::Range) Count("device write-protected (range)");
        if (device.protection == Protection::FlagOnly) Count("device write-protected (flag only)");
        if (device.noAccess) Count("device without access");
        if (device.serialAddress) Count("device with a serial-number address");
        if (device.noAccessForMs) Count("device refusing access for its first " + std::to_string(device.noAccessForMs) + " ms");
        if (device.busy) Count("device busy (its port held by another process)");
        if (device.changesIdentity) Count("device whose new firmware shows another identity");
    }
    Count("our devices: " + std::to_string(scenario.devices.size()));
    std::set<std::string> serials;
    for (const DeviceSetup& device : scenario.devices) {
        // Empty serials are ignored. A repeat counts at most once per scenario, however many
        // devices share the serial.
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
        // The label is indexed by Naming's integer value. Only zel-fwtool runs are counted by
        // naming.
        Count(std::string("option --device by ") + names[static_cast<int>(program.naming)]);
    }
    if (program.noSkip) Count("option --no-skip");
    if (program.noVerify) Count("option --no-verify");
    if (program.truncate) Count("option --truncate");
    if (program.dryRun == DryRunMode::Full) Count("option --dry-run");
    if (program.dryRun == DryRunMode::NoSwitch) Count("option --dry-run=no-switch");
    if (program.json) Count("option --json");
    if (program.outputExists) Count("upload over an existing file");
    if (program.force) Count("option --force");
    if (scenario.config.verify) Count("config Verify=1");
    if (!scenario.config.imageMask.empty()) Count("config ImageMask");
    if (!scenario.config.bootLoaderMask.empty()) Count("config BootLoaderMask");
    if (!scenario.config.serialNumberAddr.empty()) Count("config SerialNumberAddr");
    if (!scenario.config.flagOffset.empty()) Count("config FlagOffset");
    if (scenario.image.flagged) Count("image flagged");
    if (scenario.image.length % kBlockSize != 0) Count("image with a partial last block");
    if (scenario.image.length > kMaskedBytes) Count("image longer than 128 KiB");
    for (const Fault& fault : scenario.faults) Count(std::string("fault made: ") + NameOf(fault.kind));
    if (scenario.stopAtEvent) Count(std::string("stop request made (") + SignalName(scenario.stopSignal) + ")");
    // The verdict's facts and broken promises are counted with the scenario, so they drop out too
    // when the run was a shrink attempt.
    for (const std::string& fact : verdict.facts) Count(fact);
    for (const Broken& broken : verdict.broken) Count("broken: " + broken.promise);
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
    // An empty pin means this is the check's first failure, and any broken promise counts.
    bool pinnedBroken = g_pinned.empty();
    for (const Broken& broken : verdict.broken) {
        failure += broken.promise + ": " + broken.detail + "\n";
        if (broken.promise == g_pinned) pinnedBroken = true;
    }
    // A shrink candidate that breaks only other promises is reported as passing. Example: the
    // first failure breaks A and B, so A is pinned. A candidate breaking only B passes, and one
    // breaking A and C fails and records {A, C}.
    if (!pinnedBroken) return;
    if (g_pinned.empty()) g_pinned = verdict.broken.front().promise;
    g_lastBroken.clear();
    for (const Broken& broken : verdict.broken) g_lastBroken.push_back(broken.promise);
    // The message lists every broken promise with its detail, one per line.
    RC_FAIL(failure);
}

}  // namespace

Exploration Explore(uint64_t seed, int cases) {
    // Both pins are reset for each seed, while g_coverage keeps adding up across calls.
    g_pinned.clear();
    g_lastBroken.clear();
    rc::detail::TestParams params;
    params.seed = seed;
    params.maxSuccess = cases;
    params.maxSize = kMaxSize;
    rc::detail::TestMetadata metadata{"ScenarioExplorer", "every scenario keeps every promise"};
    CoverageListener listener;
    const rc::detail::TestResult result =
        rc::detail::checkProperty(rc::detail::toProperty(ScenarioKeepsItsPromises), metadata, params, listener);
    Exploration exploration;
    exploration.cases = cases;
    if (result.is<rc::detail::SuccessResult>()) return exploration;
    exploration.failed = true;
    // numSuccess + 1 counts the failing case as well. Any other non-success result keeps `cases`
    // as it was asked.
    if (result.is<rc::detail::FailureResult>())
        exploration.cases = result.get<rc::detail::FailureResult>().numSuccess + 1;
    // After shrinking, the last failing run is the smallest, so these are the shrunk scenario's
    // promises.
    exploration.broken = g_lastBroken;
    std::ostringstream text;
    text << "seed " << seed << " (repeat with ZEL_EXPLORE_SEED=" << seed << "):\n";
    rc::detail::printResultMessage(result, text);
    exploration.report = text.str();
    return exploration;
}

void PrintCoverage(std::ostream& out) {
    // operator[] adds a zero entry when a label was never counted, and the loop below skips those
    // two labels. The rest print in the map's alphabetical order.
    out << "Scenarios generated: " << g_coverage["scenarios"] << " (and " << g_coverage["shrinking runs"]
        << " runs while failures shrank)\n";
    for (const auto& [what, count] : g_coverage) {
        if (what != "scenarios" && what != "shrinking runs") out << "  " << what << ": " << count << "\n";
    }
}

}  // namespace zel::explore
