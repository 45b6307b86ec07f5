// Power cuts at every report boundary of a download and an upload. The image
// flag is invalidated first and committed last, so a device whose flash shows
// a valid flag must hold one whole image, the old or the new, never a mix of
// the two; and the tool must never report success for a transfer that did
// not happen. After each cut the device is powered again and the download
// must go through.
#include <gtest/gtest.h>

#include <bit>
#include <iostream>

#include "dfu/RefindWaitScope.h"
#include "reliability/SweepBench.h"

namespace zel::test {
namespace {

using sim::SimDeviceKind;
using sim::SimDeviceMode;

struct Scenario {
    const char* name;
    SimDeviceKind kind;
    // Blocks the tool writes with the computed mask: a device with a DFU
    // boot loader keeps block 0.
    uint32_t blockMask;
    PowerLoss loss;
    // Power comes back as the device's boot loader decides: the firmware
    // with a valid flag, DFU mode without one. Otherwise it comes back in
    // normal mode.
    bool bootLoaderChecksFlag = false;
    DeviceQuirks quirks = {};
    // Given as "-m": the mask then leaves out the flag's block (block 3),
    // whose other bytes must keep the old image's content.
    const wchar_t* maskOption = nullptr;
    // "--skip-unchanged" in every run, the cut one and the one after it.
    bool skipUnchanged = false;
    // The blocks in which the new image differs from the old one.
    uint32_t changedBlocks = kEverySweepBlock;
    // How the library finds the device again after each switch and between
    // tries, in the cut run and in the recovery.
    RefindWait refind = RefindWait::FixedPauses;
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) { return out << scenario.name; }

// The first 62 reports identify the device, switch it, configure its flash
// and invalidate the flag; the last dozen commit the flag and switch back.
// Between them lie the blocks, 257 reports each, through which a stride of
// 11 moves the cut to every position in turn.
constexpr int kStride = 11;
constexpr int kEdge = 64;

const Scenario kBootFilePowerCut = {"BootFilePowerCut", SimDeviceKind::HidPatch, 0xFFFFFFFF, {}};
const Scenario kBootLoaderPowerCut = {"BootLoaderPowerCut", SimDeviceKind::BootLoader, 0xFFFFFFFE, {}};
// The device comes back on its port a second later, in the mode it had: the
// tool's own retries are expected to finish the job.
const Scenario kBootFileBriefLoss = {"BootFileBriefLoss", SimDeviceKind::HidPatch, 0xFFFFFFFF, {1000}};
const Scenario kBootLoaderPowerCutStartsInDfu = {"BootLoaderPowerCutStartsInDfu", SimDeviceKind::BootLoader,
                                                 0xFFFFFFFE, {}, true};

// The device is back a second later, but in normal mode (its boot ROM does
// not look at the flag), and its normal-mode firmware answers zeros to every
// command it does not know, flash commands and data reports among them. The
// tool must take it into DFU mode again before the next try, and never take
// those zeros for a transfer done.
const DeviceQuirks kBackInNormalModeAnsweringZeros = {.zeroFillsUnknownCommands = true,
                                                      .comesBackInNormalMode = true};
const Scenario kBootFileBackInNormalMode = {"BootFileBackInNormalModeAnsweringZeros", SimDeviceKind::HidPatch,
                                            0xFFFFFFFF, {1000}, false, kBackInNormalModeAnsweringZeros};
const Scenario kBootLoaderBackInNormalMode = {"BootLoaderBackInNormalModeAnsweringZeros",
                                              SimDeviceKind::BootLoader, 0xFFFFFFFE, {1000}, false,
                                              kBackInNormalModeAnsweringZeros};

// The flag's block left out of the mask: the flag is written with the whole
// block as the device held it before the run, once per try.
const Scenario kBootFileBriefLossFlagBlockLeftOut = {"BootFileBriefLossFlagBlockLeftOut",
                                                     SimDeviceKind::HidPatch,
                                                     0xFFFFFFF7,
                                                     {1000},
                                                     false,
                                                     {},
                                                     L"fffffff7"};

// Skipping unchanged blocks. The run after a cut finds part of the new
// image in place already and writes the rest; where the images share blocks
// (the new one changes blocks 5 and 9 only) the flag's block is rewritten with
// the changed ones, as invalidating the flag erases its sector.
constexpr uint32_t kBlocks5And9 = (1u << 5) | (1u << 9);
const Scenario kSkippingScenarios[] = {
    {.name = "BootFilePowerCutSkipping", .kind = SimDeviceKind::HidPatch, .blockMask = 0xFFFFFFFF,
     .loss = {}, .skipUnchanged = true},
    {.name = "BootLoaderPowerCutStartsInDfuSkipping", .kind = SimDeviceKind::BootLoader, .blockMask = 0xFFFFFFFE,
     .loss = {}, .bootLoaderChecksFlag = true, .skipUnchanged = true},
    {.name = "BootFileBriefLossSkipping", .kind = SimDeviceKind::HidPatch, .blockMask = 0xFFFFFFFF,
     .loss = {1000}, .skipUnchanged = true},
    {.name = "BootFileBackInNormalModeAnsweringZerosSkipping", .kind = SimDeviceKind::HidPatch,
     .blockMask = 0xFFFFFFFF, .loss = {1000}, .quirks = kBackInNormalModeAnsweringZeros, .skipUnchanged = true},
    {.name = "BootFileBriefLossFlagBlockLeftOutSkipping", .kind = SimDeviceKind::HidPatch, .blockMask = 0xFFFFFFF7,
     .loss = {1000}, .maskOption = L"fffffff7", .skipUnchanged = true},
    {.name = "BootFilePowerCutTwoBlocksChangedSkipping", .kind = SimDeviceKind::HidPatch, .blockMask = 0xFFFFFFFF,
     .loss = {}, .skipUnchanged = true, .changedBlocks = kBlocks5And9},
    {.name = "BootFileBriefLossTwoBlocksChangedSkipping", .kind = SimDeviceKind::HidPatch, .blockMask = 0xFFFFFFFF,
     .loss = {1000}, .skipUnchanged = true, .changedBlocks = kBlocks5And9},
    // A power loss that ends the run while the kept flag's block is being
    // rewritten loses what the block held (it was read once, by that run),
    // with or without skipping: the device comes back here.
    {.name = "BootFileBriefLossFlagBlockLeftOutTwoBlocksChangedSkipping", .kind = SimDeviceKind::HidPatch,
     .blockMask = 0xFFFFFFF7, .loss = {1000}, .maskOption = L"fffffff7", .skipUnchanged = true,
     .changedBlocks = kBlocks5And9},
};
// The same runs with the device found again on the bus's events. The device
// takes 300 ms to leave the bus after each mode command: the search must
// take it as soon as it is back, and never the interface it had before.
constexpr uint32_t kSlowToLeaveMs = 300;
Scenario OnBusEvents(Scenario scenario, const char* name) {
    scenario.name = name;
    scenario.refind = RefindWait::BusEvents;
    scenario.quirks.leaveAfterMs = kSlowToLeaveMs;
    return scenario;
}
const Scenario kBootFilePowerCutOnEvents = OnBusEvents(kBootFilePowerCut, "BootFilePowerCutOnBusEvents");
const Scenario kBootFileBriefLossOnEvents = OnBusEvents(kBootFileBriefLoss, "BootFileBriefLossOnBusEvents");
const Scenario kBootLoaderBackInNormalModeOnEvents =
    OnBusEvents(kBootLoaderBackInNormalMode, "BootLoaderBackInNormalModeAnsweringZerosOnBusEvents");

const Scenario kDownloadScenarios[] = {kBootFilePowerCut,          kBootLoaderPowerCut,
                                       kBootFileBriefLoss,         kBootLoaderPowerCutStartsInDfu,
                                       kBootFileBackInNormalMode,  kBootLoaderBackInNormalMode,
                                       kBootFileBriefLossFlagBlockLeftOut,
                                       kBootFilePowerCutOnEvents,  kBootFileBriefLossOnEvents,
                                       kBootLoaderBackInNormalModeOnEvents};
// An upload leaves the flag as it was, so the device powers on as before.
const Scenario kUploadScenarios[] = {kBootFilePowerCut,          kBootLoaderPowerCut,
                                     kBootFileBriefLoss,         kBootFileBackInNormalMode,
                                     kBootLoaderBackInNormalMode, kBootFileBriefLossOnEvents};

// The boot file of the boot-loader device's controller (chipset type 0x0300).
constexpr char kBootLoaderDeviceBootFile[] = "CTRL3.bin";

struct DownloadCounts {
    int cuts = 0;
    int flaggedOld = 0;
    int flaggedNew = 0;
    int unflagged = 0;
    int flaggedMixed = 0;     // must stay 0
    int falseSuccesses = 0;   // exit 0 without the new image: must stay 0
    int toolSucceeded = 0;
    int failedUnflagged = 0;  // the tool failed, the flag is invalid
    int failedOldFlagged = 0; // the tool failed before it touched the flag
    int keptBlockChanged = 0; // a block left out of the mask lost content: must stay 0
    int notRetried = 0;       // brief loss in the transfer, tool failed: must stay 0
    int startedInDfu = 0;     // powered on in DFU mode for the recovery
    int recovered = 0;
    int blocksWrittenInRecovery = 0;  // 4 KiB block downloads of the runs after the cuts
    int recoveriesWritingNothing = 0;
};

constexpr uint8_t kFlashDownloadCode = 0x87;
constexpr uint8_t kFlashUploadCode = 0x89;
constexpr uint32_t kUploadLength = 0x10000;

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// A try of a download starts with its first read of the flash (the compare
// of skipping, the read of a flag's block left out) or its first write; the
// searches probe with 2 bytes from address 0.
bool StartsDownloadTry(const std::vector<uint8_t>& report) {
    const bool probe = Be32(report, 2) == 0 && Be32(report, 6) == 2;
    return report[1] == kFlashDownloadCode || (report[1] == kFlashUploadCode && !probe);
}

// 4 KiB block downloads logged from record `from` on.
int BlockDownloads(const sim::SimReportLog& log, size_t from) {
    const std::vector<sim::ReportRecord> records = log.Records();
    int blocks = 0;
    for (size_t i = from; i < records.size(); ++i) {
        const std::vector<uint8_t>& r = records[i].bytes;
        if (records[i].direction == sim::ReportDirection::SetOutput && r[1] == kFlashDownloadCode &&
            Be32(r, 6) == sim::kFlashSectorSize)
            ++blocks;
    }
    return blocks;
}
// The search after a switch probes with a 2-byte upload; the tool's own
// upload asks for 64 KiB.
bool StartsUpload(const std::vector<uint8_t>& report) {
    return report[1] == kFlashUploadCode && Be32(report, 6) == kUploadLength;
}

struct CleanRun {
    int reports = 0;
    // Number of the report that starts the first try of the transfer: from
    // there on a failure is retried by the tool.
    int transferStart = 0;
};

class CrashConsistency : public testing::TestWithParam<Scenario> {
protected:
    SweepBench bench_{GetParam().kind, GetParam().quirks, GetParam().changedBlocks};

    template <typename Run, typename IsStart>
    CleanRun MeasureCleanRun(Run run, IsStart isStart) {
        auto world = bench_.MakeWorld();
        EXPECT_EQ(run(), 0);
        CleanRun clean{world->Device().ReportCount(), 0};
        // Uncut, every report the device handles is in the log, in order.
        std::vector<sim::ReportRecord> records = world->Log().Records();
        EXPECT_EQ(records.size(), static_cast<size_t>(clean.reports));
        for (size_t i = 0; i < records.size() && clean.transferStart == 0; ++i) {
            if (records[i].direction == sim::ReportDirection::SetOutput && isStart(records[i].bytes))
                clean.transferStart = static_cast<int>(i) + 1;
        }
        EXPECT_GT(clean.transferStart, 0);
        return clean;
    }

    // A brief loss once the transfer runs is what the tool's retries are for.
    bool MustRetry(const CleanRun& clean, int n) const {
        return GetParam().loss.comeBackMs.has_value() && n >= clean.transferStart;
    }

    void ArmCut(sim::ZelSimDevice& device, int n) { device.DropOffAtReport(n, GetParam().loss.comeBackMs); }

    // The flag's block holds the old image's bytes beside the two flag bytes.
    bool KeepsBlockBesideFlag(sim::ZelSimDevice& device) const {
        const std::vector<uint8_t> held = device.Flash().Read(kSweepFlagOffset + 2, sim::kFlashSectorSize - 2);
        const auto first = bench_.OldImage().begin() + kSweepFlagOffset + 2;
        return std::equal(held.begin(), held.end(), first);
    }

    // Power comes back: the device starts afresh.
    SimDeviceMode PowerOn(sim::ZelSimDevice& device) const {
        const bool dfu = GetParam().bootLoaderChecksFlag && !device.HasValidFlag(kSweepFlagOffset) &&
                         !GetParam().quirks.comesBackInNormalMode;
        const SimDeviceMode mode = dfu ? SimDeviceMode::Dfu : SimDeviceMode::Normal;
        device.ClearFaults();
        device.Replug(mode);
        return mode;
    }
};

// Every report of a download is cut in turn.
class DownloadCuts : public CrashConsistency {};
// Every report of an upload is cut in turn.
class UploadCuts : public CrashConsistency {};

TEST_P(DownloadCuts, LeaveOneWholeImageAndTheDeviceRecovers) {
    const Scenario& scenario = GetParam();
    RefindWaitScope refind(scenario.refind);
    const uint32_t mask = scenario.blockMask;
    const wchar_t* maskOption = scenario.maskOption;
    const bool skip = scenario.skipUnchanged;
    const CleanRun clean =
        MeasureCleanRun([&] { return bench_.Download(false, maskOption, skip); }, StartsDownloadTry);
    const int total = clean.reports;
    // Every written block takes 128 acknowledged chunks of two reports each.
    ASSERT_GT(total, std::popcount(mask & scenario.changedBlocks) * 256);
    const CutPlan plan = CutPlan::For(total, kStride, kEdge);

    DownloadCounts counts;
    for (int n = 1; n <= total; ++n) {
        if (!plan.Cuts(n)) continue;
        SCOPED_TRACE(testing::Message() << "cut at report " << n << " of " << total);
        auto world = bench_.MakeWorld();
        sim::ZelSimDevice& device = world->Device();
        ArmCut(device, n);
        const int code = bench_.Download(false, maskOption, skip);
        ++counts.cuts;
        if (maskOption != nullptr && !KeepsBlockBesideFlag(device)) {
            ++counts.keptBlockChanged;
            ADD_FAILURE() << "the flag's block, left out of the mask, lost its content";
        }

        const bool flagged = device.HasValidFlag(kSweepFlagOffset);
        const bool isNew = device.FlashMatches(bench_.NewImage(), mask);
        const bool isOld = device.FlashMatches(bench_.OldImage(), mask);
        if (!flagged) {
            ++counts.unflagged;
        } else if (isNew) {
            ++counts.flaggedNew;
        } else if (isOld) {
            ++counts.flaggedOld;
        } else {
            ++counts.flaggedMixed;
            ADD_FAILURE() << "valid flag over a mixture of the two images";
        }
        if (code == 0) {
            ++counts.toolSucceeded;
            if (!(flagged && isNew)) {
                ++counts.falseSuccesses;
                ADD_FAILURE() << "the tool reported success without the new image in flash";
            }
        } else {
            counts.failedUnflagged += flagged ? 0 : 1;
            counts.failedOldFlagged += flagged && isOld ? 1 : 0;
            if (MustRetry(clean, n)) {
                ++counts.notRetried;
                ADD_FAILURE() << "a brief loss during the transfer ended the download with " << code;
            }
        }

        const bool inDfuMode = PowerOn(device) == SimDeviceMode::Dfu;
        counts.startedInDfu += inDfuMode ? 1 : 0;
        const size_t recoveryStart = world->Log().Records().size();
        const int again = inDfuMode ? bench_.DownloadNamingBootFile(kBootLoaderDeviceBootFile, skip)
                                    : bench_.Download(false, maskOption, skip);
        const int recoveryBlocks = BlockDownloads(world->Log(), recoveryStart);
        counts.blocksWrittenInRecovery += recoveryBlocks;
        counts.recoveriesWritingNothing += recoveryBlocks == 0 ? 1 : 0;
        const bool recovered = again == 0 && device.HasValidFlag(kSweepFlagOffset) &&
                               (maskOption == nullptr || KeepsBlockBesideFlag(device)) &&
                               device.FlashMatches(bench_.NewImage(), mask) &&
                               device.Mode() == SimDeviceMode::Normal;
        if (recovered) {
            ++counts.recovered;
        } else {
            ADD_FAILURE() << "no recovery: exit " << again;
        }
        if (testing::Test::HasFailure()) break;
    }

    std::cout << "[ sweep    ] download " << scenario.name << ": " << total << " reports, "
              << (plan.Full() ? "every one" : "stride " + std::to_string(kStride)) << "; cuts " << counts.cuts
              << ", flagged-but-mixed " << counts.flaggedMixed << ", false successes " << counts.falseSuccesses
              << ", recovered " << counts.recovered << "/" << counts.cuts << " (" << counts.startedInDfu
              << " of them from DFU mode; after the cut: unflagged "
              << counts.unflagged << ", old image " << counts.flaggedOld << ", new image " << counts.flaggedNew
              << ", tool succeeded " << counts.toolSucceeded << ", tool failed with the flag invalid "
              << counts.failedUnflagged << " / with the old image flagged " << counts.failedOldFlagged
              << ", failed although retried " << counts.notRetried
              << (maskOption != nullptr ? ", flag's block lost content " + std::to_string(counts.keptBlockChanged)
                                        : std::string())
              << "; runs after the cuts wrote " << counts.blocksWrittenInRecovery << " blocks, "
              << counts.recoveriesWritingNothing << " of them none)\n";
    EXPECT_EQ(counts.flaggedMixed, 0);
    EXPECT_EQ(counts.falseSuccesses, 0);
    EXPECT_EQ(counts.keptBlockChanged, 0);
    EXPECT_EQ(counts.notRetried, 0);
    EXPECT_EQ(counts.recovered, counts.cuts);
}

TEST_P(UploadCuts, NeverSucceedWithAShortOrWrongFile) {
    const Scenario& scenario = GetParam();
    RefindWaitScope refind(scenario.refind);
    const CleanRun clean = MeasureCleanRun([&] { return bench_.Upload(); }, StartsUpload);
    const int total = clean.reports;
    // The flash holds the old image, and the upload reads its 64 KiB.
    ASSERT_EQ(bench_.Uploaded(), bench_.OldImage());
    const CutPlan plan = CutPlan::For(total, kStride, kEdge);

    int cuts = 0, succeeded = 0, wrongFiles = 0, notRetried = 0, recovered = 0;
    for (int n = 1; n <= total; ++n) {
        if (!plan.Cuts(n)) continue;
        SCOPED_TRACE(testing::Message() << "cut at report " << n << " of " << total);
        auto world = bench_.MakeWorld();
        sim::ZelSimDevice& device = world->Device();
        ArmCut(device, n);
        const int code = bench_.Upload();
        ++cuts;
        if (code == 0) {
            ++succeeded;
            if (bench_.Uploaded() != bench_.OldImage()) {
                ++wrongFiles;
                ADD_FAILURE() << "success reported with a file of " << bench_.Uploaded().size() << " bytes";
            }
        } else if (MustRetry(clean, n)) {
            ++notRetried;
            ADD_FAILURE() << "a brief loss during the transfer ended the upload with " << code;
        }
        EXPECT_TRUE(device.FlashMatches(bench_.OldImage(), 0xFFFFFFFF)) << "an upload changed the flash";

        PowerOn(device);
        if (bench_.Upload() == 0 && bench_.Uploaded() == bench_.OldImage()) {
            ++recovered;
        } else {
            ADD_FAILURE() << "no recovery";
        }
        if (testing::Test::HasFailure()) break;
    }

    std::cout << "[ sweep    ] upload " << scenario.name << ": " << total << " reports, "
              << (plan.Full() ? "every one" : "stride " + std::to_string(kStride)) << "; cuts " << cuts
              << ", successes with a short or wrong file " << wrongFiles << ", recovered " << recovered << "/"
              << cuts << " (tool succeeded " << succeeded << ", failed although retried " << notRetried << ")\n";
    EXPECT_EQ(wrongFiles, 0);
    EXPECT_EQ(notRetried, 0);
    EXPECT_EQ(recovered, cuts);
}

// A flash whose blocks 8 to 15 acknowledge writes and keep the old image,
// cut at every report of a verified 64 KiB download; the device is back a
// second later. Without verification the tool reports success over the old
// blocks, which the plain transfer cannot tell; with it, it must never
// report success nor leave a valid flag over anything but a whole image.
struct ProtectedScenario {
    const char* name;
    bool verify;
};

std::ostream& operator<<(std::ostream& out, const ProtectedScenario& scenario) { return out << scenario.name; }

constexpr DeviceQuirks kProtectedUpperHalf = {.writeProtectedFrom = 0x8000, .writeProtectedTo = 0x10000};
// Each cut run of the verified download makes ten tries: a wider stride.
constexpr int kProtectedStride = 37;

class WriteProtectedCuts : public testing::TestWithParam<ProtectedScenario> {
protected:
    SweepBench bench_{SimDeviceKind::HidPatch, kProtectedUpperHalf};
};

TEST_P(WriteProtectedCuts, VerificationNeverLetsTheOldBlocksPass) {
    const ProtectedScenario& scenario = GetParam();
    // The cuts fall on the reports of one download (verified as in the
    // scenario) that succeeds.
    int total = 0;
    {
        auto world = bench_.MakeWorld(false);
        ASSERT_EQ(bench_.Download(scenario.verify), 0);
        total = world->Device().ReportCount();
    }
    const CutPlan plan = CutPlan::For(total, kProtectedStride, kEdge);
    int cuts = 0, succeeded = 0, failedWithMinus5 = 0, otherFailures = 0, flaggedNew = 0, flaggedOld = 0,
        flaggedMixed = 0, unflagged = 0;
    for (int n = 1; n <= total; ++n) {
        if (!plan.Cuts(n)) continue;
        SCOPED_TRACE(testing::Message() << "cut at report " << n << " of " << total);
        auto world = bench_.MakeWorld();
        sim::ZelSimDevice& device = world->Device();
        device.DropOffAtReport(n, 1000);
        const int code = bench_.Download(scenario.verify);
        ++cuts;
        const bool flagged = device.HasValidFlag(kSweepFlagOffset);
        const bool isNew = device.FlashMatches(bench_.NewImage(), 0xFFFFFFFF);
        const bool isOld = device.FlashMatches(bench_.OldImage(), 0xFFFFFFFF);
        unflagged += flagged ? 0 : 1;
        flaggedNew += flagged && isNew ? 1 : 0;
        flaggedOld += flagged && isOld ? 1 : 0;
        flaggedMixed += flagged && !isNew && !isOld ? 1 : 0;
        succeeded += code == 0 ? 1 : 0;
        failedWithMinus5 += code == -5 ? 1 : 0;
        otherFailures += code != 0 && code != -5 ? 1 : 0;
        if (scenario.verify) {
            EXPECT_NE(code, 0) << "success reported over blocks the flash did not take";
            EXPECT_FALSE(flagged && !isOld) << "a valid flag over what is not the old image whole";
        }
        if (testing::Test::HasFailure()) break;
    }
    std::cout << "[ sweep    ] download " << scenario.name << ": " << total << " reports, "
              << (plan.Full() ? "every one" : "stride " + std::to_string(kProtectedStride)) << "; cuts " << cuts
              << ", tool succeeded " << succeeded << ", failed with -5 " << failedWithMinus5 << ", other failures "
              << otherFailures << "; after the run: flag invalid " << unflagged << ", old image flagged "
              << flaggedOld << ", flagged but mixed " << flaggedMixed << ", new image flagged " << flaggedNew
              << "\n";
    if (scenario.verify) {
        EXPECT_EQ(succeeded, 0);
        EXPECT_EQ(flaggedMixed, 0);
    } else {
        // The plain transfer sequence cannot see the old blocks.
        EXPECT_GT(succeeded, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, WriteProtectedCuts,
                         testing::Values(ProtectedScenario{"ProtectedUpperHalf", false},
                                         ProtectedScenario{"ProtectedUpperHalfVerified", true}),
                         [](const testing::TestParamInfo<ProtectedScenario>& info) { return info.param.name; });

std::string ScenarioName(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Sweep, DownloadCuts, testing::ValuesIn(kDownloadScenarios), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Skipping, DownloadCuts, testing::ValuesIn(kSkippingScenarios), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Sweep, UploadCuts, testing::ValuesIn(kUploadScenarios), ScenarioName);

}  // namespace
}  // namespace zel::test
