// zel-vm-tool-events: runs in the guest. The firmware tool's own entry and
// procedures, with arguments, output and exit codes as ZelFwTool's, but with
// the library finding the device again after each mode change on the bus's
// events instead of the fixed pauses, as a program that chose that way does.
// The real-kernel test times a download with both.
#include <iostream>
#include <string>
#include <vector>

#include "ZelHidApi.h"
#include "core/FirmwareTool.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    SetZelRefindWait(zel::RefindWait::BusEvents);
    // Whether the kernel's messages reach it here, or it looks every 50 ms.
    std::cerr << "zel-vm-tool-events: "
              << (zel::platform::Current().WatchTree() != nullptr ? "watching uevents" : "no uevents, looking at intervals")
              << "\n";
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(zel::platform::FromUtf8Lossless(argv[i]));
    return zel::tool::RunTool(args, std::cout);
}
