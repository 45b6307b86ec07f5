// The message the launcher shows for the way a run of the firmware tool ended.
#pragma once

#include <string>

namespace zel::launcher {

inline constexpr wchar_t kIncorrectFirmwareFile[] = L"Incorrect firmware file!";
inline constexpr wchar_t kCreateProcessFailed[] = L"CreateProcess failed!";
inline constexpr wchar_t kUnknownError[] = L"Unknown error!";

enum class ToolEnd {
    NotStarted,  // the process could not be created
    Exited,      // the tool ended with an exit status
    Crashed,     // killed by a signal, or its end could not be read
};

// The tool's code from an exit status: statuses carry 8 bits, so the tool's
// negative codes arrive as 255, 254, ... and are read back as signed.
int ToolExitCode(int exitStatus);

// The message for the tool's exit code: one of the table's for 0 to -5,
// "Unknown error!" for every other code.
std::wstring MessageForExitCode(int exitCode);

// The message for a run that ended this way (exitStatus matters for Exited).
std::wstring MessageForToolEnd(ToolEnd end, int exitStatus);

// The line added to the message when the tool said that it drove a
// simulated device (a [Simulator] section in its configuration), so that
// such a run never passes for an update of the hardware.
inline constexpr wchar_t kSimulatedDeviceUpdated[] = L"A simulated device was updated: no hardware was touched.";
inline constexpr wchar_t kSimulatedDeviceUsed[] = L"The device was a simulated one: no hardware was touched.";

}  // namespace zel::launcher
