#include "cli/Commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/DeviceSelection.h"
#include "cli/DoctorCommand.h"
#include "cli/JsonErrorStream.h"
#include "cli/HistoryCommand.h"
#include "cli/TerminalProgress.h"
#include "core/Explain.h"
#include "core/FirmwareTool.h"
#include "core/FirmwareTransfer.h"
#include "core/History.h"
#include "core/PlantedFault.h"
#include "core/ProgressStream.h"
#include "core/ReportTrace.h"
#include "core/StopSignals.h"
#include "core/TransferResult.h"
#include "core/UdevRule.h"
#include "core/UploadFile.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::cli {

namespace {

using Json = nlohmann::ordered_json;
using tool::Hex;
using tool::kDfuMode;
using tool::Printable;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kMaskBits = 32;

// A device that another process is using is waited for this long (on the
// platform clock), looked at again at these steps.
constexpr uint64_t kBusyWaitMs = 5000;
constexpr uint32_t kBusyStepMs = 250;

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }
std::wstring Wide(const std::string& text) { return platform::FromUtf8Lossless(text); }

std::string ModeName(const CZelUsbDevice& device) { return device.GetCurrentMode() == kDfuMode ? "dfu" : "normal"; }

Json DeviceObject(CZelUsbDevice& device) {
    const unsigned short support = device.GetDfuSupportWord();
    return {{"port", Utf8(device.GetPortPath())},
            {"hidraw", Utf8(device.GetDevicePath())},
            {"vendor_id", Hex(device.GetVendorID(), 4)},
            {"product_id", Hex(device.GetProductID(), 4)},
            {"release", Hex(device.GetVersion(), 4)},
            {"mode", ModeName(device)},
            {"sub_version", Hex(device.GetSubVersion(), 8)},
            {"chipset_type", Hex(device.GetChipsetType(), 4)},
            {"dfu_support", Hex(support, 4)},
            {"updatable", device.IsHidDfuSupported()},
            {"serial", Utf8(device.GetSerialNumber())},
            {"product", Utf8(device.GetProductString())}};
}

std::string Dump(const Json& json) { return json.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Columns padded to their widest cell.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        for (size_t i = 0; i + 1 < row.size(); ++i) out << row[i] << std::string(widths[i] - row[i].size() + 2, ' ');
        out << (row.empty() ? "" : row.back()) << "\n";
    }
}

namespace {

// The device of a command that works on one. A device that another process
// is using is waited for a few seconds, then refused with kBusy.
Selection SelectWaitingWhileBusy(CSession& session, const CliOptions& options, bool updatableOnly,
                                 std::ostream& err, CZelUsbDeviceList** listed = nullptr) {
    platform::Clock& clock = platform::Current().GetClock();
    const uint64_t end = clock.NowMs() + kBusyWaitMs;
    for (bool told = false;; told = true) {
        CZelUsbDeviceList* list = session.Enumerate(options.device);
        if (listed != nullptr) *listed = list;
        Selection selection = SelectDevice(list, options.device, updatableOnly, err, zel::GetBusyDevices(),
                                           options.command == Command::Download);
        if (selection.code != kBusy) return selection;
        if (clock.NowMs() >= end) {
            err << "zel-fwtool: " << BusyText(*selection.busy) << "; try again once it has finished\n";
            return selection;
        }
        if (!told) err << "zel-fwtool: " << BusyText(*selection.busy) << "; waiting for it\n";
        // Nothing stays open while this process waits.
        ReleaseZelUsbDevices();
        if (tool::StopRequested()) return {nullptr, kInterrupted};
        clock.SleepMs(kBusyStepMs);
    }
}

// The file of an upload is checked before anything touches a device: an
// existing file is replaced only with --force, and the new one must be
// possible to make.
int CheckUploadTarget(const CliOptions& options, std::ostream& err) {
    const tool::UploadTarget target = tool::KindOfUploadTarget(options.file);
    if (target == tool::UploadTarget::RegularFile && !options.force) {
        err << "zel-fwtool: " << options.file << " exists; give --force to replace it (it is replaced only once "
            << "the whole upload has succeeded)\n";
        return kFileError;
    }
    // A FIFO is not opened before the upload: opening it waits for its reader.
    if (target == tool::UploadTarget::Direct) return kOk;
    tool::CUploadFile trial;
    if (!trial.Open(options.file)) {
        err << "zel-fwtool: cannot write " << options.file << ": " << std::strerror(errno) << "\n";
        return kFileError;
    }
    return kOk;
}

// The boot file: the one named with --boot (relative to the current folder),
// else the one the configuration names for the device's controller, which
// must exist.
bool ResolveBootFile(CSession& session, CZelUsbDevice* device, const CliOptions& options, std::wstring& bootPath,
                     std::ostream& err) {
    if (!options.bootFile.empty()) {
        bootPath = Wide(options.bootFile);
        return true;
    }
    if (!tool::ChooseBootFile(device, session.Config(), bootPath)) {
        err << "zel-fwtool: the configuration names no controller for chipset type 0x"
            << Hex(session.Config().ResolveChipsetType(device), 4) << " of " << tool::DeviceName(*device)
            << " ([ChipsetInfo] ControllerNameN); name a boot file with --boot\n";
        return false;
    }
    if (tool::FileExists(bootPath)) return true;
    err << "zel-fwtool: boot file " << Utf8(bootPath) << " not found: copy the boot file of controller '"
        << Utf8(session.Config().m_pControllerNames->names[session.Config().ResolveChipsetType(device) >> 8])
        << "' there, or name one with --boot\n";
    return false;
}

// Checks the image before anything touches a device.
int CheckImage(const CliOptions& options, std::ostream& err) {
    std::error_code error;
    const uintmax_t length = std::filesystem::file_size(options.file, error);
    if (error || !tool::FileExists(Wide(options.file))) {
        err << "zel-fwtool: cannot read image " << options.file << ": "
            << (error ? error.message() : std::strerror(errno)) << "\n";
        return kFileError;
    }
    if (length == 0) {
        err << "zel-fwtool: image " << options.file << " is empty\n";
        return kFileError;
    }
    if (length > tool::kMaskedImageBytes && !options.truncate) {
        err << "zel-fwtool: image " << options.file << " is " << length << " bytes long, but only the first "
            << tool::kMaskedImageBytes << " bytes (32 blocks of 4 KiB) can be written; "
            << "use --truncate to write them anyway\n";
        return kFileError;
    }
    return kOk;
}

// "blocks 1-31", "block 0", "blocks 0-3, 5", "no block".
std::string BlockList(uint32_t mask) {
    std::vector<std::string> runs;
    int count = 0;
    for (uint32_t first = 0; first < kMaskBits;) {
        if (((mask >> first) & 1) == 0) {
            ++first;
            continue;
        }
        uint32_t last = first;
        while (last + 1 < kMaskBits && ((mask >> (last + 1)) & 1) != 0) ++last;
        runs.push_back(first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last));
        count += static_cast<int>(last - first + 1);
        first = last + 1;
    }
    if (runs.empty()) return "no block";
    std::string text = count == 1 ? "block " : "blocks ";
    for (size_t i = 0; i < runs.size(); ++i) text += (i == 0 ? "" : ", ") + runs[i];
    return text;
}

// The blocks an image of `length` bytes has, as far as a mask reaches.
uint32_t ImageBlocks(uint64_t length) {
    const uint64_t blocks = (length + kBlockSize - 1) / kBlockSize;
    return blocks >= kMaskBits ? 0xFFFFFFFF : (1u << blocks) - 1;
}

// A device found in DFU mode tells neither its chip nor its serial-number
// address, so the configuration cannot say which blocks to leave alone: it
// is written only with a mask that the user gives, or that the record of
// the interrupted update holds.
int CheckDfuModeDevice(CSession& session, CZelUsbDevice* device, const CliOptions& options, std::ostream& err) {
    if (device->GetCurrentMode() != kDfuMode || options.mask) return kOk;
    if (tool::MasksForDfuModeDevice(device, session.Config()).recorded) return kOk;
    err << "zel-fwtool: " << tool::DeviceName(*device)
        << " is already in DFU mode, where it tells neither its chip nor where its boot loader and serial number "
           "lie, so the configuration cannot say which blocks to leave alone; writing them could leave the device "
           "unable to start. Give the blocks to write with --mask (hex, bit n = the 4 KiB block at n x 4 KiB): the "
           "mask the configuration gives this device in normal mode, without its boot loader's and serial "
           "number's blocks\n";
    return kUsage;
}

// A flag offset that cannot be one drops the flag: said, not refused.
void WarnAboutFlagOffset(const CliOptions& options, std::ostream& err) {
    if (!options.flagOffset || *options.flagOffset == tool::kConfiguredFlagOffset) return;
    const uint32_t offset = *options.flagOffset;
    const uint64_t length = tool::FileLength(Wide(options.file));
    std::string why;
    if (offset % kBlockSize != 0) {
        why = "is not a multiple of 4096";
    } else if (length <= uint64_t{offset} + 2) {
        why = "lies beyond the image (" + std::to_string(length) + " bytes)";
    } else {
        return;
    }
    err << "zel-fwtool: --flag-offset 0x" << Hex(offset, 0) << " " << why
        << ": the image will be written without its flag, which is otherwise invalidated first and committed "
           "last, so a download cut off in the middle can leave a mix of old and new blocks that the device "
           "takes for a whole image\n";
}

// A download that ended before the device was touched, for a reason that is
// the user's or the file's: its exit code; kOk for any other end.
int Refusal(const tool::DownloadOutcome& outcome) {
    if (outcome.imageUnreadable) return kFileError;
    if (outcome.nothingSelected) return kUsage;
    return kOk;
}

// Why a download failed, or what it found beyond its outcome.
void ExplainDownload(const tool::DownloadOutcome& outcome, CZelUsbDevice& device, const CliOptions& options,
                     std::ostream& err) {
    if (outcome.imageUnreadable) err << "zel-fwtool: cannot read image " << Printable(options.file) << "\n";
    if (outcome.nothingSelected) {
        err << "zel-fwtool: the block mask 0x" << Hex(outcome.blockMask, 8) << " selects "
            << BlockList(outcome.blockMask) << ", but the image " << Printable(options.file) << " is "
            << outcome.imageLength << " bytes long (" << BlockList(ImageBlocks(outcome.imageLength))
            << "): nothing of it would be written. Give a --mask that selects blocks of the image\n";
    }
    if (outcome.otherDevice) {
        err << "zel-fwtool: another device is on port " << Printable(device.GetPortPath()) << ": it shows "
            << tool::DescribeIdentity(*outcome.otherDevice) << ", but the device being updated showed "
            << tool::DescribeIdentity(outcome.identityAtStart) << "; it was not written\n";
    }
    const std::string offset = "0x" + Hex(outcome.flagOffset, 0);
    if (outcome.flagDidNotTake) {
        err << "zel-fwtool: the image flag at " << offset << " did not take: read back after it was written, it "
            << "is not valid (is the flash write-protected there?)\n";
    }
    if (outcome.stayedInDfuMode) {
        err << "zel-fwtool: the image was written, but the device stayed in DFU mode: its boot loader did not start "
            << "it. That usually means the image has no valid flag for this device ("
            << (outcome.flagged ? "the image holds 0xAA 0xAA at " + offset + ", which may not be where this device "
                                  "looks: check that the image and the flag offset are made for it)"
                                : "0xAA 0xAA at " + offset + ", the flag offset used); check that the image is "
                                  "made for this device")
            << "\n";
    }
    if (outcome.notBack) err << "zel-fwtool: the image was written, but the device did not come back on its port\n";
    if (outcome.identityAtEnd) {
        err << "zel-fwtool: back in normal mode the device shows " << tool::DescribeIdentity(*outcome.identityAtEnd)
            << "; it showed " << tool::DescribeIdentity(outcome.identityAtStart)
            << " before the update (the new firmware changed its identity)\n";
    }
}

// Whether this run's progress stream has told its end.
bool g_endTold = false;

void TellEnd(tool::CToolObserver& observer, int code, const std::string& message,
             const tool::FailureCause& cause = {}) {
    tool::ToolEvent end = tool::EndEvent(code, message);
    end.cause = cause;
    observer.OnEvent(end);
    g_endTold = true;
}

std::string OutcomeText(bool upload, bool ok, bool stopped, const tool::DownloadOutcome& outcome, int refusal) {
    if (refusal == kUsage) return "nothing to write";
    if (refusal == kFileError) return "cannot read the image";
    if (stopped) return upload ? "upload interrupted" : "download interrupted";
    if (upload) return ok ? "upload succeeded" : "upload failed";
    if (ok) return outcome.upToDate ? "already up to date" : "download succeeded";
    if (outcome.otherDevice) return "download failed: another device is on the port";
    if (outcome.stayedInDfuMode) return "download failed: the device stayed in DFU mode";
    if (outcome.notBack) return "download failed: the device did not come back";
    return "download failed";
}

}  // namespace

int RunList(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    CZelUsbDeviceList* list = session.Enumerate();
    std::vector<CZelUsbDevice*> devices;
    for (int i = 0; i < list->GetCount(); ++i) devices.push_back(list->GetAt(i));
    // Devices that another process is using were not opened: their port
    // and node are all that is known.
    const std::vector<zel::BusyDevice> busy = zel::GetBusyDevices();
    if (options.json) {
        Json array = Json::array();
        for (CZelUsbDevice* device : devices) array.push_back(DeviceObject(*device));
        for (const zel::BusyDevice& held : busy)
            array.push_back({{"port", Utf8(held.portPath)}, {"hidraw", Utf8(held.path)}, {"mode", "busy"},
                             {"pid", held.holder}});
        out << Dump(array) << "\n";
    } else if (!devices.empty() || !busy.empty()) {
        std::vector<std::vector<std::string>> rows{
            {"PORT", "HIDRAW", "ID", "RELEASE", "MODE", "SUB-VERSION", "CHIPSET", "DFU", "SERIAL"}};
        for (CZelUsbDevice* device : devices) {
            rows.push_back({Utf8(device->GetPortPath()), Utf8(device->GetDevicePath()),
                            Hex(device->GetVendorID(), 4) + ":" + Hex(device->GetProductID(), 4),
                            Hex(device->GetVersion(), 4), ModeName(*device), Hex(device->GetSubVersion(), 8),
                            Hex(device->GetChipsetType(), 4),
                            Hex(device->GetDfuSupportWord(), 4) + (device->IsHidDfuSupported() ? " yes" : " no"),
                            Printable(device->GetSerialNumber())});
        }
        for (const zel::BusyDevice& held : busy) {
            rows.push_back({Utf8(held.portPath), Utf8(held.path), "", "",
                            held.holder > 0 ? "busy (process " + std::to_string(held.holder) + ")" : "busy"});
        }
        PrintTable(out, rows);
    }
    if (devices.empty() && busy.empty()) {
        err << "zel-fwtool: no device found\n";
        for (const std::string& line : tool::ExplainNoDevice(list)) err << "zel-fwtool: " << line << "\n";
    }
    return kOk;
}

int RunInfo(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    Selection selection = SelectWaitingWhileBusy(session, options, false, err);
    if (selection.device == nullptr) return selection.code;
    CZelUsbDevice& device = *selection.device;
    tool::CDfuToolConfig& config = session.Config();
    Json info = DeviceObject(device);
    const uint16_t chipsetType = config.ResolveChipsetType(&device);
    std::wstring bootPath;
    info["boot_file"] = tool::ChooseBootFile(&device, config, bootPath) ? Utf8(bootPath) : "";
    // Asking for the serial-number address and the flash chip sends commands
    // the device answers in its current mode only; info never switches it.
    if (device.GetCurrentMode() == kDfuMode) {
        const int chip = device.IdentifyFlashChip();
        info["flash_chip"] = chip >= 0 ? std::string(g_pFlashInfo[chip].Name) : "unknown";
        info["serial_number_address"] = nullptr;
    } else {
        info["flash_chip"] = nullptr;
        // 0: the device keeps no serial number in its flash.
        const uint32_t address = config.ResolveSerialNumberAddr(&device);
        info["serial_number_address"] = address == 0 ? Json(nullptr) : Json("0x" + Hex(address, 4));
    }
    if (options.json) {
        out << Dump(info) << "\n";
        return kOk;
    }
    const bool dfu = device.GetCurrentMode() == kDfuMode;
    const unsigned short support = device.GetDfuSupportWord();
    std::vector<std::vector<std::string>> rows{
        {"port:", Utf8(device.GetPortPath())},
        {"hidraw:", Utf8(device.GetDevicePath())},
        {"product:", Printable(device.GetProductString())},
        {"serial number:", Printable(device.GetSerialNumber())},
        {"vendor:product:", Hex(device.GetVendorID(), 4) + ":" + Hex(device.GetProductID(), 4)},
        {"release:", Hex(device.GetVersion(), 4)},
        {"mode:", dfu ? "DFU" : "normal"},
        {"sub-version:", Hex(device.GetSubVersion(), 8)},
        {"chipset type:", Hex(chipsetType, 4)},
        {"DFU support:", "0x" + Hex(support, 4) + (device.IsHidDfuSupported() ? " (update over HID" : " (no update over HID") +
                             ((support & 0x0200) != 0 ? ", boot loader)" : ")")},
        {"boot file:", info["boot_file"].get<std::string>().empty() ? "none configured" : info["boot_file"].get<std::string>()},
        {"serial-number address:", dfu ? "asked in normal mode only"
                                   : info["serial_number_address"].is_null() ? "none"
                                                                             : info["serial_number_address"].get<std::string>()},
        {"flash chip:", dfu ? info["flash_chip"].get<std::string>() : "identified in DFU mode only (the update switches the device)"},
    };
    PrintTable(out, rows);
    return kOk;
}

namespace {

// What a command says on standard error while it ends, kept as well for the
// hint of its JSON result.
class Said {
public:
    explicit Said(std::ostream& err) : err_(err) {}
    std::ostream& Stream() { return text_; }
    // Passes what was said on, and adds it to the hint (without the
    // program's prefix).
    void PassOn(std::string& hint) {
        const std::string text = text_.str();
        err_ << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(kPrefix, 0) == 0) line.erase(0, sizeof(kPrefix) - 1);
            hint += (hint.empty() ? "" : "\n") + line;
        }
        text_.str("");
    }

private:
    static constexpr char kPrefix[] = "zel-fwtool: ";
    std::ostream& err_;
    std::ostringstream text_;
};

// Whether this run printed its JSON result; whether its devices are
// simulated (for the result of a run that ended before a session).
bool g_resultPrinted = false;
bool g_simulated = false;


}  // namespace

void PrintResult(std::ostream& out, const tool::CTransferResult& result, int code) {
    out << result.Text(code) << std::flush;
    g_resultPrinted = true;
}

namespace {

const char* CommandName(Command command) { return command == Command::Upload ? "upload" : "download"; }

tool::DryRun DryRunOf(const CliOptions& options) {
    if (!options.dryRun) return tool::DryRun::Off;
    return options.dryRunNoSwitch ? tool::DryRun::NoSwitch : tool::DryRun::Full;
}

tool::DeviceOutcome EndOf(bool upload, const CliOptions& options, int code, const tool::DownloadOutcome& outcome) {
    using tool::DeviceOutcome;
    if (code == kInterrupted) return DeviceOutcome::Interrupted;
    if (code == kUsage || code == kFileError) return DeviceOutcome::Refused;
    if (code != kOk) return DeviceOutcome::Failed;
    if (upload) return DeviceOutcome::Uploaded;
    if (outcome.upToDate) return DeviceOutcome::UpToDate;
    if (options.dryRunNoSwitch) return DeviceOutcome::NotCompared;
    return options.dryRun ? DeviceOutcome::WouldWrite : DeviceOutcome::Written;
}

std::string DryRunText(const CliOptions& options, const tool::DownloadOutcome& outcome) {
    if (outcome.upToDate) return "dry run: already up to date, nothing would be written";
    if (options.dryRunNoSwitch)
        return "dry run without a switch: the mask selects " + BlockList(outcome.blockMask & ImageBlocks(outcome.imageLength)) +
               " of the image; which of them differ is known only in DFU mode";
    return "dry run: would write " + BlockList(outcome.writtenMask) + ", nothing was written";
}

// What to do after a download that failed for no reason the platform or the
// outcome tells.
std::string RetryHint(const tool::DownloadOutcome& outcome) {
    return std::string("the device did not take the image; it was asked back into normal mode") +
           (outcome.flagged ? " and the image flag was not committed, so a partly written image is not taken for a "
                              "whole one"
                            : "") +
           ". Run the download again; if it keeps failing, check the cable and hub (zel-fwtool doctor)";
}

uint32_t SelectedCount(const tool::DownloadOutcome& outcome) {
    return static_cast<uint32_t>(__builtin_popcount(outcome.blockMask & ImageBlocks(outcome.imageLength)));
}

// Every download that got as far as a device goes into the history; dry
// runs and uploads change nothing and do not.
void Record(const CliOptions& options, const tool::CTransferResult& result, const tool::DeviceResult& entry,
            std::ostream& err) {
    if (options.command != Command::Download || options.dryRun) return;
    const std::string error = tool::RecordInHistory("download", "zel-fwtool",
                                                    result.ToJson(entry.exitCode)["simulated"], options.file, entry);
    if (!error.empty()) err << "zel-fwtool: the update was not added to the history: " << error << "\n";
}

}  // namespace

int RunTransfer(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    const bool upload = options.command == Command::Upload;
    tool::CTransferResult result(CommandName(options.command), session.Simulated());
    if (!upload) {
        result.SetDryRun(DryRunOf(options));
        result.SetImage(options.file, tool::IdentifyImageFile(Wide(options.file)));
    }
    // Before a device is chosen there is no device to report.
    auto endWithoutDevice = [&](int code) {
        if (options.json) PrintResult(out, result, code);
        return code;
    };
    if (upload) {
        if (int code = CheckUploadTarget(options, err); code != kOk) return endWithoutDevice(code);
    }
    CZelUsbDeviceList* list = nullptr;
    Selection selection = SelectWaitingWhileBusy(session, options, true, err, &list);
    if (selection.device == nullptr) return endWithoutDevice(selection.code);
    CZelUsbDevice* device = selection.device;
    // The other devices are closed: other processes may update them meanwhile.
    tool::ReleaseOtherDevices(list, device);
    tool::DeviceResult entry = tool::DescribeDevice(*device);
    entry.dryRun = options.dryRun;
    Said said(err);
    auto endBeforeTransfer = [&](int code) {
        entry.exitCode = code;
        entry.outcome = tool::DeviceOutcome::Refused;
        said.PassOn(entry.message);
        Record(options, result, entry, err);
        if (options.json) {
            result.Add(entry);
            PrintResult(out, result, code);
        }
        return code;
    };
    if (!upload) {
        if (int code = CheckDfuModeDevice(session, device, options, said.Stream()); code != kOk)
            return endBeforeTransfer(code);
        WarnAboutFlagOffset(options, err);
    }
    std::wstring bootPath;
    if (!ResolveBootFile(session, device, options, bootPath, said.Stream())) return endBeforeTransfer(kFileError);

    std::optional<CTerminalProgress> terminal;
    std::optional<tool::CProgressStream> stream;
    tool::CToolObserver* shown = nullptr;
    if (options.progress == ProgressMode::Json) {
        shown = &stream.emplace(STDERR_FILENO, session.Simulated());
    } else if (!options.quiet && isatty(STDERR_FILENO)) {
        shown = &terminal.emplace(err);
    }
    tool::CStopOnSignal observer(shown);
    bool ok = false;
    bool stopped = false;
    bool lateStop = false;
    tool::DownloadOutcome outcome;
    {
        tool::CProcedureProgress progress(observer);
        zel::ClearLastPlatformError();
        if (upload) {
            ok = tool::UploadFirmware(device, session.Config(), bootPath, Wide(options.file), &outcome.cause);
        } else {
            tool::DownloadOptions download;
            download.verify = options.verify;
            download.skipUnchanged = options.skipUnchanged;
            download.maskAsGiven = options.mask.has_value();
            download.refuseEmptySelection = true;
            download.requireNormalMode = true;
            download.dryRun = DryRunOf(options);
            ok = tool::DownloadFirmware(device, session.Config(), bootPath, Wide(options.file),
                                        options.flagOffset.value_or(tool::kConfiguredFlagOffset),
                                        options.mask.value_or(tool::kComputeBlockMask), download, &outcome);
        }
        // A stop asked for once the work was done changes nothing: the device
        // holds the image and runs it (or the file holds the upload), so the
        // run is a success, said as such, with exit code 0 and the same end on
        // the progress stream.
        const bool stopAsked = progress.Stopped() && tool::StopRequested();
        stopped = stopAsked && (!ok || tool::Planted(tool::Plant::LateStopIsInterruption));
        lateStop = stopAsked && ok && !stopped;
    }
    // Whatever is printed next starts on a line of its own.
    if (terminal) terminal->EndLine();
    const bool flashSaved = session.SaveSimulatedFlash(err);
    const bool unsaved = ok && !flashSaved;
    if (unsaved) ok = false;
    const int refusal = upload ? kOk : Refusal(outcome);
    const int code = ok ? kOk : refusal != kOk ? refusal : stopped ? kInterrupted : kUpdateFailed;
    std::string text = unsaved ? std::string(upload ? "upload" : "download") +
                                     " failed: the simulated flash could not be saved"
                               : OutcomeText(upload, ok, stopped, outcome, refusal);
    if (ok && options.dryRun) text = DryRunText(options, outcome);
    std::string reason;
    if (!ok && !stopped && refusal == kOk) {
        // What the device answered, for the last try; then what the operating
        // system's error means for the user.
        const std::string cause = outcome.HasReason() ? std::string() : tool::DescribeCause(outcome.cause);
        reason = outcome.HasReason() ? std::string() : tool::ExplainPlatformError(zel::GetLastPlatformError());
        if (reason.empty() && !outcome.HasReason() && !upload) reason = RetryHint(outcome);
        err << "zel-fwtool: " << text << (cause.empty() ? "" : " " + cause)
            << (reason.empty() ? "" : (cause.empty() ? ": " : "; ") + reason) << "\n";
    }
    if (!upload) ExplainDownload(outcome, *device, options, said.Stream());
    if (stopped)
        said.Stream() << "zel-fwtool: " << text
                      << (upload ? "; the file was left as it was" : "; the image flag was not committed")
                      << " and the device was asked back into normal mode"
                      << (upload ? "" : std::string("; ") + tool::kHowToFinishAfterStop) << "\n";
    if (lateStop && ok)
        said.Stream() << "zel-fwtool: the stop request came after the " << (upload ? "upload" : "download")
                      << " had finished; nothing was left undone\n";
    entry.hint = reason;
    said.PassOn(entry.hint);
    if (ok && !options.json) out << tool::DeviceName(*device) << ": " << text << "\n";
    // The end event and the result carry the cause as standard error tells it.
    const bool causeTold = !ok && !stopped && refusal == kOk && !outcome.HasReason();
    if (shown != nullptr) TellEnd(*shown, code, text, causeTold ? outcome.cause : tool::FailureCause{});
    if (causeTold) entry.cause = tool::CauseObject(outcome.cause);
    if (!upload && refusal == kOk) tool::AddDownloadCounts(entry, outcome, SelectedCount(outcome));
    tool::AddStateAfter(entry, *device, upload ? nullptr : &outcome);
    entry.outcome = EndOf(upload, options, code, outcome);
    entry.exitCode = code;
    entry.message = text;
    Record(options, result, entry, err);
    if (options.json) {
        result.Add(entry);
        PrintResult(out, result, code);
    }
    return code;
}

int RunCli(int argc, char** argv) {
    ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    if (!parsed.options && parsed.jsonResultOf) {
        PrintResult(std::cout, tool::CTransferResult(CommandName(*parsed.jsonResultOf), false), parsed.code);
    }
    if (!parsed.options) return parsed.code;
    const CliOptions& options = *parsed.options;
    const bool transfer = options.command == Command::Download || options.command == Command::Upload;
    const bool stream = transfer && options.progress == ProgressMode::Json;
    std::optional<CJsonMessages> messages;
    if (stream) messages.emplace(std::cerr);
    const int code = RunCommand(options);
    // A program reading the stream learns the end of a run that stopped
    // before the transfer too (the reason is in the messages before it).
    if (stream && !options.all && !g_endTold) {
        tool::CProgressStream stream(STDERR_FILENO);
        TellEnd(stream, code, "stopped before the transfer");
    }
    // A script reading the result gets one also when the run ended before
    // it had a device (the reason is on standard error).
    if (transfer && options.json && !g_resultPrinted) {
        tool::CTransferResult result(CommandName(options.command), g_simulated);
        if (options.command == Command::Download) result.SetDryRun(DryRunOf(options));
        PrintResult(std::cout, result, code);
    }
    return code;
}

// The udev rules for the configuration this program would use, made by the
// generator the package's rule file is made with.
int RunUdevRules(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const std::string dir = FindConfigDir(options.configDir, platform::ToUtf8(platform::ProgramDirectory()));
    if (dir.empty()) {
        err << "zel-fwtool: the configuration folder " << options.configDir << " given with --config does not exist\n";
        return kConfigError;
    }
    const std::wstring wideDir = Wide(dir);
    tool::CDfuToolConfig config;
    if (!config.Load(wideDir, tool::ReadConfigurationFile(wideDir))) {
        err << "zel-fwtool: the configuration in " << dir << " cannot be loaded"
            << (config.LoadProblem().empty() ? "" : ": " + config.LoadProblem()) << "\n";
        return kConfigError;
    }
    out << tool::UdevRulesText(config);
    return kOk;
}

namespace {

// Whether two names given on the command line name one file, whether it
// exists yet or not.
bool NamesOneFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code errorA, errorB;
    const std::filesystem::path pathA = std::filesystem::weakly_canonical(std::filesystem::absolute(a, errorA), errorA);
    const std::filesystem::path pathB = std::filesystem::weakly_canonical(std::filesystem::absolute(b, errorB), errorB);
    return !errorA && !errorB && pathA == pathB;
}

}  // namespace

int RunCommand(const CliOptions& options) {
    // The trace is opened first, so that a run asked to trace always leaves
    // one, and before the first report: devices are identified with reports.
    std::unique_ptr<tool::CReportTrace> trace;
    if (!options.traceFile.empty()) {
        std::string why;
        // Opened first, a trace named like the run's image, output or boot
        // file would create the file that the run then reads or refuses.
        if (NamesOneFile(options.traceFile, options.file) || NamesOneFile(options.traceFile, options.bootFile))
            why = "it is a file of the run itself";
        else
            trace = tool::CReportTrace::Open(options.traceFile, "zel-fwtool", why);
        if (!trace) {
            std::cerr << "zel-fwtool: cannot write the trace " << Printable(options.traceFile) << ": " << why << "\n";
            return kFileError;
        }
    }
    tool::CTraceInstall traced(trace.get());
    if (options.command == Command::Doctor) return RunDoctor(options, std::cout);
    if (options.command == Command::UdevRules) return RunUdevRules(options, std::cout, std::cerr);
    if (options.command == Command::History) return RunHistory(options, std::cout, std::cerr);
    tool::InstallStopSignals(kInterrupted);
    // At a terminal the device is looked for again as soon as the bus says
    // it is back, not after the fixed pauses.
    SetZelRefindWait(zel::RefindWait::BusEvents);
    if (options.command == Command::Download) {
        if (int code = CheckImage(options, std::cerr); code != kOk) return code;
    }
    CSession session;
    if (int code = session.Open(options, std::cerr); code != kOk) return code;
    g_simulated = session.Simulated();
    switch (options.command) {
        case Command::List: return RunList(session, options, std::cout, std::cerr);
        case Command::Info: return RunInfo(session, options, std::cout, std::cerr);
        case Command::Download:
            if (options.all) return RunDownloadAll(session, options, std::cout, std::cerr);
            return RunTransfer(session, options, std::cout, std::cerr);
        case Command::Upload: return RunTransfer(session, options, std::cout, std::cerr);
        case Command::Doctor:
        case Command::UdevRules:
        case Command::History: break;
    }
    return kUsage;
}

}  // namespace zel::cli
