// Failures that say what the device answered, and the report trace: the
// built programs against simulated devices whose faults hit one report of a
// run. Where a fault lands is found in the report log of the same run
// without it, so that the cases name commands, not report numbers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tool/CliDir.h"
#include "tool/FlashImages.h"
#include "tool/ReportLogFile.h"

namespace {

using zel::test::CliDir;
using zel::test::LoggedReport;
using zel::test::ProcessResult;
using zel::test::ReadReportLog;

constexpr uint32_t kBlock = 4096;
constexpr char kLog[] = "dev.log";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

uint32_t BigEndianAt(const LoggedReport& report, size_t at) {
    return (uint32_t{report.bytes[at]} << 24) | (uint32_t{report.bytes[at + 1]} << 16) |
           (uint32_t{report.bytes[at + 2]} << 8) | report.bytes[at + 3];
}

// Where in a clean run's log a fault is to land: the 1-based number of a
// report (the device counts reports so), and what the expected text needs
// to know of the run.
struct Landing {
    int report = 0;
    std::string address;  // hex, of the flash command the report belongs to
};
using Locate = std::function<Landing(const std::vector<LoggedReport>&)>;

// The answer to the first request with this command code.
Locate AnswerTo(int code) {
    return [code](const std::vector<LoggedReport>& log) {
        for (size_t i = 0; i + 1 < log.size(); ++i)
            if (log[i].IsRequest(code)) return Landing{static_cast<int>(i + 2), {}};
        return Landing{};
    };
}

// The first request with this command code.
Locate Request(int code) {
    return [code](const std::vector<LoggedReport>& log) {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].IsRequest(code)) return Landing{static_cast<int>(i + 1), {}};
        return Landing{};
    };
}

// A data report in the middle of the first download of a whole block.
Locate InsideFirstBlock() {
    return [](const std::vector<LoggedReport>& log) {
        constexpr size_t kChunksIn = 5;
        for (size_t i = 0; i < log.size(); ++i) {
            if (!log[i].IsRequest(0x87) || BigEndianAt(log[i], 6) != kBlock) continue;
            return Landing{static_cast<int>(i + 1 + 2 * kChunksIn), Hex(BigEndianAt(log[i], 2))};
        }
        return Landing{};
    };
}

struct CauseCase {
    const char* name;
    std::string device;  // the [Simulator] lines
    // The fault: its key (set to the located report) and further lines.
    std::string faultKey;
    std::string faultLines;
    Locate locate;
    std::string failure;  // the cause's "failure" in the JSON end event
    std::string command;
    // What standard error says; "ADDRESS" stands for the located address.
    std::string said;
};

std::string WithAddress(std::string text, const std::string& address) {
    const size_t at = text.find("ADDRESS");
    if (at != std::string::npos) text.replace(at, 7, address);
    return text;
}

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.name; }

// The report a fault lands on, from a clean run of the same download.
Landing Landed(const CauseCase& c, uint32_t imageBlocks = 8) {
    if (!c.locate) return {};
    CliDir clean;
    clean.WriteConfig({c.device + "ReportLog=" + kLog + "\n"});
    clean.Dir().Write("cwd/fw.bin", zel::test::Image(imageBlocks * kBlock));
    const ProcessResult run = clean.Run({"--quiet", "download", "fw.bin"});
    EXPECT_EQ(run.code, 0) << run.err;
    return c.locate(ReadReportLog(clean.Dir().File(kLog)));
}

class CauseTest : public testing::TestWithParam<CauseCase> {};

// zel-fwtool says which command failed, how, and after how many tries, on
// standard error and in the end event of its JSON progress; the exit code
// stays that of a failed update.
TEST_P(CauseTest, FailureNamesTheCommandAndWhatTheDeviceDid) {
    const CauseCase& c = GetParam();
    const Landing landing = Landed(c);
    std::string lines = c.device + c.faultLines;
    if (!c.faultKey.empty()) {
        ASSERT_GT(landing.report, 0) << "the clean run never reached the report the fault is for";
        lines += c.faultKey + "=" + std::to_string(landing.report) + "\n";
    }
    CliDir cli;
    cli.WriteConfig({lines});
    cli.Dir().Write("cwd/fw.bin", zel::test::Image(8 * kBlock));
    const ProcessResult result = cli.Run({"download", "fw.bin", "--progress=json"});
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string said = WithAddress(c.said, landing.address);
    EXPECT_TRUE(Has(result.err, "zel-fwtool: download failed " + said)) << result.err;

    std::optional<nlohmann::json> end;
    std::istringstream stream(result.err);
    for (std::string line; std::getline(stream, line);) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "end") end = event;
    }
    ASSERT_TRUE(end.has_value()) << result.err;
    ASSERT_TRUE(end->contains("cause")) << end->dump();
    const nlohmann::json& cause = (*end)["cause"];
    EXPECT_EQ(cause["failure"], c.failure);
    EXPECT_EQ(cause["command"], c.command);
    EXPECT_TRUE(Has(said, cause["text"].get<std::string>())) << cause.dump();
}

const CauseCase kCauses[] = {
    {"EveryDownloadRefused", "Kind=HidPatch\nFailDownloads=1\n", "", "", nullptr, "refused", "FlashDownload",
     "after 10 tries: the device refused FlashDownload at 0x3000, 2 bytes: status 0x01"},
    {"FlashParametersRefused", "Kind=HidPatch\n", "AnswerStatusAtReport", "AnswerStatus=0x03\n", AnswerTo(0x85),
     "refused", "SetFlashParam", "on the way into DFU mode: the device refused SetFlashParam: status 0x03"},
    {"RamCopyStalled", "Kind=HidPatch\n", "FailReport", "", Request(0x83), "stalled", "RamCopyData",
     "on the way into DFU mode: the device stalled RamCopyData"},
    {"ChipIdIsNoise", "Kind=HidPatch\n", "AnswerGarbageFromReport", "", Request(0x84), "bad-answer", "FlashAccess",
     "on the way into DFU mode: the device answered FlashAccess with something that does not fit: the flash chip "
     "answers its read-ID command with 95 D0 0B, which no chip of the flash table does"},
    {"FlashReadsBackOtherBytes", "Kind=HidPatch\nWriteProtected=5000, 6000\n", "", "", nullptr, "bad-answer",
     "FlashUpload",
     "after 10 tries: the device answered FlashUpload at 0x5000, 4096 bytes with something that does not fit: the "
     "flash reads back other bytes than were written"},
    {"LeftTheBusInsideABlock", "Kind=HidPatch\n", "DropOffAtReport", "", InsideFirstBlock(), "left-bus",
     "FlashDownload", "after 1 try: the device left the bus during FlashDownload at 0xADDRESS, 4096 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Faults, CauseTest, testing::ValuesIn(kCauses),
                         [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// ZelFwTool's standard output and exit code stay as they were; the cause is
// added on standard error.
TEST(CauseToolTest, ZelFwToolAddsTheCauseOnStandardErrorOnly) {
    zel::test::ToolDir tool;
    tool.WriteConfig("Kind=HidPatch\nFailDownloads=1\n");
    ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
    tool.Dir().Write("fw.bin", zel::test::Image(8 * kBlock));
    const ProcessResult result = tool.Run({"-df", "fw.bin"});
    EXPECT_EQ(zel::test::WithoutBanner(result.out), "start downloading ...\ndownload firmware failed!\n");
    EXPECT_EQ(result.code, -5);
    EXPECT_TRUE(Has(result.err, "ZelFwTool: download failed after 10 tries: the device refused FlashDownload at "
                                "0x3000, 2 bytes: status 0x01\n"))
        << result.err;
}

// One line of a trace: "TIME PORT DECODED[ FAILED ...] | BYTES".
struct TraceLine {
    double seconds = 0;
    std::string port;
    std::string decoded;
    bool ok = true;
    std::vector<uint8_t> bytes;
};

std::vector<TraceLine> ReadTrace(const std::string& text) {
    std::vector<TraceLine> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.empty() || line[0] == '#') continue;
        TraceLine traced;
        const size_t bar = line.find(" | ");
        std::istringstream head(line.substr(0, bar));
        head >> traced.seconds >> traced.port;
        std::getline(head >> std::ws, traced.decoded);
        const size_t failed = traced.decoded.find(" FAILED");
        traced.ok = failed == std::string::npos;
        if (!traced.ok) traced.decoded.erase(failed);
        std::istringstream bytes(bar == std::string::npos ? "" : line.substr(bar + 3));
        for (std::string byte; bytes >> byte;) traced.bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        lines.push_back(traced);
    }
    return lines;
}

// The trace of a download holds every report of the simulated bus's log, in
// its order, with its bytes and its outcome, each decoded; a stalled report
// is marked failed. (The log is the device's side of the wire.)
TEST(TraceTest, TraceOfADownloadIsTheWireLogDecoded) {
    struct Case {
        const char* what;
        std::string fault;
    };
    // The stall hits a data report inside a block; the try after it succeeds.
    const CauseCase located{"", "Kind=HidPatch\n", "", "", InsideFirstBlock(), "", "", ""};
    const Case cases[] = {{"clean", ""},
                          {"a stalled report", "FailReport=" + std::to_string(Landed(located, 4).report) + "\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({"Kind=HidPatch\nReportLog=" + std::string(kLog) + "\n" + c.fault});
        cli.Dir().Write("cwd/fw.bin", zel::test::Image(4 * kBlock));
        const ProcessResult result = cli.Run({"--trace", "trace.txt", "--quiet", "download", "fw.bin"});
        EXPECT_EQ(result.code, 0) << result.err;
        const std::vector<uint8_t> bytes = cli.Dir().Read("cwd/trace.txt");
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.rfind("# zel-fwtool report trace, process ", 0), 0u) << text;
        const std::vector<LoggedReport> log = ReadReportLog(cli.Dir().File(kLog));
        const std::vector<TraceLine> trace = ReadTrace(text);
        ASSERT_EQ(trace.size(), log.size());
        bool stalled = false;
        for (size_t i = 0; i < log.size(); ++i) {
            SCOPED_TRACE("report " + std::to_string(i + 1) + ": " + trace[i].decoded);
            EXPECT_EQ(trace[i].decoded.substr(0, 4), log[i].direction == "SetOutput" ? "SET " : "GET ");
            EXPECT_EQ(trace[i].bytes, log[i].bytes);
            EXPECT_EQ(trace[i].ok, log[i].ok);
            EXPECT_EQ(trace[i].port, "1-1.3");
            EXPECT_FALSE(Has(trace[i].decoded, "unknown"));
            if (i > 0) {
                EXPECT_GE(trace[i].seconds, trace[i - 1].seconds);
            }
            stalled = stalled || !trace[i].ok;
        }
        EXPECT_EQ(stalled, !c.fault.empty());
        // A block's download: its header, its data and the device's status.
        auto header = std::find_if(trace.begin(), trace.end(), [](const TraceLine& line) {
            return line.decoded.rfind("SET 87 FlashDownload", 0) == 0 && Has(line.decoded, " len 4096");
        });
        ASSERT_GE(std::distance(header, trace.end()), 3) << "no block was downloaded";
        const uint32_t address = (uint32_t{header->bytes[2]} << 24) | (uint32_t{header->bytes[3]} << 16) |
                                 (uint32_t{header->bytes[4]} << 8) | header->bytes[5];
        char expected[64];
        std::snprintf(expected, sizeof(expected), "SET 87 FlashDownload 0x%08X len 4096", address);
        EXPECT_EQ(header->decoded, expected);
        EXPECT_EQ(header[1].decoded, "SET data 32 bytes");
        EXPECT_EQ(header[2].decoded, "GET status 00");
    }
}

// A trace is added to an earlier trace, never to another file: naming the
// image (or a link to it), any file that is not a trace, a device node or a
// FIFO that nothing reads, by mistake, changes nothing and ends before any
// device is touched.
TEST(TraceTest, TraceAddsToAnEarlierTraceOnly) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nReportLog=" + std::string(kLog) + "\n"});
    const std::vector<uint8_t> image = zel::test::Image(2 * kBlock);
    cli.Dir().Write("cwd/fw.bin", image);
    cli.Dir().Write("cwd/notes.txt", "my notes\n");
    std::filesystem::create_symlink("fw.bin", cli.CwdFile("link-to-image"));
    ASSERT_EQ(mkfifo(cli.CwdFile("unread-fifo").c_str(), 0600), 0);
    const std::pair<const char*, const char*> refusals[] = {
        {"fw.bin", "it is a file of the run itself"},
        {"notes.txt", "it exists and is not a trace"},
        {"link-to-image", "it is a file of the run itself"},
        {"/dev/null", "it is not a regular file or a pipe"},
        {"unread-fifo", "it is a FIFO that nothing reads"},
    };
    for (const auto& [file, why] : refusals) {
        SCOPED_TRACE(file);
        const ProcessResult refused = cli.Run({"--trace", file, "download", "fw.bin"});
        EXPECT_EQ(refused.code, 3);
        EXPECT_TRUE(Has(refused.err, "zel-fwtool: cannot write the trace " + std::string(file) + ": " + why))
            << refused.err;
    }
    // A trace named like an image or an upload that does not exist yet
    // would create it: the run's own files are never its trace.
    for (const std::vector<std::string>& run : {std::vector<std::string>{"--trace", "new.bin", "download", "new.bin"},
                                                std::vector<std::string>{"--trace", "up.bin", "upload", "./up.bin"}}) {
        SCOPED_TRACE(run[3]);
        const ProcessResult refused = cli.Run(run);
        EXPECT_EQ(refused.code, 3);
        EXPECT_TRUE(Has(refused.err, "zel-fwtool: cannot write the trace " + run[1] + ": it is a file of the run itself"))
            << refused.err;
        EXPECT_FALSE(cli.Dir().Exists("cwd/" + run[1]));
    }
    EXPECT_EQ(cli.Dir().Read("cwd/fw.bin"), image);
    EXPECT_EQ(cli.Dir().Read("cwd/notes.txt"), std::vector<uint8_t>({'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'}));
    EXPECT_FALSE(cli.Dir().Exists(kLog));

    ASSERT_EQ(cli.Run({"--trace", "trace.txt", "list"}).code, 0);
    ASSERT_EQ(cli.Run({"--trace", "trace.txt", "list"}).code, 0);
    const std::vector<uint8_t> bytes = cli.Dir().Read("cwd/trace.txt");
    const std::string text(bytes.begin(), bytes.end());
    size_t headers = 0;
    for (size_t at = text.find("# zel-fwtool report trace"); at != std::string::npos;
         at = text.find("# zel-fwtool report trace", at + 1))
        ++headers;
    EXPECT_EQ(headers, 2u) << text;
    EXPECT_EQ(ReadTrace(text).size(), ReadReportLog(cli.Dir().File(kLog)).size());
}

}  // namespace
