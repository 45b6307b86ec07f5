// What the launcher starts: the firmware tool beside it, asked to download the
// firmware file named in the launcher's configuration file.
#pragma once

#include <string>
#include <vector>

namespace zel::launcher {

inline constexpr wchar_t kConfigFileName[] = L"ZelFwUpd.ini";
inline constexpr wchar_t kConfigSection[] = L"DFU";
inline constexpr wchar_t kFirmwareKey[] = L"Firmware";
// The profile buffer the value is read into, in characters with the
// terminator: longer values are cut to one less.
inline constexpr size_t kFirmwareCapacity = 260;
// The tool ships under this name although it is a program.
inline constexpr wchar_t kToolFileName[] = L"ZelFwTool.dll";
inline constexpr wchar_t kDownloadOption[] = L"-df";

// The process to start: a program path and its arguments, each argument
// handed over as it stands, never split on blanks, in the bytes that
// platform::EncodeUtf8 makes of it.
struct LaunchPlan {
    std::wstring program;
    std::vector<std::wstring> arguments;
};

// [DFU] Firmware from the configuration file in programDir (which ends with
// '/', or is empty for the current directory); empty when missing. Bytes of
// the file that are not UTF-8 are kept as platform::EncodeUtf8 gives them back.
std::wstring ReadFirmwareName(const std::wstring& programDir);

// The tool in programDir with "-df" and the firmware name as one argument.
// With a progress descriptor (>= 0), "--progress-fd" and its number come
// first: a tool that does not know the option skips it and its value, and
// never takes them for the firmware name.
LaunchPlan MakeLaunchPlan(const std::wstring& programDir, const std::wstring& firmware, int progressFd = -1);

}  // namespace zel::launcher
