#include "core/FirmwareTool.h"

#include <iostream>
#include <memory>
#include <optional>

#include "core/DfuToolConfig.h"
#include "core/Explain.h"
#include "core/FirmwareTransfer.h"
#include "core/History.h"
#include "core/ProgressStream.h"
#include "core/StopSignals.h"
#include "core/ToolOptions.h"
#include "core/TrySimulator.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// The build date has the form "Jan  6 2013". The build gives it, so that two
// builds of one commit are the same (cmake/ZelBuildDate.cmake).
#ifndef ZEL_BUILD_DATE
#define ZEL_BUILD_DATE __DATE__
#endif
constexpr char kBanner[] = "ZEL Firmware Tool v0.3, " ZEL_BUILD_DATE "\n\n";
constexpr char kPlatformFailed[] = "Fatal Error: MFC initialization failed\n";
constexpr char kBadParameters[] = "Bad parameters!\n";
constexpr char kOpenImageFailed[] = "Open image file failed!\n";
constexpr char kOpenBootFailed[] = "Open boot file failed!\n";
constexpr char kInvalidConfig[] = "Invalid INI file setting!";
constexpr char kNoDevice[] = "Device enumeration failed!\n";
constexpr char kStartDownload[] = "start downloading ...\n";
constexpr char kDownloadFailed[] = "download firmware failed!\n";
constexpr char kDownloadSucceeded[] = "download firmware succeeded!\n";
constexpr char kStartUpload[] = "start uploading ...\n";
constexpr char kUploadFailed[] = "upload firmware failed!\n";
constexpr char kUploadSucceeded[] = "upload firmware succeeded!\n";

// The device list is released before the configuration whose tables its
// devices were identified with.
struct DeviceListRelease {
    ~DeviceListRelease() { ReleaseZelUsbDevices(); }
};

// One run: where its texts go, and the progress stream when one was asked
// for, which ends with the outcome.
struct Run {
    std::ostream& out;
    std::ostream& err;
    CToolObserver* stream = nullptr;
    CTrySimulator* simulator = nullptr;
    bool simulated = false;  // the devices are the [Simulator] section's

    int Finish(const char* message, int code) {
        out << message;
        if (stream != nullptr) {
            std::string text = message;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            stream->OnEvent(EndEvent(code, text));
        }
        return code;
    }
    void Explain(const std::string& line) const { err << "ZelFwTool: " << line << "\n"; }

    // A simulated flash that cannot be kept makes the run a failure: the
    // next run would start from the old flash as if nothing was written.
    bool SimulatedFlashSaved() const {
        std::string file;
        if (simulator == nullptr || simulator->SaveFlash(&file)) return true;
        Explain("the simulated flash could not be saved to " + file);
        return false;
    }
};

// The first listed device that supports HID DFU.
CZelUsbDevice* FirstDfuDevice(const CZelUsbDeviceList* list) {
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->GetCount(); ++i) {
        CZelUsbDevice* device = list->GetAt(i);
        if (device != nullptr && device->IsHidDfuSupported()) return device;
    }
    return nullptr;
}

// The bytes from 128 KiB on are never written: said, not refused, so that
// scripts see the same outcome as before.
void ExplainLongImage(const Run& run, const std::wstring& imagePath) {
    const uint64_t length = FileLength(imagePath);
    if (length > kMaskedImageBytes) {
        run.Explain("the image is " + std::to_string(length) + " bytes long; only its first " +
                    std::to_string(kMaskedImageBytes) + " bytes (32 blocks of 4 KiB) are written");
    }
}

// A name without '/' is looked for in the program's folder, not in the
// current one, as people at a terminal expect: say where it was looked for.
void ExplainMissingImage(const Run& run, const std::wstring& imagePath, const std::wstring& appDir) {
    std::string text = "image " + Printable(imagePath) + " not found";
    if (!appDir.empty() && imagePath.rfind(appDir, 0) == 0) {
        text += ": a name without '/' is taken from the program's folder (" + Printable(appDir) +
                "); give a path such as ./" + Printable(imagePath.substr(appDir.size())) +
                " for a file elsewhere, or use zel-fwtool, which takes names relative to the current folder";
    }
    run.Explain(text);
}

// A device found in DFU mode shows no chip to look its masks up by: the
// download writes what the most careful reading of the configuration allows.
void ExplainDfuModeMask(const Run& run, CZelUsbDevice* device, const CDfuToolConfig& config, uint32_t blockMask) {
    if (device->GetCurrentMode() != kDfuMode || !AsksForComputedMask(blockMask)) return;
    const DfuModeMasks masks = MasksForDfuModeDevice(device, config);
    if (masks.recorded) return;
    run.Explain(DeviceName(*device) + " is in DFU mode, where it tells neither its chip nor where its boot loader and "
                "serial number lie; only the blocks that no configured boot-loader mask or serial-number address "
                "and not block 0 hold are written (mask 0x" + Hex(masks.blockMask, 8) + ")");
}

// What the download found out beyond its result.
void ExplainDownload(const Run& run, const DownloadOutcome& outcome, const std::wstring& imagePath) {
    if (outcome.imageUnreadable) run.Explain("cannot read the image " + Printable(imagePath));
    if (outcome.otherDevice) {
        run.Explain("another device is on the port: it shows " + DescribeIdentity(*outcome.otherDevice) +
                    ", the device being updated showed " + DescribeIdentity(outcome.identityAtStart) +
                    "; it was not written");
    }
    if (outcome.flagDidNotTake)
        run.Explain("the image flag did not take: read back after it was written, it is not valid "
                    "(is the flash write-protected there?)");
    if (outcome.identityAtEnd) {
        run.Explain("back in normal mode the device shows " + DescribeIdentity(*outcome.identityAtEnd) +
                    " (it showed " + DescribeIdentity(outcome.identityAtStart) +
                    " before the update): the new firmware changed its identity");
    }
}

// Every download goes into the history, as the launcher's updates are the
// ones most often looked for; a history that cannot be written is said on
// standard error only.
void RecordDownload(const Run& run, CZelUsbDevice& device, DeviceResult& entry, const DownloadOutcome& outcome,
                    bool ok, const std::wstring& imagePath) {
    AddDownloadCounts(entry, outcome, 0);
    entry.blocksSelected.reset();
    AddStateAfter(entry, device, &outcome);
    entry.outcome = !ok ? (StopRequested() ? DeviceOutcome::Interrupted : DeviceOutcome::Failed)
                        : outcome.upToDate ? DeviceOutcome::UpToDate : DeviceOutcome::Written;
    // Exit codes are 8 bits, as a shell reads them.
    entry.exitCode = (ok ? kExitOk : kExitDownloadFailed) & 0xFF;
    entry.message = ok ? "download firmware succeeded" : "download firmware failed";
    const std::string error = RecordInHistory("download", "ZelFwTool", run.simulated, platform::ToUtf8(imagePath), entry);
    if (!error.empty()) run.Explain("the update was not added to the history: " + error);
}

// From the configuration on: load, find the device, transfer.
int RunWithDevice(Run& run, const ToolOptions& options, const std::wstring& appDir,
                  std::optional<ini::IniFile> configuration) {
    CDfuToolConfig config;
    const bool loaded = config.Load(appDir, std::move(configuration));
    if (!config.LoadProblem().empty()) run.Explain(config.LoadProblem());
    for (const std::string& notice : config.LoadNotices()) run.Explain(notice);
    if (!loaded) return run.Finish(kInvalidConfig, kExitInvalidConfig);
    DeviceListRelease release;
    zel::ClearLastPlatformError();
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    CZelUsbDevice* device = FirstDfuDevice(list);
    if (device == nullptr) {
        for (const std::string& line : ExplainBusyDevices()) run.Explain(line);
        for (const std::string& line : ExplainNoDevice(list)) run.Explain(line);
        return run.Finish(kNoDevice, kExitNoDevice);
    }
    ReleaseOtherDevices(list, device);
    // The boot file is checked for every device, also for one that will not
    // need it; a file named with "-b" is only read when it is needed.
    std::wstring bootPath = options.bootPath;
    if (bootPath.empty() && (!ChooseBootFile(device, config, bootPath) || !FileExists(bootPath))) {
        run.Explain(bootPath.empty() ? "the configuration names no controller for chipset type 0x" +
                                           Hex(config.ResolveChipsetType(device), 4)
                                     : "boot file " + platform::ToUtf8(bootPath) + " cannot be opened");
        return run.Finish(kOpenBootFailed, kExitOpenFileFailed);
    }
    zel::ClearLastPlatformError();
    bool ok = false;
    DownloadOutcome outcome;
    DeviceResult entry = DescribeDevice(*device);
    if (options.download) {
        run.out << kStartDownload;
        DownloadOptions download;
        download.verify = options.verify || config.VerifiesDownloads();
        download.skipUnchanged = options.skipUnchanged;
        ExplainDfuModeMask(run, device, config, options.blockMask);
        ok = DownloadFirmware(device, config, bootPath, options.imagePath,
                              static_cast<uint32_t>(options.flagOffset), options.blockMask, download, &outcome);
        ExplainDownload(run, outcome, options.imagePath);
    } else {
        run.out << kStartUpload;
        ok = UploadFirmware(device, config, bootPath, options.imagePath, &outcome.cause);
    }
    if (!run.SimulatedFlashSaved()) ok = false;
    if (!ok && StopRequested()) {
        run.Explain(options.download ? std::string("stopped by a signal: the image flag was not committed and the "
                                                   "device was asked back into normal mode; ") +
                                           kHowToFinishAfterStop
                                     : "stopped by a signal: the output file was left as it was");
    } else if (!ok && !outcome.HasReason()) {
        const std::string cause = DescribeCause(outcome.cause);
        if (!cause.empty()) run.Explain((options.download ? "download failed " : "upload failed ") + cause);
        const std::string hint = ExplainPlatformError(zel::GetLastPlatformError());
        if (!hint.empty()) run.Explain(hint);
    }
    if (options.download) {
        RecordDownload(run, *device, entry, outcome, ok, options.imagePath);
        return ok ? run.Finish(kDownloadSucceeded, kExitOk) : run.Finish(kDownloadFailed, kExitDownloadFailed);
    }
    return ok ? run.Finish(kUploadSucceeded, kExitOk) : run.Finish(kUploadFailed, kExitUploadFailed);
}

int RunOptions(Run& run, const ToolOptions& options, const std::vector<std::wstring>& args,
               const std::wstring& appDir, std::optional<ini::IniFile> configuration) {
    if (args.empty()) return run.Finish(kUsageText, kExitOk);
    for (const std::wstring& ignored : options.ignored)
        run.Explain("ignored unknown option '" + platform::ToUtf8(ignored) + "'; -h shows the usage");
    if (options.valueMissing) return run.Finish(kBadParameters, kExitBadParameters);
    if (!options.download && !options.upload) return run.Finish("", kExitOk);
    if (options.imagePath.empty() || (options.download && options.blockMask == 0))
        return run.Finish(kBadParameters, kExitBadParameters);
    // A missing image is reported before any device is touched.
    if (options.download && !FileExists(options.imagePath)) {
        ExplainMissingImage(run, options.imagePath, appDir);
        return run.Finish(kOpenImageFailed, kExitOpenFileFailed);
    }
    if (options.download) ExplainLongImage(run, options.imagePath);
    return RunWithDevice(run, options, appDir, std::move(configuration));
}

}  // namespace

std::wstring GetAppDir() { return platform::ProgramDirectory(); }

CZelUsbDevice* FindDfuDevice() { return FirstDfuDevice(EnumZelUsbDevices(true, nullptr)); }

void ReleaseOtherDevices(const CZelUsbDeviceList* list, const CZelUsbDevice* kept) {
    for (int i = list != nullptr ? list->GetCount() - 1 : -1; i >= 0; --i) {
        CZelUsbDevice* device = list->GetAt(i);
        if (device != kept) ReleaseZelUsbDevice(device);
    }
}

std::vector<std::string> ExplainBusyDevices() {
    std::vector<std::string> lines;
    for (const zel::BusyDevice& busy : zel::GetBusyDevices()) {
        lines.push_back(platform::ToUtf8(busy.portPath) + " is busy: " +
                        (busy.holder > 0 ? "process " + std::to_string(busy.holder) : "another process") +
                        " is using it");
    }
    return lines;
}

int RunTool(const std::vector<std::wstring>& args, std::ostream& out) {
    InstallStopSignals(kExitDownloadFailed);
    return RunTool(args, GetAppDir(), out, std::cerr);
}

int RunTool(const std::vector<std::wstring>& args, const std::wstring& appDir, std::ostream& out) {
    return RunTool(args, appDir, out, std::cerr);
}

int RunTool(const std::vector<std::wstring>& args, const std::wstring& appDir, std::ostream& out,
            std::ostream& err) {
    // The progress descriptor is looked at before anything is opened: a
    // descriptor that is not open would otherwise be the next file opened.
    const int progressFd = ProgressFdOption(args);
    std::string unusable;
    const bool progressUsable = progressFd < 0 || ProgressDescriptorUsable(progressFd, unusable);
    if (!progressUsable)
        err << "ZelFwTool: --progress-fd " << progressFd << " ignored: descriptor " << progressFd << " " << unusable
            << "\n";
    // Choosing the platform is this program's start-up: the simulated bus
    // when the configuration describes a simulated device, else the USB
    // devices. A simulated device that cannot be set up fails the start.
    std::optional<ini::IniFile> configuration = ReadConfigurationFile(appDir);
    std::unique_ptr<CTrySimulator> simulator;
    if (configuration && !CTrySimulator::Start(appDir, *configuration, simulator)) {
        out << kPlatformFailed;
        return kExitPlatformFailed;
    }
    Run run{out, err};
    run.simulator = simulator.get();
    run.simulated = simulator != nullptr;
    // A leftover [Simulator] section must never pass for a real update.
    if (simulator) run.Explain(simulator->Notice(appDir + kConfigFileName));
    out << kBanner;
    ToolOptions options = ReadOptions(args, appDir, out);
    if (!progressUsable) options.progressFd = -1;
    SetImmediateExitStatus(options.download ? kExitDownloadFailed : kExitUploadFailed);
    std::optional<CProgressStream> stream;
    if (options.progressFd >= 0) {
        stream.emplace(options.progressFd, simulator != nullptr);
        run.stream = &*stream;
    }
    CStopOnSignal observer(run.stream);
    CProcedureProgress progress(observer);
    int code = RunOptions(run, options, args, appDir, std::move(configuration));
    run.SimulatedFlashSaved();
    out.flush();
    return code;
}

}  // namespace zel::tool
