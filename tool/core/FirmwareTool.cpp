#include "core/FirmwareTool.h"

#include <memory>
#include <new>
#include <optional>

#include "core/DfuToolConfig.h"
#include "core/FirmwareTransfer.h"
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

int Finish(std::ostream& out, const char* message, int code) {
    out << message;
    return code;
}

// The configuration file, read once for the whole run; nothing when memory
// ran out (the loading of the configuration then fails).
std::optional<ini::IniFile> ReadConfiguration(const std::wstring& appDir) {
    if (appDir.empty()) return ini::IniFile();
    try {
        return ini::IniFile::Read(appDir + kConfigFileName);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// From the configuration on: load, find the device, transfer.
int RunWithDevice(const ToolOptions& options, const std::wstring& appDir,
                  std::optional<ini::IniFile> configuration, std::ostream& out) {
    CDfuToolConfig config;
    if (!config.Load(appDir, std::move(configuration))) return Finish(out, kInvalidConfig, kExitInvalidConfig);
    DeviceListRelease release;
    CZelUsbDevice* device = FindDfuDevice();
    if (device == nullptr) return Finish(out, kNoDevice, kExitNoDevice);
    // The boot file is checked for every device, also for one that will not
    // need it; a file named with "-b" is only read when it is needed.
    std::wstring bootPath = options.bootPath;
    if (bootPath.empty() && (!ChooseBootFile(device, config, bootPath) || !FileExists(bootPath)))
        return Finish(out, kOpenBootFailed, kExitOpenFileFailed);
    if (options.download) {
        out << kStartDownload;
        DownloadOptions download;
        download.verify = options.verify || config.VerifiesDownloads();
        download.skipUnchanged = options.skipUnchanged;
        if (!DownloadFirmware(device, config, bootPath, options.imagePath,
                              static_cast<uint32_t>(options.flagOffset), options.blockMask, download))
            return Finish(out, kDownloadFailed, kExitDownloadFailed);
        return Finish(out, kDownloadSucceeded, kExitOk);
    }
    out << kStartUpload;
    if (!UploadFirmware(device, config, bootPath, options.imagePath))
        return Finish(out, kUploadFailed, kExitUploadFailed);
    return Finish(out, kUploadSucceeded, kExitOk);
}

int RunOptions(const std::vector<std::wstring>& args, const std::wstring& appDir,
               std::optional<ini::IniFile> configuration, std::ostream& out) {
    out << kBanner;
    if (args.empty()) return Finish(out, kUsageText, kExitOk);
    ToolOptions options = ReadOptions(args, appDir, out);
    if (options.valueMissing) return Finish(out, kBadParameters, kExitBadParameters);
    if (!options.download && !options.upload) return kExitOk;
    if (options.imagePath.empty() || (options.download && options.blockMask == 0))
        return Finish(out, kBadParameters, kExitBadParameters);
    // A missing image is reported before any device is touched.
    if (options.download && !FileExists(options.imagePath))
        return Finish(out, kOpenImageFailed, kExitOpenFileFailed);
    return RunWithDevice(options, appDir, std::move(configuration), out);
}

}  // namespace

std::wstring GetAppDir() { return platform::ProgramDirectory(); }

CZelUsbDevice* FindDfuDevice() {
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->GetCount(); ++i) {
        CZelUsbDevice* device = list->GetAt(i);
        if (device != nullptr && device->IsHidDfuSupported()) return device;
    }
    return nullptr;
}

int RunTool(const std::vector<std::wstring>& args, std::ostream& out) {
    return RunTool(args, GetAppDir(), out);
}

int RunTool(const std::vector<std::wstring>& args, const std::wstring& appDir, std::ostream& out) {
    // Choosing the platform is this program's start-up: the simulated bus
    // when the configuration describes a simulated device, else the USB
    // devices. A simulated device that cannot be set up fails the start.
    std::optional<ini::IniFile> configuration = ReadConfiguration(appDir);
    std::unique_ptr<CTrySimulator> simulator;
    if (configuration && !CTrySimulator::Start(appDir, *configuration, simulator))
        return Finish(out, kPlatformFailed, kExitPlatformFailed);
    int code = RunOptions(args, appDir, std::move(configuration), out);
    if (simulator) simulator->SaveFlash();
    out.flush();
    return code;
}

}  // namespace zel::tool
