#include "cli/Session.h"

#include <optional>

#include "IniFile.h"
#include "platform/Platform.h"

namespace zel::cli {

CSession::~CSession() {
    ReleaseZelUsbDevices();
    if (simulator_ && !simulator_->SaveFlash() && err_ != nullptr)
        *err_ << "zel-fwtool: the simulated flash could not be saved\n";
}

int CSession::Open(const CliOptions& options, std::ostream& err) {
    err_ = &err;
    configDir_ = FindConfigDir(options.configDir, platform::ToUtf8(platform::ProgramDirectory()));
    if (configDir_.empty()) {
        err << "zel-fwtool: the configuration folder " << options.configDir << " does not exist\n";
        return kUsage;
    }
    const std::wstring dir = platform::FromUtf8Lossless(configDir_);
    std::optional<ini::IniFile> file = tool::ReadConfigurationFile(dir);
    if (file && !tool::CTrySimulator::Start(dir, *file, simulator_)) {
        err << "zel-fwtool: the [Simulator] section of " << configDir_ << "ZelDfuTool.ini cannot be set up "
            << "(unknown Kind, or a flash file that cannot be read)\n";
        return kConfigError;
    }
    // A leftover [Simulator] section must never pass for a real update.
    if (simulator_) err << "zel-fwtool: " << simulator_->Notice(dir + tool::kConfigFileName) << "\n";
    const bool loaded = config_.Load(dir, std::move(file));
    for (const std::string& notice : config_.LoadNotices()) err << "zel-fwtool: " << notice << "\n";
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

}  // namespace zel::cli
