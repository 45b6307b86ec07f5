#include "cli/Commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/DeviceSelection.h"
#include "cli/DoctorCommand.h"
#include "cli/TerminalProgress.h"
#include "core/Explain.h"
#include "core/FirmwareTool.h"
#include "core/FirmwareTransfer.h"
#include "core/ProgressStream.h"
#include "core/ReportTrace.h"
#include "core/StopSignals.h"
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
        Selection selection = SelectDevice(list, options.device, updatableOnly, err, zel::GetBusyDevices());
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
        info["serial_number_address"] = "0x" + Hex(config.ResolveSerialNumberAddr(&device), 4);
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
        {"serial-number address:", dfu ? "asked in normal mode only" : info["serial_number_address"].get<std::string>()},
        {"flash chip:", dfu ? info["flash_chip"].get<std::string>() : "identified in DFU mode only (the update switches the device)"},
    };
    PrintTable(out, rows);
    return kOk;
}

int RunTransfer(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    const bool upload = options.command == Command::Upload;
    if (upload) {
        if (int code = CheckUploadTarget(options, err); code != kOk) return code;
    }
    CZelUsbDeviceList* list = nullptr;
    Selection selection = SelectWaitingWhileBusy(session, options, true, err, &list);
    if (selection.device == nullptr) return selection.code;
    CZelUsbDevice* device = selection.device;
    // The other devices are closed: other processes may update them meanwhile.
    tool::ReleaseOtherDevices(list, device);
    if (!upload) {
        if (int code = CheckDfuModeDevice(session, device, options, err); code != kOk) return code;
        WarnAboutFlagOffset(options, err);
    }
    std::wstring bootPath;
    if (!ResolveBootFile(session, device, options, bootPath, err)) return kFileError;

    std::optional<CTerminalProgress> terminal;
    std::optional<tool::CProgressStream> stream;
    tool::CToolObserver* shown = nullptr;
    if (options.progress == ProgressMode::Json) {
        shown = &stream.emplace(STDERR_FILENO);
    } else if (!options.quiet && isatty(STDERR_FILENO)) {
        shown = &terminal.emplace(err);
    }
    tool::CStopOnSignal observer(shown);
    bool ok = false;
    bool stopped = false;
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
            ok = tool::DownloadFirmware(device, session.Config(), bootPath, Wide(options.file),
                                        options.flagOffset.value_or(tool::kConfiguredFlagOffset),
                                        options.mask.value_or(tool::kComputeBlockMask), download, &outcome);
        }
        stopped = progress.Stopped() && tool::StopRequested();
    }
    const int refusal = upload ? kOk : Refusal(outcome);
    const int code = ok ? kOk : refusal != kOk ? refusal : stopped ? kInterrupted : kUpdateFailed;
    const std::string text = OutcomeText(upload, ok, stopped, outcome, refusal);
    if (!ok && !stopped && refusal == kOk) {
        // What the device answered, for the last try; then what the operating
        // system's error means for the user.
        const std::string cause = outcome.HasReason() ? std::string() : tool::DescribeCause(outcome.cause);
        const std::string hint =
            outcome.HasReason() ? std::string() : tool::ExplainPlatformError(zel::GetLastPlatformError());
        err << "zel-fwtool: " << text << (cause.empty() ? "" : " " + cause)
            << (hint.empty() ? "" : (cause.empty() ? ": " : "; ") + hint) << "\n";
    }
    if (!upload) ExplainDownload(outcome, *device, options, err);
    if (stopped)
        err << "zel-fwtool: " << text
            << (upload ? "; the file was left as it was" : "; the image flag was not committed")
            << " and the device was asked back into normal mode\n";
    if (ok) out << tool::DeviceName(*device) << ": " << text << "\n";
    // The end event carries the cause as standard error tells it.
    const bool causeTold = !ok && !stopped && refusal == kOk && !outcome.HasReason();
    if (shown != nullptr) TellEnd(*shown, code, text, causeTold ? outcome.cause : tool::FailureCause{});
    return code;
}

int RunCli(int argc, char** argv) {
    ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    if (!parsed.options) return parsed.code;
    const CliOptions& options = *parsed.options;
    const int code = RunCommand(options);
    // A program reading the stream learns the end of a run that stopped
    // before the transfer too (the reason is on standard error).
    const bool transfer = options.command == Command::Download || options.command == Command::Upload;
    if (transfer && !options.all && options.progress == ProgressMode::Json && !g_endTold) {
        tool::CProgressStream stream(STDERR_FILENO);
        TellEnd(stream, code, "stopped before the transfer");
    }
    return code;
}

int RunCommand(const CliOptions& options) {
    // The trace is opened first, so that a run asked to trace always leaves
    // one, and before the first report: devices are identified with reports.
    std::unique_ptr<tool::CReportTrace> trace;
    if (!options.traceFile.empty()) {
        std::string why;
        trace = tool::CReportTrace::Open(options.traceFile, "zel-fwtool", why);
        if (!trace) {
            std::cerr << "zel-fwtool: cannot write the trace " << Printable(options.traceFile) << ": " << why << "\n";
            return kFileError;
        }
    }
    tool::CTraceInstall traced(trace.get());
    if (options.command == Command::Doctor) return RunDoctor(options, std::cout);
    tool::InstallStopSignals(kInterrupted);
    // At a terminal the device is looked for again as soon as the bus says
    // it is back, not after the fixed pauses.
    SetZelRefindWait(zel::RefindWait::BusEvents);
    if (options.command == Command::Download) {
        if (int code = CheckImage(options, std::cerr); code != kOk) return code;
    }
    CSession session;
    if (int code = session.Open(options, std::cerr); code != kOk) return code;
    switch (options.command) {
        case Command::List: return RunList(session, options, std::cout, std::cerr);
        case Command::Info: return RunInfo(session, options, std::cout, std::cerr);
        case Command::Download:
            if (options.all) return RunDownloadAll(session, options, std::cout, std::cerr);
            return RunTransfer(session, options, std::cout, std::cerr);
        case Command::Upload: return RunTransfer(session, options, std::cout, std::cerr);
        case Command::Doctor: break;
    }
    return kUsage;
}

}  // namespace zel::cli
