/*
 * Open finds the configuration folder, starts the simulator when the configuration file describes
 * one, warns when the device locks are not shared, and loads the configuration. Enumerate then
 * lists the devices. The destructor releases them and saves the simulated flash. Open keeps the
 * error stream so that the destructor can report a flash that could not be saved.
 */
#include "cli/Session.h"

#include <optional>

#include "IniFile.h"
#include "cli/DeviceSelection.h"
#include "platform/Platform.h"
#include "platform/PortLockFile.h"

namespace zel::cli {

CSession::~CSession() {
    ReleaseZelUsbDevices();
    // err_ is set only by Open, so a session that was never opened saves nothing.
    if (err_ != nullptr) SaveSimulatedFlash(*err_);
}

bool CSession::SaveSimulatedFlash(std::ostream& err) {
    std::string file;
    // True with no simulator, or when SaveFlash succeeds; otherwise `file` holds the name
    // SaveFlash reports.
    if (!simulator_ || simulator_->SaveFlash(&file)) return true;
    err << "zel-fwtool: the simulated flash could not be saved to " << file << "\n";
    return false;
}

int CSession::Open(const CliOptions& options, std::ostream& err) {
    err_ = &err;
    configDir_ = FindConfigDir(options.configDir, platform::ToUtf8(platform::ProgramDirectory()));
    if (configDir_.empty()) {
        err << "zel-fwtool: the configuration folder " << options.configDir << " given with --config does not exist\n";
        return kConfigError;
    }
    const std::wstring dir = platform::FromUtf8Lossless(configDir_);
    std::optional<ini::IniFile> file = tool::ReadConfigurationFile(dir);
    // A file that exists but whose [Simulator] section cannot be set up stops the run; without a
    // file there is no simulator.
    if (file && !tool::CTrySimulator::Start(dir, *file, simulator_)) {
        err << "zel-fwtool: the [Simulator] section of " << configDir_ << "ZelDfuTool.ini cannot be set up "
            << "(unknown Kind, or a flash file that cannot be read)\n";
        return kConfigError;
    }
    // A leftover [Simulator] section must never pass for a real update. The
    // progress stream says it in its start event, and carries nothing else.
    if (simulator_ && options.progress != ProgressMode::Json) err << "zel-fwtool: " << simulator_->Notice(dir + tool::kConfigFileName) << "\n";
    // The lock warnings concern real devices only, so a simulated run skips them.
    if (!simulator_) WarnOfLocalLocks(err);
    const bool loaded = config_.Load(dir, std::move(file));
    for (const std::string& notice : config_.LoadNotices()) err << "zel-fwtool: " << notice << "\n";
    // A failure with a stated problem reports that problem; one without falls back to a
    // description of what the files need.
    if (!loaded && !config_.LoadProblem().empty()) {
        err << "zel-fwtool: " << config_.LoadProblem() << "\n";
        return kConfigError;
    }
    if (!loaded) {
        err << "zel-fwtool: the configuration in " << configDir_
            << " cannot be loaded: ZelDfuTool.ini needs [KnownIDs], [DfuPatchInfos] and [ChipsetInfo] with "
               "counts from 1, and zel.dat a flash table made with zel-flash-table\n";
        return kConfigError;
    }
    return kOk;
}

CZelUsbDeviceList* CSession::Enumerate() {
    zel::ClearLastPlatformError();
    return EnumZelUsbDevices(true, nullptr);
}

CZelUsbDeviceList* CSession::Enumerate(const std::string& device) {
    // A hidraw node or a serial number can only be matched against every device, so each one is
    // opened.
    if (!IsPortPath(device)) return Enumerate();
    zel::ClearLastPlatformError();
    return EnumZelUsbDevicesOnPort(true, platform::FromUtf8Lossless(device).c_str());
}

// The device locks keep other users' processes out only in the folder that
// every user shares.
void CSession::WarnOfLocalLocks(std::ostream& err) {
    const std::string shared = std::string(platform::kSystemLockRoot) + "/" + platform::kLockFolderName;
    const std::string folder = platform::ToUtf8(zel::GetDeviceLockFolder());
    if (folder == shared) return;
    // An empty folder means that no lock folder could be written at all.
    if (folder.empty()) {
        err << "zel-fwtool: warning: neither " << shared << " nor $XDG_RUNTIME_DIR/" << platform::kLockFolderName
            << " can be written: nothing keeps another process away from a device while this one uses it\n";
    } else {
        err << "zel-fwtool: warning: " << shared << " cannot be written; the device locks are kept in " << folder
            << ", where other users' processes do not see them\n";
    }
}

}  // namespace zel::cli
