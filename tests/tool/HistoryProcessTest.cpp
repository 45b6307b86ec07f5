// zel-fwtool's history: every download that reached a device, successful or
// not, is one line of history.jsonl in the state folder, and `history`
// shows them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/CliDir.h"
#include "tool/ToolDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;
using Json = nlohmann::json;

constexpr uint32_t kBlock = 4096;

std::vector<uint8_t> Image(uint32_t size) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(0x30 + i / kBlock + i % 7);
    return image;
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

Json ParsedHistory(const CliDir& cli, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"history", "--json"});
    ProcessResult shown = cli.Run(args);
    EXPECT_EQ(shown.code, 0) << shown.err;
    return Json::parse(shown.out, nullptr, false);
}

class HistoryProcessTest : public testing::Test {
protected:
    void SetUp() override {
        cli_.WriteConfig({"Kind=HidPatch\nSerialNumber=ONE\n", "Kind=HidPatch\nSerialNumber=TWO\nFailDownloads=1\n"});
        cli_.Dir().Write("cwd/fw.bin", Image(8 * kBlock));
    }
    std::string HistoryFile() const { return cli_.StateFolder() + "history.jsonl"; }

    CliDir cli_;
};

// Successes and failures are recorded; a dry run, an upload and a run that
// found no device are not.
TEST_F(HistoryProcessTest, EveryDownloadThatReachedADeviceIsOneLine) {
    struct Run {
        std::vector<std::string> args;
        int code;
        const char* recorded;  // its result in the history, or nullptr
    };
    const Run runs[] = {
        {{"download", "fw.bin", "--device", "ONE"}, 0, "written"},
        {{"download", "fw.bin", "--device", "ONE"}, 0, "up-to-date"},
        {{"download", "fw.bin", "--device", "ONE", "--dry-run"}, 0, nullptr},
        {{"upload", "copy.bin", "--device", "ONE"}, 0, nullptr},
        {{"download", "fw.bin", "--device", "TWO"}, 1, "failed"},
        {{"download", "fw.bin", "--device", "NONE"}, 5, nullptr},
    };
    std::vector<std::string> expected;
    for (const Run& run : runs) {
        ProcessResult result = cli_.Run(run.args);
        ASSERT_EQ(result.code, run.code) << result.err;
        if (run.recorded != nullptr) expected.push_back(run.recorded);
    }
    std::vector<std::string> recorded;
    for (const std::string& text : Lines(HistoryFile())) {
        Json line = Json::parse(text);
        recorded.push_back(line["device"]["result"]);
        EXPECT_EQ(line["command"], "download");
        EXPECT_EQ(line["simulated"], true);
        EXPECT_EQ(line["image"]["path"], cli_.CwdFile("fw.bin"));
        EXPECT_EQ(line["image"]["sha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(recorded, expected);

    Json two = ParsedHistory(cli_, {"--device", "TWO"});
    ASSERT_EQ(two.size(), 1u) << two.dump();
    EXPECT_EQ(two[0]["device"]["serial"], "TWO");
    EXPECT_EQ(two[0]["device"]["exit_code"], 1);
    EXPECT_FALSE(two[0]["device"]["hint"].is_null());

    ProcessResult table = cli_.Run({"history", "--device", "ONE"});
    EXPECT_NE(table.out.find("TIME "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("ONE     up-to-date  0 "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("TWO"), std::string::npos) << table.out;
}

// A last line that a crash cut off is skipped, and the next update still
// gets a whole line of its own.
TEST_F(HistoryProcessTest, ATornLastLineIsSkipped) {
    ASSERT_EQ(cli_.Run({"download", "fw.bin", "--device", "ONE"}).code, 0);
    // A line of another shape (a later version's, an edited one) is shown
    // as far as it goes.
    std::ofstream(HistoryFile(), std::ios::app) << R"({"simulated":"yes","device":5,"image":[]})" << "\n";
    // A line nested far deeper than ours is skipped, not printed.
    const size_t deep = 200000;
    std::ofstream(HistoryFile(), std::ios::app)
        << R"({"time":"z","device":)" << std::string(deep, '[') << std::string(deep, ']') << "}\n";
    std::ofstream(HistoryFile(), std::ios::app) << R"({"time":"2026-01-01T00:00:00Z","command":"downl)";
    ASSERT_EQ(cli_.Run({"download", "fw.bin", "--device", "ONE"}).code, 0);
    const std::vector<std::string> lines = Lines(HistoryFile());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(Json::parse(lines[4], nullptr, false).is_object()) << lines[4];
    ProcessResult table = cli_.Run({"history"});
    EXPECT_EQ(table.code, 0) << table.err;
    ProcessResult all = cli_.Run({"history", "--json"});
    EXPECT_EQ(all.code, 0) << all.err;
    Json shown = ParsedHistory(cli_, {"--device", "ONE"});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["device"]["result"], "up-to-date");
}

// Workers of download --all append at the same time: a whole line each.
TEST_F(HistoryProcessTest, ParallelWorkersEachAppendAWholeLine) {
    cli_.WriteConfig({"Kind=HidPatch\n", "Kind=BootLoader\n", "Kind=HidPatch\n", "Kind=HidPatch\n"});
    ASSERT_EQ(cli_.Run({"download", "fw.bin", "--all"}).code, 0);
    std::set<std::string> ports;
    for (const std::string& line : Lines(HistoryFile())) ports.insert(Json::parse(line)["device"]["port"].get<std::string>());
    EXPECT_EQ(ports, (std::set<std::string>{"1-1.3", "1-1.4", "1-1.5", "1-1.6"}));
    EXPECT_EQ(Lines(HistoryFile()).size(), 4u);
}

// ZelFwTool's downloads (the launcher's) are in the same history, which
// zel-fwtool shows.
TEST_F(HistoryProcessTest, ZelFwToolDownloadsAreInTheHistoryToo) {
    zel::test::ToolDir tool;
    tool.WriteConfig("Kind=HidPatch\nSerialNumber=LAUNCHED\n");
    ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
    std::filesystem::create_directories(tool.Dir().File("cwd"));
    // ZelFwTool looks for a name without '/' in its program folder.
    tool.Dir().Write("fw.bin", Image(8 * kBlock));
    const std::vector<std::string> state = {"XDG_STATE_HOME=" + cli_.StateHome()};
    for (int run = 0; run < 2; ++run) {
        ProcessResult result = zel::test::RunProcess(tool.Dir().File("ZelFwTool"), {"-df", "fw.bin", "--skip-unchanged"},
                                                     tool.Dir().File("cwd"),
                                                     {.captureFd3 = false, .environment = state, .fd3 = {}});
        ASSERT_EQ(result.code, 0) << result.out << result.err;
    }
    Json shown = ParsedHistory(cli_, {"--device", "LAUNCHED"});
    ASSERT_EQ(shown.size(), 2u) << shown.dump();
    EXPECT_EQ(shown[0]["program"], "ZelFwTool");
    EXPECT_EQ(shown[0]["device"]["result"], "written");
    EXPECT_EQ(shown[1]["device"]["result"], "up-to-date");
    EXPECT_EQ(shown[1]["image"]["path"], tool.Dir().File("fw.bin"));
}

}  // namespace
