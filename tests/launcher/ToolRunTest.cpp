// A whole run of the tool as the launcher's worker does it, against a
// stand-in tool: what the tool receives and the message that comes back.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "StandInTool.h"

namespace zel::launcher {
namespace {

struct RunCase {
    const char* name;
    std::string config;
    std::optional<std::string> tool;  // the stand-in's commands; none: no tool
    std::wstring message;
    std::vector<std::string> arguments;  // what the stand-in received; empty: it never ran
    bool executable = true;
};

const std::string kFwBin = "[DFU]\nFirmware=fw.bin\n";

TEST(LauncherToolRunTest, RunsToolAndReportsItsOutcome) {
    const std::vector<RunCase> cases = {
        {"success", kFwBin, "exit 0", L"Firmware download successfully!", {"-df", "fw.bin"}},
        {"name with blanks is one file name", "[DFU]\nFirmware=my fw.bin\n", "exit 254", L"File not exist!",
         {"-df", "my fw.bin"}},
        {"quoted name with blanks", "[DFU]\nFirmware=\"my fw.bin\"\n", "exit 0", L"Firmware download successfully!",
         {"-df", "my fw.bin"}},
        {"options in the value stay part of the name", "[DFU]\nFirmware=x.bin -uf /home/me/notes.txt\n",
         "exit 0", L"Firmware download successfully!", {"-df", "x.bin -uf /home/me/notes.txt"}},
        {"shell syntax is not run", "[DFU]\nFirmware=$(touch pwned) `id`; exit 7\n", "exit 0",
         L"Firmware download successfully!", {"-df", "$(touch pwned) `id`; exit 7"}},
        {"-1", kFwBin, "exit 255", L"Incorrect parameters!", {"-df", "fw.bin"}},
        {"-3", kFwBin, "exit 253", L"Parse file failed!", {"-df", "fw.bin"}},
        {"-4", kFwBin, "exit 252", L"Device enumeration failed!", {"-df", "fw.bin"}},
        {"-5", kFwBin, "exit 251", L"Firmware download error!", {"-df", "fw.bin"}},
        {"-7", kFwBin, "exit 249", L"Unknown error!", {"-df", "fw.bin"}},
        {"1", kFwBin, "exit 1", L"Unknown error!", {"-df", "fw.bin"}},
        {"killed by a signal", kFwBin, "kill -KILL $$", L"Unknown error!", {"-df", "fw.bin"}},
        {"input is empty, output goes nowhere", kFwBin, "cat >/dev/null; seq 100000; exit 0",
         L"Firmware download successfully!", {"-df", "fw.bin"}},
        {"no firmware value", "[DFU]\nFirmware=\n", "exit 0", L"Incorrect firmware file!", {}},
        {"no configuration section", "[Other]\nFirmware=fw.bin\n", "exit 0", L"Incorrect firmware file!", {}},
        {"no tool", kFwBin, std::nullopt, L"CreateProcess failed!", {}},
        {"tool not executable", kFwBin, "exit 0", L"CreateProcess failed!", {}, false},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStandInDir dir;
        dir.WriteConfig(c.config);
        if (c.tool) dir.WriteTool(*c.tool, c.executable);
        EXPECT_EQ(RunFirmwareTool(dir.Path()), c.message);
        EXPECT_EQ(dir.ToolRan(), !c.arguments.empty());
        if (dir.ToolRan()) {
            EXPECT_EQ(dir.RecordedArguments(), c.arguments);
        }
    }
}

}  // namespace
}  // namespace zel::launcher
