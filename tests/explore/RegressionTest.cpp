// Scenarios that the explorer shrank a failure to, kept as fixed cases: each
// must keep every promise. The comment of each row says what it showed.
#include <gtest/gtest.h>

#include <functional>

#include "explore/ScenarioRun.h"

namespace zel::explore {
namespace {

constexpr uint32_t kBlock = kBlockSize;
// The report of a HidPatch device (counted from 1, both directions) that
// configures its flash after ZelFwTool took it into DFU mode.
constexpr int kConfigFlashReport = 56;

DeviceSetup Device(SimDeviceKind kind, int port = 1, const char* serial = "SIM-0001") {
    DeviceSetup device;
    device.kind = kind;
    device.port = port;
    device.serial = serial;
    return device;
}

Scenario Run(Program program, Operation operation, uint32_t imageLength, std::vector<DeviceSetup> devices) {
    Scenario scenario;
    scenario.program.program = program;
    scenario.program.operation = operation;
    scenario.image.length = imageLength;
    scenario.devices = std::move(devices);
    return scenario;
}

Scenario Download(Program program, uint32_t imageLength, std::vector<DeviceSetup> devices) {
    return Run(program, Operation::Download, imageLength, std::move(devices));
}

Scenario Upload(Program program, std::vector<DeviceSetup> devices) {
    return Run(program, Operation::Upload, kBlock, std::move(devices));
}

// The run gives the device a fault at one of its reports.
Scenario WithFault(Scenario scenario, FaultKind kind, int atReport, uint32_t comeBackMs = 1000) {
    Fault fault;
    fault.kind = kind;
    fault.atReport = atReport;
    fault.comeBackMs = comeBackMs;
    scenario.faults.push_back(fault);
    return scenario;
}

// An upload over a file of 64 KiB that holds a backup of its own.
Scenario OverExistingFile(Scenario scenario) {
    scenario.program.outputExists = true;
    scenario.program.outputLength = 0x10000;
    return scenario;
}

struct Regression {
    const char* name;
    std::function<Scenario()> make;
};

void PrintTo(const Regression& regression, std::ostream* out) { *out << regression.name; }

const Regression kRegressions[] = {
    // zel-fwtool downloaded into a device found in DFU mode with masks
    // guessed from defaults, overwriting blocks no mask of its own selects.
    {"CliRefusesADeviceFoundInDfuModeWithoutMask",
     [] {
         Scenario scenario = Download(Program::Cli, 4 * kBlock, {Device(SimDeviceKind::DfuMode)});
         scenario.program.bootFamily = 2;
         return scenario;
     }},
    // ZelFwTool wrote the boot loader's and the serial number's blocks of a
    // device found in DFU mode, which the most careful mask leaves out.
    {"ZelFwToolWritesADeviceFoundInDfuModeWithTheMostCarefulMask",
     [] {
         Scenario scenario = Download(Program::ZelFwTool, 4 * kBlock, {Device(SimDeviceKind::DfuMode)});
         scenario.program.bootFamily = 2;
         scenario.config.bootLoaderMask[{0x0300, 0x00010200}] = 0x3;
         scenario.config.serialNumberAddr[{0x0200, 0x00010200}] = 0x2000;
         return scenario;
     }},
    // Another unit (other product ID and serial number) that came back on
    // the port during the pauses was taken into DFU mode and written.
    {"CliLeavesAnotherUnitOnThePortAlone",
     [] {
         Scenario scenario = WithFault(Download(Program::Cli, 2 * kBlock, {Device(SimDeviceKind::HidPatch)}),
                                       FaultKind::BackAsAnotherUnit, 60, 60000);
         scenario.program.noVerify = true;
         return scenario;
     }},
    // The trace of a run whose device leaves the bus in the middle and comes
    // back lists the wire's reports, and the transfers that failed because
    // the device was gone, which never reached it.
    {"CliTraceListsTheWireAcrossADropOff",
     [] {
         Scenario scenario = WithFault(Download(Program::Cli, 2 * kBlock, {Device(SimDeviceKind::HidPatch)}),
                                       FaultKind::BackInSameMode, 400, 1000);
         scenario.program.trace = true;
         return scenario;
     }},
    {"ZelFwToolUploadLeavesAnotherUnitOnThePortAlone",
     [] {
         Scenario scenario = WithFault(Upload(Program::ZelFwTool, {Device(SimDeviceKind::BootLoader)}),
                                       FaultKind::BackAsAnotherUnit, 60, 1000);
         scenario.faults.back().otherKind = SimDeviceKind::BootLoader;
         return scenario;
     }},
    // zel-fwtool --mask 0xffff was replaced by the configuration's mask and
    // blocks 16 and up of a 128 KiB image were written.
    {"CliMaskWithTheLow16BitsSetIsTheUsersMask",
     [] {
         Scenario scenario = Download(Program::Cli, 32 * kBlock, {Device(SimDeviceKind::HidPatch)});
         scenario.program.mask = 0xFFFF;
         scenario.program.noVerify = true;
         return scenario;
     }},
    // A mask that selects no block of the image was reported as done.
    {"CliRefusesAMaskThatSelectsNoBlock",
     [] {
         Scenario scenario = Download(Program::Cli, kBlock, {Device(SimDeviceKind::HidPatch)});
         scenario.program.mask = 0x80000000;
         return scenario;
     }},
    // An upload emptied the existing file before anything was known: when
    // the device cannot be opened, when Ctrl-C stops it, when the device
    // leaves for good in the middle of it.
    {"CliUploadKeepsTheFileWhenNoDeviceCanBeOpened",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         device.noAccess = true;
         Scenario scenario = OverExistingFile(Upload(Program::Cli, {device}));
         scenario.program.naming = Naming::Port;
         return scenario;
     }},
    {"CliUploadKeepsTheFileWhenStopped",
     [] {
         Scenario scenario = OverExistingFile(Upload(Program::Cli, {Device(SimDeviceKind::BootLoader)}));
         scenario.stopAtEvent = 1;
         return scenario;
     }},
    {"ZelFwToolUploadKeepsTheFileWhenTheDeviceIsGone",
     [] {
         return WithFault(OverExistingFile(Upload(Program::ZelFwTool, {Device(SimDeviceKind::HidPatch)})),
                          FaultKind::GoneForGood, 40);
     }},
    // With --progress-fd naming a closed descriptor, the progress lines went
    // into the upload's file, and the upload was reported done.
    {"ZelFwToolIgnoresAProgressDescriptorThatIsNotOpen",
     [] {
         Scenario scenario = Upload(Program::ZelFwTool, {Device(SimDeviceKind::HidPatch)});
         scenario.program.progressToClosedFd = true;
         return scenario;
     }},
    // --device SERIAL matched two devices and the first was updated.
    {"CliRefusesAnAmbiguousSerialNumber",
     [] {
         Scenario scenario = Download(Program::Cli, 2 * kBlock,
                                      {Device(SimDeviceKind::HidPatch, 1), Device(SimDeviceKind::HidPatch, 2)});
         scenario.program.naming = Naming::Serial;
         return scenario;
     }},
    // Skipping compared only the image's bytes of a partial last block: an
    // image shorter than the one on the device was "already up to date"
    // with the old bytes left behind it.
    {"SkippingComparesThePaddedLastBlock",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         device.flash = FlashStart::ImageThenOld;
         return Download(Program::Cli, kBlock + 0x800, {device});
     }},
    // With verification on, the flag was committed and never read back; on
    // a flash whose flag does not take the write the download was reported
    // done with the flag reading FF FF.
    {"CliReadsTheFlagBackAfterItsCommit",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         return Download(Program::Cli, 4 * kBlock, {device});
     }},
    {"ZelFwToolFailsWhenTheCommittedFlagDoesNotReadBack",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         device.flash = FlashStart::Erased;
         device.bootFlagOffset = kDefaultFlagOffset;
         device.protection = Protection::FlagOnly;
         Scenario scenario = Download(Program::ZelFwTool, 4 * kBlock, {device});
         scenario.program.verify = true;
         return scenario;
     }},
    // An image without a valid flag for a device whose firmware starts only
    // over one: the device stayed in DFU mode and zel-fwtool said "download
    // succeeded".
    {"CliFailsWhenTheDeviceStaysInDfuMode",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         device.bootFlagOffset = kDefaultFlagOffset;
         return Download(Program::Cli, 0x3001, {device});
     }},
    // A stop request that came after the device held the image: exit code 0
    // with "download interrupted; the image flag was not committed".
    {"CliStopAfterTheWorkIsDoneIsNoInterruption",
     [] {
         DeviceSetup device = Device(SimDeviceKind::BootLoader);
         device.flash = FlashStart::Image;
         Scenario scenario = Download(Program::Cli, kBlock + 4, {device});
         scenario.program.noVerify = true;
         scenario.stopAtEvent = 5;
         return scenario;
     }},
    // The device left in the middle of a block and came back, in DFU mode,
    // while the tool was looking for it in normal mode after it had given
    // up: it was never asked back.
    {"ADeviceBackDuringTheLastSearchIsAskedBackToNormalMode",
     [] {
         return WithFault(Download(Program::ZelFwTool, kBlock + 1, {Device(SimDeviceKind::HidPatch)}),
                          FaultKind::BackInSameMode, 60, 400000);
     }},
    // Verification read back only the image's bytes of a partial last
    // block: a flash that kept old bytes in its 0xFF padding passed.
    {"VerificationReadsBackThePaddingOfAPartialLastBlock",
     [] {
         DeviceSetup device = Device(SimDeviceKind::HidPatch);
         device.protection = Protection::Range;
         device.protectFrom = 0x1800;
         device.protectTo = 0x1810;
         Scenario scenario = Download(Program::ZelFwTool, kBlock + 1, {device});
         scenario.program.verify = true;
         return scenario;
     }},
    // The device left while its flash was being configured on the way into
    // DFU mode and came back in DFU mode: the switch back looked for it in
    // normal mode only and passed over it.
    {"ADeviceThatLeavesWhileItsFlashIsConfiguredIsAskedBack",
     [] {
         return WithFault(Download(Program::ZelFwTool, kBlock, {Device(SimDeviceKind::HidPatch)}),
                          FaultKind::BackInSameMode, kConfigFlashReport, 5000);
     }},
    // An upload stopped while the device was away (it left in the middle of
    // the transfer and came back in DFU mode a minute later): the device
    // still held its handle, so the switch back went to the old node and its
    // search passed over the device back in DFU mode.
    {"AnUploadStoppedWhileTheDeviceIsAwayAsksItBack",
     [] {
         DeviceSetup device = Device(SimDeviceKind::DfuMode, 1, "");
         device.flash = FlashStart::ImageButBlocks;
         device.differ = 1u << 1;
         Scenario scenario = WithFault(Upload(Program::Cli, {device}), FaultKind::BackInSameMode, 130, 60000);
         scenario.program.bootFamily = 0;
         scenario.image.length = kBlock + 1;
         scenario.program.naming = Naming::Port;
         scenario.stopAtEvent = 1;
         return scenario;
     }},
    // The explorer's own judgment, kept right: the only device zel-fwtool
    // could open left while the devices were listed and another one was
    // busy, so the wait for the busy one is told (exit 7), not a fault.
    {"CliWaitsForTheBusyDeviceWhenTheOtherLeftWhileListed",
     [] {
         DeviceSetup busy = Device(SimDeviceKind::RegisterPatch7126, 2, "SIM-0003");
         busy.busy = true;
         Scenario scenario = WithFault(OverExistingFile(Upload(Program::Cli, {Device(SimDeviceKind::HidPatch), busy})),
                                       FaultKind::GoneForGood, 1);
         scenario.program.force = true;
         return scenario;
     }},
    // And: a device whose new firmware shows another identity but that came
    // back refusing to be opened shows nothing, so nothing is said of it.
    {"ZelFwToolSaysNothingOfTheIdentityOfADeviceItCannotOpen",
     [] {
         DeviceSetup device = Device(SimDeviceKind::BootLoader);
         device.changesIdentity = true;
         return WithFault(Download(Program::ZelFwTool, kBlock, {device}), FaultKind::AccessDenied, 18);
     }},
};

class ExplorerRegression : public testing::TestWithParam<Regression> {};

TEST_P(ExplorerRegression, KeepsEveryPromise) {
    const Scenario scenario = GetParam().make();
    const Verdict verdict = RunScenario(scenario);
    for (const Broken& broken : verdict.broken)
        ADD_FAILURE() << broken.promise << ": " << broken.detail << "\nin the scenario" << Describe(scenario);
}

INSTANTIATE_TEST_SUITE_P(Found, ExplorerRegression, testing::ValuesIn(kRegressions),
                         [](const testing::TestParamInfo<Regression>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::explore
