// A whole run of the tool as the launcher's worker does it, against a
// stand-in tool: what the tool receives and the message that comes back.
#include "ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
    std::string firmwareFile = "";  // a file beside the tool with this name (its bytes)
};

// "[DFU]\nFirmware=fw-é.bin\n" in UTF-16 with its mark.
std::string Utf16Config(bool bigEndian) {
    const std::wstring text = L"[DFU]\r\nFirmware=fw-\u00e9.bin\r\n";
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : text) {
        const auto high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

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
        // A name is bytes: in a file of a single-byte code page it reaches
        // the tool as those bytes, never re-encoded; UTF-8 and UTF-16 files
        // hand it over in UTF-8.
        {"Latin-1 name", "[DFU]\nFirmware=fw-\xe9.bin\n", kOpenFirmwareFile, L"Firmware download successfully!",
         {"-df", "fw-\xe9.bin"}, true, "fw-\xe9.bin"},
        {"Latin-1 name is not the UTF-8 name", "[DFU]\nFirmware=fw-\xe9.bin\n", kOpenFirmwareFile,
         L"File not exist!", {"-df", "fw-\xe9.bin"}, true, "fw-\xc3\xa9.bin"},
        {"Latin-1 and UTF-8 in one name", "[DFU]\nFirmware=\xc3\xa9-\xe9.bin\n", kOpenFirmwareFile,
         L"Firmware download successfully!", {"-df", "\xc3\xa9-\xe9.bin"}, true, "\xc3\xa9-\xe9.bin"},
        {"UTF-8 name", "[DFU]\nFirmware=fw-\xc3\xa9.bin\n", kOpenFirmwareFile, L"Firmware download successfully!",
         {"-df", "fw-\xc3\xa9.bin"}, true, "fw-\xc3\xa9.bin"},
        {"UTF-16LE file", Utf16Config(false), kOpenFirmwareFile, L"Firmware download successfully!",
         {"-df", "fw-\xc3\xa9.bin"}, true, "fw-\xc3\xa9.bin"},
        {"UTF-16BE file", Utf16Config(true), kOpenFirmwareFile, L"Firmware download successfully!",
         {"-df", "fw-\xc3\xa9.bin"}, true, "fw-\xc3\xa9.bin"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStandInDir dir;
        dir.WriteConfig(c.config);
        if (c.tool) dir.WriteTool(*c.tool, c.executable);
        if (!c.firmwareFile.empty()) dir.WriteFile(c.firmwareFile, "image");
        EXPECT_EQ(RunFirmwareTool(dir.Path()), c.message);
        EXPECT_EQ(dir.ToolRan(), !c.arguments.empty());
        if (dir.ToolRan()) {
            EXPECT_EQ(dir.RecordedArguments(), c.arguments);
        }
    }
}

// Everything until the end of the stream; "<no end>" when the stream is still
// open after a while, because some process other than the tool holds it.
std::string ReadToEnd(int fd) {
    constexpr int kWaitMs = 30000;
    std::string text;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, kWaitMs) != 1) return "<no end>";
        char buffer[4096];
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) return text;
        text.append(buffer, static_cast<size_t>(count));
    }
}

struct StreamCase {
    const char* name;
    std::string config;
    std::string tool;
    std::wstring message;
    std::string stream;  // what the launcher's end of the pipe receives
    bool readerGone = false;  // the launcher's end is closed before the tool runs
};

TEST(LauncherToolRunTest, HandsToolProgressPipeAndSeesItsEnd) {
    const std::vector<StreamCase> cases = {
        {"stream and outcome", kFwBin, "say '{\"event\":\"start\"}'\nsay 'more'\nexit 251",
         L"Firmware download error!", "{\"event\":\"start\"}\nmore\n"},
        {"older tool writes nothing", kFwBin, "exit 0", L"Firmware download successfully!", ""},
        {"tool never started", "[DFU]\n", "exit 0", L"Incorrect firmware file!", ""},
        {"launcher gone: the tool's writes fail, the tool runs on", kFwBin,
         "say one\nsay two\nexit 0", L"Firmware download successfully!", "", true},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        CStandInDir dir;
        dir.WriteConfig(c.config);
        dir.WriteTool(c.tool);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        if (c.readerGone) close(ends[0]);
        EXPECT_EQ(RunFirmwareTool(dir.Path(), ends[1]), c.message);
        if (dir.ToolRan()) {
            std::vector<std::string> arguments = dir.RecordedArguments();
            ASSERT_EQ(arguments.size(), 4u);
            EXPECT_EQ(arguments[0], "--progress-fd");
            EXPECT_EQ(arguments[1], std::to_string(ends[1]));
            EXPECT_EQ(arguments[2], "-df");
        }
        if (!c.readerGone) {
            EXPECT_EQ(ReadToEnd(ends[0]), c.stream);
            close(ends[0]);
        }
    }
}

}  // namespace
}  // namespace zel::launcher
