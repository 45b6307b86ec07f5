// The firmware tool's run: banner, options, configuration, device, download
// or upload, and the exit code that tells the outcome.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::tool {

// Exit codes; the launcher turns them into its messages.
enum ExitCode : int {
    kExitOk = 0,
    kExitPlatformFailed = 1,
    kExitBadParameters = -1,
    kExitOpenFileFailed = -2,
    kExitInvalidConfig = -3,
    kExitNoDevice = -4,
    kExitDownloadFailed = -5,
    kExitUploadFailed = -7,
};

// Runs the tool with the arguments that follow the program name, printing
// to out. The program directory is that of the running executable.
int RunTool(const std::vector<std::wstring>& args, std::ostream& out);
// The same with a given program directory (ending with '/'); explanations
// go to err (standard error when not given).
int RunTool(const std::vector<std::wstring>& args, const std::wstring& appDir, std::ostream& out);
int RunTool(const std::vector<std::wstring>& args, const std::wstring& appDir, std::ostream& out,
            std::ostream& err);

// Directory of the running program, ending with '/', or empty.
std::wstring GetAppDir();

// The first listed device that supports HID DFU, devices in DFU mode included.
CZelUsbDevice* FindDfuDevice();

}  // namespace zel::tool
