// ZelFwTool: downloads a firmware image into a device's flash, or uploads
// the flash into a file. See RunTool.
#include <iostream>
#include <string>
#include <vector>

#include "core/FirmwareTool.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(zel::platform::FromUtf8Lossless(argv[i]));
    return zel::tool::RunTool(args, std::cout);
}
