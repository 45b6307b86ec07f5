/*
 * Builds the closing Markdown table from the runs the reporter has kept. The benchmark library
 * hands each batch of runs to ReportRuns, which keeps, per name and arguments, the fastest
 * iteration run or its error message, and then lets the console reporter print the batch as usual.
 * PrintTable runs afterwards and has each Add method append its rows in a fixed order, reading
 * times through CpuNs and counters through Counter or Counters. A missing run or counter silently
 * drops that row. A target that does not hold, or any run that failed, makes PrintTable return
 * false.
 */
#include "Summary.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "BenchNames.h"
#include "ChildUsage.h"
#include "HidrawProbe.h"

namespace zel::bench {

namespace {

// Targets.
constexpr double kMaxRoundTripNs = 2500;
// Modelled update: virtual time over the minimum, so 1.01 allows 1% above the minimum.
constexpr double kMaxUpdateRatio = 1.01;
// Reading back a 64 KiB image costs an upload (1,025 reports) on top of the
// 4,182 of the download.
constexpr double kMaxVerifyRatio = 1.26;
// Skipping unchanged blocks, against a full write of the same image: the
// compare reads the 64 KiB (1,025 reports) in any case.
constexpr double kMaxSkipNothingRatio = 0.27;
// With one changed block the run may cost a little more than with none, because that block is
// rewritten as well.
constexpr double kMaxSkipOneBlockRatio = 0.35;
// Above 1: when every block changed, the compare read is paid on top of what a full write costs.
constexpr double kMaxSkipEveryBlockRatio = 1.27;
// Block numbers 0 to 31 are looked up for single-block runs; only those that have a run count as
// selected.
constexpr int kMaskBlocks = 32;
// The block that holds the image's flag (at 0x3000).
constexpr int kFlagBlock = 3;
// Found again on the bus's events, a device that is back 200 ms after it left
// costs at most the transfers and, per mode change, 200 ms and one safety
// look of 50 ms: the bound itself.
constexpr double kMaxBoundRatio = 1.00;
// In KiB, so MiB() shows it as "8.00 MiB".
constexpr double kMaxToolRssKiB = 8 * 1024;
// Flat: the dearest size costs at most this much more per byte than the cheapest.
constexpr double kMaxScalingSpread = 1.25;
// Allocations per report are averages; below this they are none (the log's
// rare growth, spread over millions of reports).
constexpr double kNoAllocation = 0.005;

// Size part of the run names that Sized builds, e.g. "<family>/64".
constexpr int kTransferKiB = 64;
constexpr double kKiBPerMiB = 1024;

// name is the run-name suffix after kModelledUpdate and "/"; label is the text shown in the row.
struct UpdateCase {
    const char* name;
    const char* label;
};
// Shared by the plain, verified and back-soon update rows, which differ only in the suffix added
// to the name.
constexpr UpdateCase kUpdateCases[] = {
    {"ram-patch/full-speed", "RAM patch device, full speed (1 ms per transfer)"},
    {"ram-patch/high-speed", "RAM patch device, high speed (0.125 ms per transfer)"},
    {"boot-loader/full-speed", "boot loader device, full speed (1 ms per transfer)"},
    {"boot-loader/high-speed", "boot loader device, high speed (0.125 ms per transfer)"},
};

// Fixed notation with a set number of decimals, e.g. Fixed(1234.5678, 2) gives "1234.57".
std::string Fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// 2500 ns gives "2.50 us", the round-trip target as printed.
std::string Microseconds(double ns) { return Fixed(ns / 1000.0, 2) + " us"; }
std::string Milliseconds(double ns) { return Fixed(ns / 1e6, 2) + " ms"; }
// Library allocations are a total minus the bus's share, so they can come out slightly negative;
// anything within ±0.005 prints as "0" rather than "0.00" or "-0.00".
std::string Allocations(double count) { return count < kNoAllocation && count > -kNoAllocation ? "0" : Fixed(count, 2); }
std::string MiB(double kib) { return Fixed(kib / kKiBPerMiB, 2) + " MiB"; }

// Block numbers as ranges: "0-2, 4-15".
std::string BlockList(const std::vector<int>& blocks) {
    // Walks sorted block numbers, extending each run of consecutive numbers, e.g. {0,1,2,4,5}
    // gives "0-2, 4-5" and {7} gives "7"; an empty list gives "".
    std::ostringstream text;
    for (size_t i = 0; i < blocks.size();) {
        size_t last = i;
        while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1) ++last;
        text << (i == 0 ? "" : ", ") << blocks[i];
        if (last > i) text << "-" << blocks[last];
        i = last + 1;
    }
    return text.str();
}

// Rebuilds a sized run name, e.g. Sized(kLibraryDownload, 64) gives "<kLibraryDownload>/64".
std::string Sized(const char* family, int kib) { return std::string(family) + "/" + std::to_string(kib); }

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& reports) {
    for (const Run& run : reports) {
        // Aggregate rows from repetitions (mean, median, deviation) are left out; only single runs
        // are compared.
        if (run.run_type != Run::RT_Iteration) continue;
        // Keyed by name and arguments, without the run's settings
        // ("iterations:1", "manual_time").
        std::string key = run.run_name.function_name;
        if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
        // A failed run is kept only by its message; PrintTable lists it as a failing row after all
        // others.
        if (run.error_occurred) {
            errors_[key] = run.error_message;
            continue;
        }
        // Of repeated runs the fastest counts: on a shared machine, other
        // work only ever adds time.
        auto known = runs_.find(key);
        // Adjusted CPU time is per iteration in the run's time unit; all repetitions of one
        // benchmark share that unit, so they compare directly.
        if (known == runs_.end() || run.GetAdjustedCPUTime() < known->second.GetAdjustedCPUTime()) runs_[key] = run;
    }
    // The console still sees every run, aggregates and errors included.
    ConsoleReporter::ReportRuns(reports);
}

// The pointer refers into runs_ and stays valid as long as no further runs are stored.
const SummaryReporter::Run* SummaryReporter::Find(const std::string& name) const {
    auto found = runs_.find(name);
    return found == runs_.end() ? nullptr : &found->second;
}

// Nothing either when the run is absent (failed or filtered out) or when that run never set the
// counter.
std::optional<double> SummaryReporter::Counter(const std::string& name, const char* counter) const {
    const Run* run = Find(name);
    if (run == nullptr) return std::nullopt;
    auto found = run->counters.find(counter);
    if (found == run->counters.end()) return std::nullopt;
    return found->second.value;
}

std::optional<double> SummaryReporter::CpuNs(const std::string& name) const {
    const Run* run = Find(name);
    if (run == nullptr) return std::nullopt;
    // Scales to nanoseconds: for a run in milliseconds the multiplier is 1e3, so 2.5 becomes 2.5e6
    // ns; for nanoseconds it is 1e9 and the value is unchanged.
    return run->GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run->time_unit);
}

void SummaryReporter::AddRoundTrips(std::vector<Row>& rows) const {
    for (const char* name : {kRoundTripReadRegister, kRoundTripGetSubVersion}) {
        std::optional<double> wholeNs = CpuNs(name);
        if (!wholeNs) continue;
        // Keeps the text after the first '/'; with no '/', find gives npos and npos + 1 wraps to
        // 0, so the whole name is kept.
        std::string command = std::string(name).substr(std::string(name).find('/') + 1);
        rows.push_back({"Round trip " + command + ", host CPU, CZelUsbDevice down to the simulated device",
                        Microseconds(*wholeNs), "< " + Microseconds(kMaxRoundTripNs), *wholeNs < kMaxRoundTripNs});
        // These three counters come from the split the round-trip benchmark computes after its
        // timed loop.
        std::optional<double> splitNs = Counter(name, kSplitNsPerRoundTrip);
        std::optional<double> belowNs = Counter(name, kBelowNsPerRoundTrip);
        std::optional<double> libraryNs = Counter(name, kLibraryNsPerRoundTrip);
        // Without the split the whole-stack row still stands on its own.
        if (!splitNs || !belowNs || !libraryNs) continue;
        rows.push_back({"  split (medians of batches through the library and below it, taking turns)",
                        Microseconds(*splitNs) + " = " + Microseconds(*belowNs) + " simulated bus and device + " +
                            Microseconds(*libraryNs) + " library",
                        "", std::nullopt});
    }
    // --trace: the same round trip with every report written to a file.
    std::optional<double> off = CpuNs(kRoundTripReadRegister);
    // The traced run is set apart by its name only; the difference with the untraced ReadRegister
    // run is the cost of tracing.
    std::optional<double> traced = CpuNs(kRoundTripReadRegisterTraced);
    // Both runs are needed; if either is missing, no row is added.
    if (off && traced) {
        rows.push_back({"Round trip ReadRegister with a report trace written to a file (--trace)",
                        Microseconds(*traced) + " (" + Microseconds(*traced - *off) + " more than without)", "",
                        std::nullopt});
    }
}

void SummaryReporter::AddAllocations(std::vector<Row>& rows) const {
    for (const char* name : {kRoundTripReadRegister, kRoundTripGetSubVersion}) {
        std::optional<double> library = Counter(name, kLibraryAllocationsPerRoundTrip);
        std::optional<double> below = Counter(name, kBelowAllocationsPerRoundTrip);
        if (!library || !below) continue;
        std::string command = std::string(name).substr(std::string(name).find('/') + 1);
        // The library's share must round to zero; a slightly negative share also holds.
        rows.push_back({"Allocations per round trip " + command + ", library", Allocations(*library), "0",
                        *library < kNoAllocation});
        // Shown for comparison only, with no target.
        rows.push_back({"  simulated bus and device (test double, not shipped)", Allocations(*below), "", std::nullopt});
    }
    // Per-report allocation counters are looked up on the 64 KiB library download and upload runs.
    const std::pair<std::string, const char*> transfers[] = {
        {Sized(kLibraryDownload, kTransferKiB), "download"},
        {Sized(kLibraryUpload, kTransferKiB), "upload"},
    };
    for (const auto& [name, what] : transfers) {
        std::optional<double> library = Counter(name, kLibraryAllocationsPerReport);
        std::optional<double> below = Counter(name, kBelowAllocationsPerReport);
        if (!library || !below) continue;
        rows.push_back({std::string("Allocations per report, 64 KiB ") + what + ", library", Allocations(*library), "0",
                        *library < kNoAllocation});
        rows.push_back({"  simulated bus and device (test double, not shipped)", Allocations(*below), "", std::nullopt});
    }
    // A row appears only when the probe reports that it ran.
    HidrawProbeResult hidraw = RunHidrawProbe(SelfDir());
    if (hidraw.ran) {
        rows.push_back({"Allocations per round trip, Linux hidraw backend (its code path, run on /dev/null)",
                        Allocations(hidraw.allocationsPerRoundTrip), "0",
                        hidraw.allocationsPerRoundTrip < kNoAllocation});
    }
}

void SummaryReporter::AddTransfers(std::vector<Row>& rows) const {
    // The counters give totals per iteration, so ns per byte and per report are plain divisions,
    // e.g. 4 ms over 65536 bytes is 61.0 ns/byte.
    const std::pair<std::string, const char*> cases[] = {
        {Sized(kLibraryDownload, kTransferKiB), "64 KiB download through the library (FlashDownload per 4 KiB block), host CPU"},
        {Sized(kLibraryUpload, kTransferKiB), "64 KiB upload through the library (one FlashUpload), host CPU"},
        {Sized(kToolDownload, kTransferKiB), "64 KiB download, the tool's whole procedure with both mode switches, host CPU"},
    };
    for (const auto& [name, label] : cases) {
        std::optional<double> ns = CpuNs(name);
        std::optional<double> bytes = Counter(name, kBytes);
        std::optional<double> reports = Counter(name, kReports);
        if (!ns || !bytes || !reports) continue;
        rows.push_back({label,
                        Milliseconds(*ns) + " (" + Fixed(*ns / *bytes, 1) + " ns/byte, " + Fixed(*ns / *reports, 0) +
                            " ns/report, " + Fixed(*reports, 0) + " reports)",
                        "", std::nullopt});
    }
}

// Every size's ns-per-byte counter lives on the one kDownloadScaling run, named by prefix plus
// size in KiB.
void SummaryReporter::AddScaling(std::vector<Row>& rows) const {
    std::vector<double> perByte;
    std::string result;
    for (int kib : kScalingKiB) {
        std::optional<double> ns = Counter(kDownloadScaling, (kNsPerBytePrefix + std::to_string(kib)).c_str());
        // One missing size drops the whole row, so the spread is always taken over every size in
        // kScalingKiB.
        if (!ns) return;
        perByte.push_back(*ns);
        result += (result.empty() ? "" : " / ") + Fixed(*ns, 1);
    }
    auto [low, high] = std::minmax_element(perByte.begin(), perByte.end());
    // Dearest over cheapest, e.g. 12.0 and 10.0 ns/byte give 1.20x, which holds against 1.25.
    double spread = *high / *low;
    rows.push_back({"Download through the library at 4 / 16 / 64 / 128 KiB, host CPU ns per byte",
                    result + " (spread " + Fixed(spread, 2) + "x)",
                    "flat (spread <= " + Fixed(kMaxScalingSpread, 2) + "x)", spread <= kMaxScalingSpread});
}

void SummaryReporter::AddToolProcess(std::vector<Row>& rows) const {
    // All the tool-process figures are counters on the one run, in KiB or ms.
    std::string name = Sized(kToolProcess, kTransferKiB);
    std::optional<double> downloadRss = Counter(name, kDownloadRssKiB);
    std::optional<double> uploadRss = Counter(name, kUploadRssKiB);
    std::optional<double> helpRss = Counter(name, kHelpRssKiB);
    std::optional<double> floorRss = Counter(name, kFloorRssKiB);
    // These four gate the rows; the help and /bin/true figures are only context for the download's
    // peak.
    if (!downloadRss || !uploadRss || !helpRss || !floorRss) return;
    std::string floor = " (the tool printing its help: " + MiB(*helpRss) + "; measurement floor, /bin/true: " +
                        MiB(*floorRss) + ")";
    rows.push_back({"Tool process (ZelFwTool, try mode), 64 KiB download: peak RSS", MiB(*downloadRss) + floor,
                    "< " + MiB(kMaxToolRssKiB), *downloadRss < kMaxToolRssKiB});
    rows.push_back({"  CPU time of that process", Fixed(*Counter(name, kDownloadCpuMs), 1) + " ms", "", std::nullopt});
    rows.push_back({"Tool process, 64 KiB upload: peak RSS", MiB(*uploadRss), "", std::nullopt});
    rows.push_back({"  CPU time of that process", Fixed(*Counter(name, kUploadCpuMs), 1) + " ms", "", std::nullopt});
}

void SummaryReporter::AddModelledUpdates(std::vector<Row>& rows) const {
    for (const UpdateCase& update : kUpdateCases) {
        std::string name = std::string(kModelledUpdate) + "/" + update.name;
        // The structured binding below takes the values in this same order.
        const auto counters =
            Counters(name, {kVirtualMs, kMinimumMs, kRatio, kTransfersLogged, kTransfersNeeded, kWaitsMs});
        if (!counters) continue;
        // The ratio is read from the run's counter, not computed here from the two times.
        const auto [virtualMs, minimumMs, ratio, logged, needed, waits] = *counters;
        rows.push_back({std::string("Modelled 64 KiB update, ") + update.label + ": virtual time / minimum",
                        Fixed(virtualMs, 1) + " ms / " + Fixed(minimumMs, 1) + " ms = " + Fixed(ratio, 4) + " (" +
                            Fixed(logged, 0) + " transfers logged, " + Fixed(needed, 0) + " needed, " +
                            Fixed(waits, 0) + " ms prescribed waits)",
                        "<= " + Fixed(kMaxUpdateRatio, 2), ratio <= kMaxUpdateRatio});
    }
}

void SummaryReporter::AddVerifiedUpdates(std::vector<Row>& rows) const {
    for (const UpdateCase& update : kUpdateCases) {
        // Same cases as the plain update, named with the verified suffix.
        std::string name = std::string(kModelledUpdate) + "/" + update.name + kVerifiedSuffix;
        const auto counters = Counters(
            name, {kVirtualMs, kMinimumMs, kTransfersLogged, kTransfersNeeded, kTransfersUnverified, kVerifyRatio});
        if (!counters) continue;
        // Here the target applies to transfers with read-back over transfers without, not to time.
        const auto [virtualMs, minimumMs, logged, needed, unverified, ratio] = *counters;
        rows.push_back({std::string("Modelled 64 KiB update with read-back verification, ") + update.label +
                            ": transfers / transfers of the download alone",
                        Fixed(logged, 0) + " / " + Fixed(unverified, 0) + " = " + Fixed(ratio, 4) + " (" +
                            Fixed(needed, 0) + " needed; virtual time " + Fixed(virtualMs, 1) + " ms, minimum " +
                            Fixed(minimumMs, 1) + " ms)",
                        "<= " + Fixed(kMaxVerifyRatio, 2), ratio <= kMaxVerifyRatio});
    }
}

void SummaryReporter::AddSkippingUpdates(std::vector<Row>& rows) const {
    // Run names are "<kSkipUnchanged>/<device>/<case>"; only full-speed runs are looked up.
    const std::pair<const char*, const char*> devices[] = {{"ram-patch", "RAM patch device"},
                                                           {"boot-loader", "boot loader device"}};
    for (const auto& [device, label] : devices) {
        const std::string prefix = std::string(kSkipUnchanged) + "/" + device + "/";
        // Formats one case's counters as the result text; nothing when any counter is missing, and
        // the caller then skips the row.
        auto result = [&](const std::string& name) -> std::optional<std::string> {
            const auto counters =
                Counters(name, {kTransfersLogged, kTransfersFullWrite, kSkipRatio, kBytesWritten, kTransfersNeeded});
            if (!counters) return std::nullopt;
            const auto [logged, full, ratio, bytes, needed] = *counters;
            return Fixed(logged, 0) + " / " + Fixed(full, 0) + " = " + Fixed(ratio, 4) + ", " + Fixed(bytes, 0) +
                   " bytes written (" + Fixed(needed, 0) + " needed)";
        };
        const std::string what = std::string("Skipping unchanged blocks, ") + label + ", full speed, ";
        const std::string measure = ": transfers / transfers of a full write";
        const std::string nothing = prefix + kChangedNothing;
        if (std::optional<std::string> text = result(nothing)) {
            // Both conditions must hold: few enough transfers and no bytes written at all.
            const bool holds = *Counter(nothing, kSkipRatio) <= kMaxSkipNothingRatio && *Counter(nothing, kBytesWritten) == 0;
            rows.push_back({what + "nothing changed" + measure, *text,
                            "<= " + Fixed(kMaxSkipNothingRatio, 2) + ", 0 bytes written", holds});
        }
        // One block changed, each placement the mask selects; placements
        // that cost the same share a row.
        std::map<double, std::vector<int>> placements;
        // Counts only blocks that have a run, as the "of the N selected blocks" wording shows.
        int selected = 0;
        for (int block = 0; block < kMaskBlocks; ++block) {
            // Groups blocks by their transfer count; the map is ordered by that count, so rows go
            // from cheapest to dearest.
            std::optional<double> logged = Counter(prefix + kChangedBlockPrefix + std::to_string(block), kTransfersLogged);
            if (!logged) continue;
            placements[*logged].push_back(block);
            ++selected;
        }
        std::optional<double> flagBlockTransfers;
        for (const auto& [logged, blocks] : placements) {
            // Every block in a group costs the same, so the first block's run stands for the
            // group's figures and target.
            const std::string name = prefix + kChangedBlockPrefix + std::to_string(blocks.front());
            // Marked as the flag's only when block 3 costs a count no other block shares.
            const bool flagBlock = blocks == std::vector<int>{kFlagBlock};
            if (flagBlock) flagBlockTransfers = logged;
            rows.push_back({what + "one of the " + std::to_string(selected) + " selected blocks changed: " +
                                (blocks.size() == 1 ? "block " : "each of blocks ") + BlockList(blocks) +
                                (flagBlock ? " (the flag's)" : "") + measure,
                            *result(name), "<= " + Fixed(kMaxSkipOneBlockRatio, 2),
                            *Counter(name, kSkipRatio) <= kMaxSkipOneBlockRatio});
        }
        // Why the other placements cost one block more.
        std::optional<double> full = Counter(nothing, kTransfersFullWrite);
        // Explained only when the flag's block has a count of its own, the full-write count is
        // known and more than one count exists.
        if (flagBlockTransfers && full && placements.size() > 1) {
            // The highest count stands for the other placements, e.g. groups {3} and {0-2, 4-31}
            // give the second group's count.
            const double other = placements.rbegin()->first;
            // The closing figure is the ratio limit times the full-write count, e.g. 0.35 of 4,000
            // transfers prints 1400.
            rows.push_back({"  any other block takes the flag's block with it: invalidating the flag erases that "
                            "sector on this device, so the flag's block is rewritten from the image",
                            Fixed(other, 0) + " - " + Fixed(*flagBlockTransfers, 0) + " = " +
                                Fixed(other - *flagBlockTransfers, 0) + " transfers, one block more; " +
                                Fixed(kMaxSkipOneBlockRatio, 2) + " of " + Fixed(*full, 0) + " = " +
                                Fixed(kMaxSkipOneBlockRatio * *full, 0) + " leaves room for one block only",
                            "", std::nullopt});
        }
        const std::string every = prefix + kChangedEveryBlock;
        if (std::optional<std::string> text = result(every)) {
            rows.push_back({what + "every block changed" + measure, *text, "<= " + Fixed(kMaxSkipEveryBlockRatio, 2),
                            *Counter(every, kSkipRatio) <= kMaxSkipEveryBlockRatio});
        }
    }
}

void SummaryReporter::AddBackSoonUpdates(std::vector<Row>& rows) const {
    for (const UpdateCase& update : kUpdateCases) {
        // Same cases again, named with the back-soon suffix; eight counters are needed.
        std::string name = std::string(kModelledUpdate) + "/" + update.name + kBackSoonSuffix;
        const auto counters = Counters(name, {kVirtualMs, kBoundMs, kRatio, kTransfersLogged, kTransfersNeeded,
                                              kWaitsMs, kFixedMs, kFixedRatio});
        if (!counters) continue;
        const auto [virtualMs, boundMs, ratio, logged, needed, waits, fixedMs, fixedRatio] = *counters;
        // Here the ratio compares virtual time with the bound, not with the minimum.
        rows.push_back({std::string("Modelled 64 KiB update, ") + update.label +
                            ", back after 200 ms, found again on the bus's events: virtual time / bound",
                        Fixed(virtualMs, 1) + " ms / " + Fixed(boundMs, 1) + " ms = " + Fixed(ratio, 4) + " (" +
                            Fixed(logged, 0) + " transfers logged; bound: " + Fixed(needed, 0) +
                            " transfers + " + Fixed(waits, 0) + " ms = 2 x (200 + 50) ms)",
                        "<= " + Fixed(kMaxBoundRatio, 2), ratio <= kMaxBoundRatio});
        // A comparison row with no target.
        rows.push_back({"  the same device with the fixed pauses: virtual time, and its ratio to the time above",
                        Fixed(fixedMs, 1) + " ms = " + Fixed(fixedRatio, 2) + " x", "", std::nullopt});
    }
}

bool SummaryReporter::PrintTable(std::ostream& out) const {
    std::vector<Row> rows;
    // The order of these calls is the order of the rows in the table.
    AddRoundTrips(rows);
    AddAllocations(rows);
    AddTransfers(rows);
    AddScaling(rows);
    AddToolProcess(rows);
    AddModelledUpdates(rows);
    AddVerifiedUpdates(rows);
    AddSkippingUpdates(rows);
    AddBackSoonUpdates(rows);

    bool allHold = true;
    out << "\n| Measure | Result | Target | Holds |\n|---|---|---|---|\n";
    for (const Row& row : rows) {
        // A row without a target gets an empty Holds cell and does not affect the result.
        std::string holds = row.holds ? (*row.holds ? "yes" : "**NO**") : "";
        if (row.holds && !*row.holds) allHold = false;
        out << "| " << row.measure << " | " << row.result << " | " << row.target << " | " << holds << " |\n";
    }
    // Failed runs come last; each one makes the whole table fail, even if every measured target
    // holds.
    for (const auto& [name, message] : errors_) {
        allHold = false;
        out << "| " << name << " | failed: " << message << " | | **NO** |\n";
    }
    // The same verdict is returned, so a caller can turn it into an exit status.
    out << "\n" << (allHold ? "All measured targets hold." : "Some targets do not hold (see **NO** above).") << "\n";
    return allHold;
}

}  // namespace zel::bench
