// zel-config-export: what other parts of a system need to know about a
// firmware tool configuration, read with the tool's own loader so that it
// sees exactly the tables the tool sees.
//
//   zel-config-export udev-rules DIR   udev rules that let the user at the
//                                      seat open the HID interfaces of every
//                                      device the configuration knows
//   zel-config-export boot-files DIR   the boot file names the configuration
//                                      can choose, one per line
//
// DIR holds "ZelDfuTool.ini" and "zel.dat". A configuration that the tool
// could not load is refused, so a package never ships one.
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "core/DfuToolConfig.h"
#include "core/FirmwareTransfer.h"
#include "core/UdevRule.h"
#include "platform/Platform.h"

namespace {

constexpr char kUsage[] =
    "Usage: zel-config-export udev-rules DIR\n"
    "       zel-config-export boot-files DIR\n"
    "DIR holds the firmware tool's ZelDfuTool.ini and zel.dat.\n";

void PrintBootFiles(const zel::tool::CDfuToolConfig& config) {
    std::set<std::wstring> seen;
    for (const std::wstring& name : config.m_pControllerNames->names)
        if (!name.empty() && seen.insert(name).second)
            std::cout << zel::platform::ToUtf8(name + zel::tool::kBootFileSuffix) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::string what = argv[1];
    if (what != "udev-rules" && what != "boot-files") {
        std::cerr << kUsage;
        return 2;
    }
    std::wstring dir = zel::platform::FromUtf8(argv[2]);
    if (dir.empty() || dir.back() != L'/') dir += L'/';
    zel::tool::CDfuToolConfig config;
    if (!config.Load(dir)) {
        std::cerr << "zel-config-export: " << argv[2]
                  << ": ZelDfuTool.ini or zel.dat does not load as the firmware tool reads them\n";
        if (!config.LoadProblem().empty()) std::cerr << "zel-config-export: " << config.LoadProblem() << "\n";
        return 1;
    }
    if (what == "udev-rules")
        std::cout << zel::tool::UdevRulesText(config);
    else
        PrintBootFiles(config);
    return std::cout.flush() ? 0 : 1;
}
