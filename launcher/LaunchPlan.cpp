#include "LaunchPlan.h"

#include "IniFile.h"

namespace zel::launcher {

std::wstring ReadFirmwareName(const std::wstring& programDir) {
    return ini::GetProfileString(kConfigSection, kFirmwareKey, L"", kFirmwareCapacity,
                                 programDir + kConfigFileName);
}

LaunchPlan MakeLaunchPlan(const std::wstring& programDir, const std::wstring& firmware) {
    // A bare name would be looked up on PATH; without a directory of its own
    // the launcher means the current one.
    std::wstring directory = programDir.empty() ? L"./" : programDir;
    return {directory + kToolFileName, {kDownloadOption, firmware}};
}

}  // namespace zel::launcher
