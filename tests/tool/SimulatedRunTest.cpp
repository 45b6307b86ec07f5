// A run on simulated devices (a [Simulator] section in the configuration)
// must never pass for an update of real hardware: the progress stream says
// so in its start event and stays pure JSON, and a simulated flash that
// cannot be kept fails the run in both programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/CliDir.h"
#include "tool/ToolDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;
using zel::test::ToolDir;

constexpr uint32_t kFlagOffset = 0x3000;
// A folder that does not exist: the simulated flash cannot be saved there.
constexpr char kUnsavableFlash[] = "/nonexistent-zel-folder/sim-flash.bin";

std::vector<uint8_t> FlaggedImage() {
    std::vector<uint8_t> image(16 * 4096, 0x5A);
    image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    return image;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line of a stream, parsed; a line that is not a JSON object with an
// "event" fails the test.
std::vector<nlohmann::json> StreamEvents(const std::string& stream) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(!event.is_discarded() && event.is_object() && event.contains("event") &&
                    event["event"].is_string())
            << "not an event of the stream: " << line;
        if (!event.is_discarded()) events.push_back(event);
    }
    return events;
}

const nlohmann::json* FindEvent(const std::vector<nlohmann::json>& events, const std::string& name) {
    for (const nlohmann::json& event : events)
        if (event.is_object() && event.value("event", "") == name) return &event;
    return nullptr;
}

// zel-fwtool --progress=json: standard error is the stream, whatever the
// run ends with; what the program says there comes as "message" events.
TEST(SimulatedRunTest, ProgressStreamIsPureJsonAndSaysTheDeviceIsSimulated) {
    struct Case {
        const char* what;
        std::string device;
        std::vector<std::string> args;
        int code;
        bool started;          // the transfer began: a start event
        std::string message;   // part of a message event; empty: none expected
    };
    const Case cases[] = {
        {"a download", "Kind=HidPatch\n", {"download", "fw.bin"}, 0, true, ""},
        {"an upload", "Kind=HidPatch\n", {"upload", "out.bin"}, 0, true, ""},
        {"a download the device refuses", "Kind=HidPatch\nFailDownloads=1\n", {"download", "fw.bin"}, 1, true,
         "zel-fwtool: download failed"},
        {"a download stopped before the transfer", "Kind=HidPatch\n", {"download", "missing.bin"}, 3, false,
         "zel-fwtool: cannot read image missing.bin"},
        {"download --all", "Kind=HidPatch\n", {"download", "fw.bin", "--all"}, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({c.device});
        cli.Dir().Write("cwd/fw.bin", FlaggedImage());
        std::vector<std::string> args = c.args;
        args.push_back("--progress=json");
        ProcessResult result = cli.Run(args);
        EXPECT_EQ(result.code, c.code) << result.err;
        const std::vector<nlohmann::json> events = StreamEvents(result.err);
        EXPECT_FALSE(Has(result.err, "\nzel-fwtool: ") || result.err.rfind("zel-fwtool: ", 0) == 0) << result.err;
        const nlohmann::json* start = FindEvent(events, "start");
        EXPECT_EQ(start != nullptr, c.started) << result.err;
        if (start != nullptr) {
            ASSERT_TRUE(start->contains("simulated")) << start->dump();
            EXPECT_EQ((*start)["simulated"], true);
        }
        if (!c.message.empty()) {
            bool said = false;
            for (const nlohmann::json& event : events)
                said = said || (event.value("event", "") == "message" && Has(event.value("text", ""), c.message));
            EXPECT_TRUE(said) << result.err;
        }
    }
}

// ZelFwTool writes its stream to --progress-fd; the start event says the
// device is simulated, and the notice stays on standard error.
TEST(SimulatedRunTest, ZelFwToolsStreamSaysTheDeviceIsSimulated) {
    ToolDir tool;
    tool.WriteConfig("Kind=HidPatch\n");
    ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
    tool.Dir().Write("fw.bin", FlaggedImage());
    ProcessResult result = zel::test::RunProcess(tool.Dir().File("ZelFwTool"), {"--progress-fd", "3", "-df", "fw.bin"},
                                                 tool.Dir().Path(), {.captureFd3 = true, .environment = {}});
    EXPECT_EQ(result.code, 0) << result.err;
    const std::vector<nlohmann::json> events = StreamEvents(result.fd3);
    const nlohmann::json* start = FindEvent(events, "start");
    ASSERT_NE(start, nullptr) << result.fd3;
    EXPECT_EQ((*start)["simulated"], true);
    EXPECT_TRUE(Has(result.err, "ZelFwTool: running on a simulated device")) << result.err;
}

// A simulated flash that cannot be written back would make the next run
// start from the old flash: the run fails, with each program's failure code.
TEST(SimulatedRunTest, AFlashThatCannotBeSavedFailsTheRun) {
    {
        SCOPED_TRACE("ZelFwTool");
        ToolDir tool;
        tool.WriteRawConfig(zel::test::kConfigSections + "[Simulator]\nFlashFile=" + kUnsavableFlash +
                            "\nKind=HidPatch\n");
        ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
        tool.Dir().Write("fw.bin", FlaggedImage());
        ProcessResult result = tool.Run({"-df", "fw.bin"});
        EXPECT_EQ(result.code, -5);
        EXPECT_EQ(zel::test::WithoutBanner(result.out), "start downloading ...\ndownload firmware failed!\n");
        const std::string said = std::string("ZelFwTool: the simulated flash could not be saved to ") + kUnsavableFlash;
        EXPECT_TRUE(Has(result.err, said)) << result.err;
        EXPECT_EQ(result.err.find(said), result.err.rfind(said)) << "said more than once: " << result.err;
    }
    {
        SCOPED_TRACE("zel-fwtool");
        CliDir cli;
        cli.WriteConfig({"Kind=HidPatch\n"});
        std::vector<uint8_t> config = cli.Dir().Read("ZelDfuTool.ini");
        std::string text(config.begin(), config.end());
        const std::string flashLine = "FlashFile=" + CliDir::FlashFile(1);
        text.replace(text.find(flashLine), flashLine.size(), std::string("FlashFile=") + kUnsavableFlash);
        cli.Dir().Write("ZelDfuTool.ini", text);
        cli.Dir().Write("cwd/fw.bin", FlaggedImage());
        ProcessResult result = cli.Run({"download", "fw.bin"});
        EXPECT_EQ(result.code, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(Has(result.err, "zel-fwtool: download failed: the simulated flash could not be saved")) << result.err;
        const std::string said = std::string("the simulated flash could not be saved to ") + kUnsavableFlash;
        EXPECT_EQ(result.err.find(said), result.err.rfind(said)) << "said more than once: " << result.err;
        ProcessResult streamed = cli.Run({"download", "fw.bin", "--progress=json"});
        EXPECT_EQ(streamed.code, 1);
        const std::vector<nlohmann::json> events = StreamEvents(streamed.err);
        const nlohmann::json* end = FindEvent(events, "end");
        ASSERT_NE(end, nullptr) << streamed.err;
        EXPECT_EQ((*end)["ok"], false);
        EXPECT_EQ((*end)["code"], 1);
    }
}

}  // namespace
