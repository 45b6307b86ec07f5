/*
 * Runs one scenario in a forked child and returns the child's verdict. The child builds a Bench: a
 * simulated bus with a root hub and an external hub, our devices wrapped in RecordingDevice and
 * foreign devices on the hub ports, and the configuration, flash table, boot files, image and
 * output file written into a temporary folder. It then runs ZelFwTool or zel-fwtool in process
 * against the simulated platform. Each report that reaches a device is recorded, can trigger that
 * device's fault and can trigger the stop request. The child checks the recording against the
 * promises, follows a full dry run with the real download, and writes the verdict as tab-separated
 * lines through a pipe. The parent parses those lines and adds RunEndsNormally when the child did
 * not finish them or ended abnormally.
 */
#include "explore/ScenarioRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "cli/Commands.h"
#include "core/FirmwareTool.h"
#include "core/FlashTable.h"
#include "core/StopSignals.h"
#include "explore/CommandLine.h"
#include "explore/Oracle.h"
#include "platform/Platform.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimPlatform.h"
#include "sim/BootImage.h"
#include "sim/ForeignDevice.h"
#include "sim/ZelSimDevice.h"
#include "tool/TempDir.h"

namespace zel::explore {

namespace {

using sim::NodeId;
using sim::SimDeviceMode;

// The external hub goes on port 1 of a four-port root hub.
constexpr int kRootHubPorts = 4;
constexpr int kHubOnRootPort = 1;
// Controller families 0 to 3: one controller name in the configuration and one boot file each.
constexpr size_t kControllers = 4;
// Only the first 10 bytes of each output report are recorded; a shorter report fills only its own
// length.
constexpr size_t kCommandHead = 10;
// What the other unit of a fault looks like: another product and serial.
constexpr uint16_t kOtherUnitProductId = 0x00F0;
constexpr char kOtherUnitSerial[] = "OTHER-0001";
constexpr uint32_t kOtherUnitSeed = 99;
// The child's texts, in the scenario's folder.
constexpr char kChildOut[] = "child-stdout.txt";
constexpr char kChildErr[] = "child-stderr.txt";
constexpr size_t kErrTail = 2000;

// A flash table of one chip, encrypted with the default password before it is saved as zel.dat.
constexpr char kFlashTableText[] =
    "Chip name, size, sector, page, ID0, ID1, ID2, p7, arglen, readid\n"
    "W25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";

// Lowercase hex with 0x and no padding: 4096 becomes "0x1000".
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// The chip is padded to four hex digits and the family to eight: {0x0180, 0x00010300} gives
// "CHIP_0180_SUBV_00010300".
std::string KeyName(const ChipKey& key) {
    char text[40];
    std::snprintf(text, sizeof(text), "CHIP_%04x_SUBV_%08x", key.chip, key.family);
    return text;
}

// An empty map writes no section header at all; the map's order writes keys sorted by chip, then
// by family.
void AppendSettings(std::string& text, const char* section, const ChipSettings& settings) {
    if (settings.empty()) return;
    text += std::string("[") + section + "]\n";
    for (const auto& [key, value] : settings) text += KeyName(key) + "=" + Hex(value) + "\n";
}

// The configuration: every known-ID entry names a device not on the bus, so
// that our devices are identified by their answers; devices with a register
// loader are known to the patch table, as they must be to be updated.
std::string ConfigText(const Scenario& scenario, const std::vector<DeviceView>& views) {
    std::string patches;
    int count = 1;
    for (size_t i = 0; i < scenario.devices.size(); ++i) {
        const SimDeviceKind kind = scenario.devices[i].kind;
        if (kind != SimDeviceKind::RegisterPatch7120 && kind != SimDeviceKind::RegisterPatch7126) continue;
        const sim::ZelSimDeviceConfig device = sim::MakeDeviceConfig(kind);
        patches += "Info" + std::to_string(count++) + "=" + Hex(device.vendorId) + ", " + Hex(device.productId) + ", " +
                   Hex(device.release) + ", " + Hex(views[i].subVersion) + ", " + Hex(device.chipsetType >> 8) + ", " +
                   Hex(device.chipsetType & 0xFF) + "\n";
    }
    std::string text =
        "[KnownIDs]\nNum=1\nID0=0xF0F0, 0x0F0F, 0x0001\n"
        "[DfuPatchInfos]\nNum=" + std::to_string(count) + "\nInfo0=0xF0F0, 0x0F0F, 0x0001, 0, 0, 0\n" + patches +
        "[ChipsetInfo]\nControllerNum=4\n";
    for (size_t family = 0; family < kControllers; ++family)
        text += "ControllerName" + std::to_string(family) + "=" + ControllerName(static_cast<uint8_t>(family)) + "\n";
    text += "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n";
    AppendSettings(text, "ImageMask", scenario.config.imageMask);
    AppendSettings(text, "BootLoaderMask", scenario.config.bootLoaderMask);
    AppendSettings(text, "SerialNumberAddr", scenario.config.serialNumberAddr);
    AppendSettings(text, "FlagOffset", scenario.config.flagOffset);
    text += std::string("[DFU]\nVerify=") + (scenario.config.verify ? "1" : "0") + "\n";
    return text;
}

// `exists` reflects only whether the open succeeded; a read error ends reading and returns the
// bytes read so far.
std::vector<uint8_t> ReadFile(const std::string& path, bool& exists) {
    std::vector<uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    exists = fd >= 0;
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    close(fd);
    return bytes;
}

// dup returns the lowest free descriptor; closing it at once leaves that number free for the
// program's next open. Returns -1 if dup fails.
int LowestFreeDescriptor() {
    const int fd = dup(STDIN_FILENO);
    if (fd >= 0) close(fd);
    return fd;
}

class Bench;

// One of our devices, recording the commands that reach it and playing
// the fault the scenario gives it.
class RecordingDevice : public sim::ZelSimDevice {
public:
    // The protected range and the starting identity are copied at construction, so the record
    // carries the protection and IdentityChanged has something to compare against after the run.
    RecordingDevice(Bench& bench, sim::SimBus& bus, NodeId hub, int port, const sim::ZelSimDeviceConfig& config,
                    std::string name)
        : ZelSimDevice(bus, hub, port, config), bench_(bench) {
        record_.name = std::move(name);
        record_.port = port;
        record_.protectFrom = config.flash.writeProtectedFrom;
        record_.protectTo = config.flash.writeProtectedTo;
        startProductId_ = config.productId;
        startSerial_ = config.serialNumber;
    }
    // Whether the device shows another identity than it began with.
    bool IdentityChanged() {
        return Config().productId != startProductId_ || Config().serialNumber != startSerial_;
    }

    // `index` is the fault's position in scenario.faults; FaultFired uses it to fill that fault's
    // slot in fired_.
    void Arm(const explore::Fault& fault, size_t index) {
        fault_ = fault;
        faultIndex_ = index;
    }
    DeviceRecord& Record() { return record_; }

    bool SetOutputReport(const uint8_t* report, size_t length) override;
    // An input report counts towards atReport and can fire the fault just like an output report,
    // but it is not recorded as a command.
    bool GetInputReport(uint8_t* report, size_t length) override {
        if (!BeforeReport()) return false;
        return ZelSimDevice::GetInputReport(report, length);
    }

private:
    bool BeforeReport();
    void PlayFault(uint64_t seq);

    Bench& bench_;
    DeviceRecord record_;
    std::optional<explore::Fault> fault_;
    size_t faultIndex_ = 0;
    // Counts input and output reports together from 1, so atReport = 3 fires on the third report
    // of either kind.
    int reports_ = 0;
    uint16_t startProductId_ = 0;
    std::optional<std::wstring> startSerial_;
};

// The world of one run: the bus and its devices, the files, and what the
// run left behind.
class Bench {
public:
    // PlugDevices runs before WriteFiles because ConfigText reads views_, which PlugDevices fills.
    Bench(const Scenario& scenario, std::string dir, std::function<void()> overBudget)
        : scenario_(scenario), dir_(std::move(dir)), overBudget_(std::move(overBudget)), image_(ImageBytes(scenario)) {
        const NodeId root = bus_.AddRootHub(kRootHubPorts);
        hub_ = bus_.PlugHub(root, kHubOnRootPort, kHubPorts);
        PlugDevices();
        WriteFiles();
        platform_.SetPortLocker([this](const std::wstring& port) { return LockPort(port); });
    }
    // The simulated platform stops being current first. Foreign devices are unplugged while
    // foreign_ still owns them, since the bus was given their raw pointers, and our devices are
    // destroyed here while bus_, declared earlier, is still alive.
    ~Bench() {
        platform::SetCurrent(nullptr);
        for (const ForeignSetup& foreign : scenario_.foreign) bus_.Unplug(hub_, foreign.port);
        devices_.clear();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    sim::SimClock& Clock() { return clock_; }
    // One counter, starting at 1, shared by recorded commands and fault firings, so their order
    // can be compared across devices.
    uint64_t NextSeq() { return ++seq_; }
    void FaultFired(size_t index, uint64_t seq) {
        fired_.at(index) = seq;
        facts_.push_back(std::string("fault fired: ") + NameOf(scenario_.faults[index].kind));
    }
    void OnReport() { WatchForStop(); }
    // Runs from a clock callback scheduled by a BackAsAnotherUnit fault. The new unit goes after
    // the scenario's devices in devices_, has no fault armed, and starts with seed 99 bytes in its
    // flash.
    void PlugOtherUnit(int port, SimDeviceKind kind) {
        sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
        config.productId = kOtherUnitProductId;
        config.serialNumber = std::wstring(kOtherUnitSerial, kOtherUnitSerial + sizeof(kOtherUnitSerial) - 1);
        auto device = std::make_unique<RecordingDevice>(*this, bus_, hub_, port, config,
                                                        "another unit on port " + std::to_string(port));
        device->Flash().SetBytes(SeededBytes(kOtherUnitSeed, kContentBytes));
        device->Record().otherUnit = true;
        device->Record().flashBefore = device->Flash().Bytes();
        devices_.push_back(std::move(device));
    }

    Recording Run();
    // Another run on the devices as the last one left them, with the
    // command line of `followUp`; its recording starts afresh.
    Recording RunFollowUp(const Scenario& followUp) {
        arguments_ = &followUp;
        for (auto& device : devices_) {
            device->Record().commands.clear();
            device->Record().flashBefore = device->Flash().Bytes();
        }
        return Run();
    }
    const std::vector<std::string>& Facts() const { return facts_; }

private:
    void PlugDevices();
    void WriteFiles() const;
    int RunProgram(Recording& recording);
    void WatchForStop();
    // The port of a busy device is held by another process; every other
    // port is this process's for the asking.
    platform::PortLockResult LockPort(const std::wstring& port) const {
        // A busy port yields no lock and the holder kLockHolder; any other port gets a fresh lock.
        if (busyPorts_.count(port) != 0) return {nullptr, kLockHolder};
        return {std::make_shared<platform::PortLock>(), 0};
    }

    const Scenario& scenario_;
    // Whose command line runs.
    const Scenario* arguments_ = &scenario_;
    const std::string dir_;
    std::function<void()> overBudget_;
    const std::vector<uint8_t> image_;
    sim::SimClock clock_;
    sim::SimBus bus_{clock_};
    sim::SimPlatform platform_{bus_, &platform::RecordPlatformError};
    NodeId hub_ = 0;
    std::vector<DeviceView> views_;
    std::vector<std::unique_ptr<sim::ForeignDevice>> foreign_;
    std::vector<std::unique_ptr<RecordingDevice>> devices_;  // the scenario's, then other units
    std::set<std::wstring> busyPorts_;
    uint64_t seq_ = 0;
    // For each fault, the sequence number at which it fired; nullopt if it never fired.
    std::vector<std::optional<uint64_t>> fired_;
    std::vector<std::string> facts_;
    // The stop request: progress lines counted as the program writes them.
    int progressFd_ = -1;
    int progressLines_ = 0;
    bool stopRequested_ = false;
    bool stopEndsTheProcess_ = false;
};

// The command is recorded even when the fault cuts this report, so the record shows which report
// triggered it. BeforeReport takes the fault's sequence number first, so the fault's number is one
// below the cut command's.
bool RecordingDevice::SetOutputReport(const uint8_t* report, size_t length) {
    Command command;
    std::copy_n(report, std::min(length, kCommandHead), command.head.begin());
    const bool go = BeforeReport();
    command.seq = bench_.NextSeq();
    command.timeUs = bench_.Clock().NowUs();
    record_.commands.push_back(command);
    if (!go) return false;
    return ZelSimDevice::SetOutputReport(report, length);
}

// False when the report fails: the fault took the device off the bus.
bool RecordingDevice::BeforeReport() {
    bench_.OnReport();
    ++reports_;
    if (!fault_ || reports_ != fault_->atReport) return true;
    PlayFault(bench_.NextSeq());
    return fault_->kind == FaultKind::AccessDenied;
}

// The mode is read before Unplug, so BackInSameMode returns the device in the mode it had when
// cut. GoneForGood schedules nothing. BackAsAnotherUnit leaves this object unplugged and has the
// bench plug a new device on the same port.
void RecordingDevice::PlayFault(uint64_t seq) {
    const explore::Fault fault = *fault_;
    bench_.FaultFired(faultIndex_, seq);
    if (fault.kind == FaultKind::AccessDenied) {
        // Shows at the device's next appearance on the bus, as a node whose
        // access rule has not been applied.
        Config().openError = EACCES;
        record_.accessDenied = true;
        return;
    }
    record_.cutAt = seq;
    const SimDeviceMode mode = Mode();
    Unplug();
    sim::SimClock& clock = bench_.Clock();
    switch (fault.kind) {
        case FaultKind::BackInSameMode: clock.ScheduleInMs(fault.comeBackMs, [this, mode] { Replug(mode); }); break;
        case FaultKind::BackInNormalAnsweringZeros:
            clock.ScheduleInMs(fault.comeBackMs, [this] { Replug(SimDeviceMode::Normal); });
            break;
        case FaultKind::BackAsAnotherUnit:
            clock.ScheduleInMs(fault.comeBackMs, [this, kind = fault.otherKind] { bench_.PlugOtherUnit(Port(), kind); });
            break;
        case FaultKind::GoneForGood:
        case FaultKind::AccessDenied: break;
    }
}

void Bench::PlugDevices() {
    // Maps each device index to the index of its fault; a fault naming a device outside the list
    // is ignored, and a later fault for the same device overwrites an earlier one.
    std::vector<std::optional<size_t>> faultOf(scenario_.devices.size());
    for (size_t i = 0; i < scenario_.faults.size(); ++i) {
        if (scenario_.faults[i].device < faultOf.size()) faultOf[scenario_.faults[i].device] = i;
    }
    fired_.assign(scenario_.faults.size(), std::nullopt);
    for (size_t i = 0; i < scenario_.devices.size(); ++i) {
        const DeviceSetup& setup = scenario_.devices[i];
        sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(setup.kind);
        // An empty serial in the setup means the device has no serial number at all.
        config.serialNumber = setup.serial.empty() ? std::nullopt
                                                  : std::optional(std::wstring(setup.serial.begin(), setup.serial.end()));
        config.subVersion = setup.subVersion;
        config.serialAddressPresent = setup.serialAddress.has_value();
        config.serialAddress = setup.serialAddress.value_or(0);
        config.flash.bootFlagOffset = setup.bootFlagOffset;
        if (setup.protection == Protection::Range) {
            config.flash.writeProtectedFrom = setup.protectFrom;
            config.flash.writeProtectedTo = setup.protectTo;
        } else if (setup.protection == Protection::FlagOnly) {
            // Flag-only protection covers the two bytes at the boot flag offset: with the default
            // 0x3000 the range is 0x3000 to 0x3002.
            const uint32_t flag = setup.bootFlagOffset.value_or(kDefaultFlagOffset);
            config.flash.bootFlagOffset = flag;
            config.flash.writeProtectedFrom = flag;
            config.flash.writeProtectedTo = flag + 2;
        }
        if (setup.noAccess) config.openError = EACCES;
        config.openRefusedForMs = setup.noAccessForMs;
        if (setup.changesIdentity) {
            config.identityAfterUpdate = sim::UnitIdentity{
                config.vendorId, kUpdatedProductId,
                std::wstring(kUpdatedSerial, kUpdatedSerial + sizeof(kUpdatedSerial) - 1)};
        }
        // A device whose fault is BackInNormalAnsweringZeros answers unknown commands with zeros
        // from the start.
        if (faultOf[i] && scenario_.faults[*faultOf[i]].kind == FaultKind::BackInNormalAnsweringZeros)
            config.zeroFillsUnknownCommands = true;
        const std::string name = "device " + std::to_string(i) + " (" + NameOf(setup.kind) + " on port " +
                                 std::to_string(setup.port) + ")";
        auto device = std::make_unique<RecordingDevice>(*this, bus_, hub_, setup.port, config, name);
        device->Flash().SetBytes(FlashBytes(setup, image_));
        device->Record().flashBefore = device->Flash().Bytes();
        if (faultOf[i]) device->Arm(scenario_.faults[*faultOf[i]], *faultOf[i]);
        // views_ grows in step with scenario.devices and is built from the starting flash.
        views_.push_back(ViewOf(setup, device->Record().flashBefore));
        device->Record().busy = setup.busy;
        // The busy device's port path is kept so that LockPort refuses it.
        if (setup.busy) busyPorts_.insert(bus_.PortPathOf(device->Path()));
        devices_.push_back(std::move(device));
    }
    for (const ForeignSetup& setup : scenario_.foreign) {
        foreign_.push_back(std::make_unique<sim::ForeignDevice>());
        bus_.Plug(hub_, setup.port, sim::ForeignShape(setup.kind), foreign_.back().get());
    }
}

// File names are appended to dir_ without a separator. A file that cannot be opened, or a write
// that fails, is skipped without any error.
void Bench::WriteFiles() const {
    auto save = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        const int fd = open((dir_ + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    };
    const std::string config = ConfigText(scenario_, views_);
    save("ZelDfuTool.ini", std::vector<uint8_t>(config.begin(), config.end()));
    std::vector<uint8_t> table(kFlashTableText, kFlashTableText + sizeof(kFlashTableText) - 1);
    // The table is encrypted in place before it is saved.
    tool::CryptFlashTable(table.data(), table.size(), tool::kDefaultFlashTablePassword);
    save("zel.dat", table);
    for (size_t family = 0; family < kControllers; ++family)
        save(BootFileName(static_cast<uint8_t>(family)), sim::MakeBootImage(static_cast<uint8_t>(family)));
    save(kImageFile, image_);
    // An output file is written only for an upload whose scenario says one already exists.
    if (scenario_.program.operation == Operation::Upload && scenario_.program.outputExists)
        save(kOutputFile, OutputFileBytes(scenario_));
}

// progressFd_ reads the child's standard error file from its own offset, so each call counts only
// the newlines written since the last call. With stopAtEvent 5, the request is made on the first
// report after the fifth line appears, and only once.
void Bench::WatchForStop() {
    if (!scenario_.stopAtEvent || stopRequested_ || progressFd_ < 0) return;
    char buffer[4096];
    for (ssize_t n; (n = read(progressFd_, buffer, sizeof(buffer))) > 0;)
        progressLines_ += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    if (progressLines_ < *scenario_.stopAtEvent) return;
    stopRequested_ = true;
    facts_.push_back(std::string("stop requested (") + SignalName(scenario_.stopSignal) + ")");
    // A signal the program left to its default action would end this
    // process as it ends the program's: it is noted, not sent.
    struct sigaction current {};
    // A null new action makes sigaction only read the current disposition. Under SIG_DFL, raising
    // the signal would end this process too, so it is only noted and stopEndsTheProcess is set.
    sigaction(scenario_.stopSignal, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        stopEndsTheProcess_ = true;
        return;
    }
    raise(scenario_.stopSignal);
}

int Bench::RunProgram(Recording& recording) {
    // The lowest free descriptor is taken just before the run, so a --progress-fd naming it refers
    // to a descriptor that is closed.
    RunPlace place{dir_, {}, std::to_string(LowestFreeDescriptor())};
    for (const auto& device : devices_) place.nodes.push_back(platform::ToUtf8(device->Path()));
    const std::vector<std::string> args = Arguments(*arguments_, place);
    std::ostringstream out;
    std::ostringstream err;
    int code = 0;
    if (scenario_.program.program == Program::ZelFwTool) {
        std::vector<std::wstring> wide;
        for (const std::string& arg : args) wide.push_back(platform::FromUtf8Lossless(arg));
        // What the program's start does before its run: the stop signals.
        tool::InstallStopSignals(tool::kExitDownloadFailed);
        code = tool::RunTool(wide, platform::FromUtf8Lossless(dir_), out, err);
    } else {
        std::vector<std::string> line = {kCliName};
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : line) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // zel-fwtool prints to the standard streams; its files are relative
        // to the current folder.
        std::streambuf* coutBuffer = std::cout.rdbuf(out.rdbuf());
        std::streambuf* cerrBuffer = std::cerr.rdbuf(err.rdbuf());
        if (chdir(dir_.c_str()) != 0) return -1;
        code = cli::RunCli(static_cast<int>(line.size()), argv.data());
        std::cout.rdbuf(coutBuffer);
        std::cerr.rdbuf(cerrBuffer);
    }
    recording.out = out.str();
    recording.err = err.str();
    return code;
}

// The output file is read before and after the run so both states can be compared. The simulated
// platform is current only while the program runs. After the run, each device's record is copied
// together with its final flash, mode and identity.
Recording Bench::Run() {
    Recording recording;
    recording.image = image_;
    recording.views = views_;
    bool exists = false;
    std::vector<uint8_t> output = ReadFile(dir_ + kOutputFile, exists);
    if (exists) recording.outputBefore = output;
    progressFd_ = open((dir_ + kChildErr).c_str(), O_RDONLY);
    platform::SetCurrent(&platform_);
    recording.startUs = clock_.NowUs();
    // If the virtual clock passes the budget by more than a millisecond, overBudget_ fires; in the
    // child it writes the verdict and ends the process.
    clock_.ScheduleAtUs(recording.startUs + BudgetUs() + 1000, overBudget_);
    recording.exitCode = RunProgram(recording);
    recording.endUs = clock_.NowUs();
    recording.stopRequested = stopRequested_;
    recording.stopEndsTheProcess = stopEndsTheProcess_;
    platform::SetCurrent(nullptr);
    for (const auto& device : devices_) {
        DeviceRecord record = device->Record();
        record.flashAfter = device->Flash().Bytes();
        record.modeAfter = device->Mode();
        record.identityChanged = device->IdentityChanged();
        recording.devices.push_back(std::move(record));
    }
    for (size_t i = 0; i < foreign_.size(); ++i) {
        // Only foreign devices that received at least one report are listed.
        if (foreign_[i]->ReportsReceived() == 0) continue;
        recording.foreignReached.push_back(std::string(sim::ToString(scenario_.foreign[i].kind)) + " on port " +
                                           std::to_string(scenario_.foreign[i].port) + " (" +
                                           std::to_string(foreign_[i]->ReportsReceived()) + " reports)");
    }
    output = ReadFile(dir_ + kOutputFile, exists);
    if (exists) recording.outputAfter = output;
    if (scenario_.stopAtEvent) {
        const std::vector<uint8_t> stream = ReadFile(dir_ + kChildErr, exists);
        recording.progress = std::string(stream.begin(), stream.end());
    }
    // With --trace, the bus log is kept too, each report tagged with its port path.
    if (scenario_.program.trace) {
        const std::vector<uint8_t> trace = ReadFile(dir_ + kTraceFile, exists);
        if (exists) recording.trace = std::string(trace.begin(), trace.end());
        for (const sim::ReportRecord& record : bus_.Log().Records())
            recording.wire.emplace_back(platform::ToUtf8(bus_.PortPathOf(record.path)), record);
    }
    recording.faultFiredAt = fired_;
    facts_.push_back("exit " + std::to_string(recording.exitCode));
    return recording;
}

// ---- Between the child and the test -----------------------------------

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// A lone trailing backslash is kept as it is, and an unknown escape yields the escaped character,
// so "\x" becomes "x".
std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

// Parsed reports a verdict as complete only once it sees this line, so output cut off by a child
// that died mid-write shows as incomplete.
constexpr char kEndMark[] = "end";

std::string Serialized(const Verdict& verdict) {
    std::string text = "exit\t" + std::to_string(verdict.exitCode) + "\n";
    for (const std::string& fact : verdict.facts) text += "fact\t" + Escaped(fact) + "\n";
    for (const Broken& broken : verdict.broken) text += "broken\t" + broken.promise + "\t" + Escaped(broken.detail) + "\n";
    return text + kEndMark + "\n";
}

// Unknown line kinds are ignored, and the exit code is read with atoi, which gives 0 for a
// non-number. A broken line without a second tab takes its whole rest as the detail.
Verdict Parsed(const std::string& text, bool& complete) {
    Verdict verdict;
    complete = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        const std::string kind = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (kind == "exit") verdict.exitCode = std::atoi(rest.c_str());
        if (kind == "fact") verdict.facts.push_back(Unescaped(rest));
        if (kind == "broken") {
            const size_t second = rest.find('\t');
            verdict.broken.push_back({rest.substr(0, second), Unescaped(rest.substr(second + 1))});
        }
        if (kind == kEndMark) complete = true;
    }
    return verdict;
}

// Retries on EINTR, since stop signals may arrive during the write; any other error or a
// zero-length write ends the loop without reporting it.
void WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads until end of file, which comes only once every write end of the pipe is closed.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Truncates the file and puts it on `fd`; with O_APPEND every write lands at the end. Returns
// `fd`, or -1 if the file cannot be opened.
int RedirectTo(const std::string& path, int fd) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (file < 0) return -1;
    dup2(file, fd);
    close(file);
    return fd;
}

// Never returns: _exit skips atexit handlers and the flushing of buffers inherited from the
// parent. XDG_STATE_HOME points the programs' kept state at the scenario's folder, so state never
// passes from one scenario to the next.
[[noreturn]] void RunChild(const Scenario& scenario, const std::string& dir, int verdictFd) {
    RedirectTo(dir + kChildOut, STDOUT_FILENO);
    RedirectTo(dir + kChildErr, STDERR_FILENO);
    // What the programs keep between runs (records, backups, history) stays
    // in the scenario's folder.
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    Verdict verdict;
    // Runs from a clock callback in the middle of the run: it writes a verdict holding only the
    // budget break, with exit code 0 and no facts, and ends the child with status 0, so the parent
    // still sees a complete verdict.
    Bench bench(scenario, dir, [&verdict, verdictFd] {
        verdict.broken.push_back({"EndsWithinBudget", "still running after " + std::to_string(BudgetUs() / 1000) +
                                                          " ms on the virtual clock"});
        WriteAll(verdictFd, Serialized(verdict));
        _exit(0);
    });
    const Recording recording = bench.Run();
    verdict.exitCode = recording.exitCode;
    verdict.facts = bench.Facts();
    verdict.broken = CheckPromises(scenario, recording);
    // A dry run is followed by the download it foresaw.
    if (scenario.program.dryRun == DryRunMode::Full && !scenario.stopAtEvent && recording.exitCode == 0) {
        Scenario download = scenario;
        download.program.dryRun = DryRunMode::Off;
        const Recording real = bench.RunFollowUp(download);
        for (Broken& broken : CheckDryRunForesight(scenario, recording, real)) verdict.broken.push_back(broken);
        verdict.facts = bench.Facts();
        verdict.facts.push_back("dry run followed by the download");
    }
    // With ZEL_EXPLORE_TRACE set and non-empty, the last broken promise also carries the run's
    // exit code, output streams and commands.
    const char* trace = std::getenv("ZEL_EXPLORE_TRACE");
    if (!verdict.broken.empty() && trace != nullptr && *trace != '\0') {
        verdict.broken.back().detail += "\nexit code " + std::to_string(recording.exitCode) + "\nstandard output:\n" +
                                        recording.out + "standard error:\n" + recording.err + "commands:\n" +
                                        Trace(recording);
    }
    WriteAll(verdictFd, Serialized(verdict));
    _exit(0);
}

std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

}  // namespace

// Each scenario gets a fresh temporary folder. A pipe failure gives a verdict holding only a
// RunEndsNormally break.
Verdict RunScenario(const Scenario& scenario) {
    test::TempDir dir;
    int fds[2];
    if (pipe(fds) != 0) return {0, {{"RunEndsNormally", "no pipe to the child"}}, {}};
    // Buffered output is flushed before fork so it is not written again by both child and parent.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunChild(scenario, dir.Path(), fds[1]);
    }
    // The parent closes its write end so that ReadAll sees end of file once the child exits;
    // otherwise it would block forever.
    close(fds[1]);
    const std::string text = pid > 0 ? ReadAll(fds[0]) : std::string();
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    bool complete = false;
    Verdict verdict = Parsed(text, complete);
    // A missing end line, a signal or a non-zero exit status adds RunEndsNormally with the last
    // 2000 bytes of the child's standard error: for 5000 bytes, bytes 3000 to 4999. If fork
    // failed, the text is empty and the status stays 0, which is reported as "exit status 0".
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bool exists = false;
        const std::vector<uint8_t> err = ReadFile(dir.Path() + kChildErr, exists);
        const std::string tail(err.end() - static_cast<std::ptrdiff_t>(std::min(err.size(), kErrTail)), err.end());
        verdict.broken.push_back({"RunEndsNormally", "the run ended its process (" + HowItEnded(status) +
                                                         "); its standard error ends with:\n" + tail});
    }
    return verdict;
}

}  // namespace zel::explore
