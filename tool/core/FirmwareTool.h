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
// to out: the program's run. The program directory is that of the running
// executable; SIGINT, SIGTERM and SIGHUP stop the procedure at its next safe
// point (a stopped download or upload is a failed one).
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

// Releases every listed device but `kept`, so that other processes may
// work with them meanwhile.
void ReleaseOtherDevices(const CZelUsbDeviceList* list, const CZelUsbDevice* kept);

// "1-1.4 is busy: process 1234 is using it", for the devices that the last
// enumeration passed over.
std::vector<std::string> ExplainBusyDevices();

}  // namespace zel::tool
