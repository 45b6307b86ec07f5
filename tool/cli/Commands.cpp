#include "cli/Commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/DeviceSelection.h"
#include "cli/DoctorCommand.h"
#include "cli/Interrupt.h"
#include "cli/TerminalProgress.h"
#include "core/Explain.h"
#include "core/FirmwareTransfer.h"
#include "core/ProgressStream.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::cli {

namespace {

using Json = nlohmann::ordered_json;
using tool::Hex;

constexpr int kDfuMode = 1;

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

// The observer of one procedure: the terminal's bar, the JSON stream or
// nothing, and a stop once Ctrl-C was pressed.
class CCliObserver : public tool::CToolObserver {
public:
    explicit CCliObserver(tool::CToolObserver* shown) : shown_(shown) {}
    bool OnEvent(const tool::ToolEvent& event) override {
        if (shown_ != nullptr) shown_->OnEvent(event);
        return !Interrupted();
    }
    bool KeepGoing() override { return !Interrupted(); }

private:
    tool::CToolObserver* shown_;
};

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

// Whether this run's progress stream has told its end.
bool g_endTold = false;

void TellEnd(tool::CToolObserver& observer, int code, const std::string& message) {
    observer.OnEvent(tool::EndEvent(code, message));
    g_endTold = true;
}

std::string OutcomeText(bool upload, bool ok, bool stopped, bool upToDate) {
    if (stopped) return upload ? "upload interrupted" : "download interrupted";
    if (upload) return ok ? "upload succeeded" : "upload failed";
    if (ok && upToDate) return "already up to date";
    return ok ? "download succeeded" : "download failed";
}

}  // namespace

int RunList(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    CZelUsbDeviceList* list = session.Enumerate();
    std::vector<CZelUsbDevice*> devices;
    for (int i = 0; i < list->GetCount(); ++i) devices.push_back(list->GetAt(i));
    if (options.json) {
        Json array = Json::array();
        for (CZelUsbDevice* device : devices) array.push_back(DeviceObject(*device));
        out << Dump(array) << "\n";
    } else if (!devices.empty()) {
        std::vector<std::vector<std::string>> rows{
            {"PORT", "HIDRAW", "ID", "RELEASE", "MODE", "SUB-VERSION", "CHIPSET", "DFU", "SERIAL"}};
        for (CZelUsbDevice* device : devices) {
            rows.push_back({Utf8(device->GetPortPath()), Utf8(device->GetDevicePath()),
                            Hex(device->GetVendorID(), 4) + ":" + Hex(device->GetProductID(), 4),
                            Hex(device->GetVersion(), 4), ModeName(*device), Hex(device->GetSubVersion(), 8),
                            Hex(device->GetChipsetType(), 4),
                            Hex(device->GetDfuSupportWord(), 4) + (device->IsHidDfuSupported() ? " yes" : " no"),
                            Utf8(device->GetSerialNumber())});
        }
        PrintTable(out, rows);
    }
    if (devices.empty()) {
        err << "zel-fwtool: no device found\n";
        for (const std::string& line : tool::ExplainNoDevice(list)) err << "zel-fwtool: " << line << "\n";
    }
    return kOk;
}

int RunInfo(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    Selection selection = SelectDevice(session.Enumerate(), options.device, false, err);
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
        {"product:", Utf8(device.GetProductString())},
        {"serial number:", Utf8(device.GetSerialNumber())},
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
    if (upload && !std::ofstream(options.file, std::ios::binary | std::ios::trunc)) {
        err << "zel-fwtool: cannot write " << options.file << ": " << std::strerror(errno) << "\n";
        return kFileError;
    }
    Selection selection = SelectDevice(session.Enumerate(), options.device, true, err);
    if (selection.device == nullptr) return selection.code;
    CZelUsbDevice* device = selection.device;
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
    CCliObserver observer(shown);
    bool ok = false;
    bool stopped = false;
    tool::DownloadOutcome outcome;
    {
        tool::CProcedureProgress progress(observer);
        zel::ClearLastPlatformError();
        if (upload) {
            ok = tool::UploadFirmware(device, session.Config(), bootPath, Wide(options.file));
        } else {
            tool::DownloadOptions download;
            download.verify = options.verify;
            download.skipUnchanged = options.skipUnchanged;
            ok = tool::DownloadFirmware(device, session.Config(), bootPath, Wide(options.file),
                                        options.flagOffset.value_or(tool::kConfiguredFlagOffset),
                                        options.mask.value_or(tool::kComputeBlockMask), download, &outcome);
        }
        stopped = progress.Stopped() && Interrupted();
    }
    const int code = ok ? kOk : stopped ? kInterrupted : kUpdateFailed;
    const std::string text = OutcomeText(upload, ok, stopped, outcome.upToDate);
    if (!ok && !stopped) {
        const std::string hint = tool::ExplainPlatformError(zel::GetLastPlatformError());
        err << "zel-fwtool: " << text << (hint.empty() ? "" : ": " + hint) << "\n";
    }
    if (stopped)
        err << "zel-fwtool: " << text << "; the image flag was not committed and the device was asked back "
            << "into normal mode\n";
    if (ok) out << tool::DeviceName(*device) << ": " << text << "\n";
    if (shown != nullptr) TellEnd(*shown, code, text);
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
    if (options.command == Command::Doctor) return RunDoctor(options, std::cout);
    InstallInterruptHandlers();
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
