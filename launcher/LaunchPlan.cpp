#include "LaunchPlan.h"

#include "IniFile.h"
#include "ProgressStream.h"

namespace zel::launcher {

// The name is a file name, so bytes that are not UTF-8 (a file saved in a
// single-byte code page) stay the bytes they are and reach the tool as such.
std::wstring ReadFirmwareName(const std::wstring& programDir) {
    return ini::GetProfileString(kConfigSection, kFirmwareKey, L"", kFirmwareCapacity,
                                 programDir + kConfigFileName, ini::SingleBytes::Kept);
}

LaunchPlan MakeLaunchPlan(const std::wstring& programDir, const std::wstring& firmware, int progressFd) {
    // A bare name would be looked up on PATH; without a directory of its own
    // the launcher means the current one.
    std::wstring directory = programDir.empty() ? L"./" : programDir;
    LaunchPlan plan{directory + kToolFileName, {}};
    if (progressFd >= 0) plan.arguments = {kProgressFdOption, std::to_wstring(progressFd)};
    plan.arguments.insert(plan.arguments.end(), {kDownloadOption, firmware});
    return plan;
}

}  // namespace zel::launcher
