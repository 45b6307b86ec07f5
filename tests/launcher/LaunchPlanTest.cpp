// The launcher's configuration value and the command it makes of it: the
// firmware name always reaches the tool as one argument.
#include "LaunchPlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "StandInTool.h"

namespace zel::launcher {
namespace {

struct ConfigCase {
    const char* name;
    std::optional<std::string> config;  // none: no configuration file
    std::wstring firmware;
};

TEST(LauncherPlanTest, ReadsFirmwareNameFromConfigFile) {
    const std::wstring longName(300, L'f');
    const std::vector<ConfigCase> cases = {
        {"no file", std::nullopt, L""},
        {"plain name", "[DFU]\nFirmware=fw.bin\n", L"fw.bin"},
        {"empty value", "[DFU]\nFirmware=\n", L""},
        {"key in another section", "[Tool]\nFirmware=fw.bin\n", L""},
        {"names without case, blanks trimmed", "[dfu]\r\nFIRMWARE = my fw.bin \r\n", L"my fw.bin"},
        {"surrounding quotes removed", "[DFU]\nFirmware=\"my fw.bin\"\n", L"my fw.bin"},
        {"looks like options", "[DFU]\nFirmware=x.bin -uf /home/me/notes.txt\n", L"x.bin -uf /home/me/notes.txt"},
        {"259 characters whole", "[DFU]\nFirmware=" + std::string(259, 'f') + "\n", longName.substr(0, 259)},
        {"longer values cut to 259", "[DFU]\nFirmware=" + std::string(300, 'f') + "\n", longName.substr(0, 259)},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStandInDir dir;
        if (c.config) dir.WriteConfig(*c.config);
        EXPECT_EQ(ReadFirmwareName(dir.Path()), c.firmware);
    }
}

struct PlanCase {
    std::wstring programDir;
    std::wstring firmware;
    std::wstring program;
    int progressFd = -1;
};

TEST(LauncherPlanTest, StartsToolBesideLauncherWithFirmwareAsOneArgument) {
    const std::vector<PlanCase> cases = {
        {L"/opt/zel/", L"fw.bin", L"/opt/zel/ZelFwTool.dll"},
        {L"/opt/my tools/", L"my fw.bin", L"/opt/my tools/ZelFwTool.dll"},
        {L"/opt/zel/", L"x.bin -uf /home/me/notes.txt", L"/opt/zel/ZelFwTool.dll"},
        {L"/opt/zel/", L"\"quoted fw.bin\"", L"/opt/zel/ZelFwTool.dll"},
        {L"/opt/zel/", L"fw.bin; rm -rf ~", L"/opt/zel/ZelFwTool.dll"},
        // No directory of its own: the current one, never a search of PATH.
        {L"", L"fw.bin", L"./ZelFwTool.dll"},
        // The progress option comes first, so a tool that skips it as
        // unknown also skips its value and still reads "-df" and the name.
        {L"/opt/zel/", L"fw.bin", L"/opt/zel/ZelFwTool.dll", 3},
        {L"/opt/zel/", L"--progress-fd 9", L"/opt/zel/ZelFwTool.dll", 17},
    };
    for (const PlanCase& c : cases) {
        LaunchPlan plan = MakeLaunchPlan(c.programDir, c.firmware, c.progressFd);
        std::vector<std::wstring> arguments = {L"-df", c.firmware};
        if (c.progressFd >= 0) arguments.insert(arguments.begin(), {L"--progress-fd", std::to_wstring(c.progressFd)});
        EXPECT_EQ(plan.program, c.program);
        EXPECT_EQ(plan.arguments, arguments);
    }
}

}  // namespace
}  // namespace zel::launcher
