// The JSON result of zel-fwtool's transfer commands and their dry runs, run
// as a script runs them: every output is checked against the schema that
// ships in the package, and against the flash of the simulated devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/CliDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;
using Json = nlohmann::json;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFlagOffset = 0x3000;

std::vector<uint8_t> Image(uint32_t size, uint8_t seed = 0) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((seed ^ 0xA0 ^ (i / kBlock % 0x40)) + i % 13);
    if (size > kFlagOffset + 2) image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    return image;
}

// The schema's violations of a result, empty when it has none.
std::string SchemaViolations(const CliDir& cli, const std::string& text) {
    static int number = 0;
    const std::string name = "result-" + std::to_string(++number) + ".json";
    cli.Dir().Write(name, text);
    ProcessResult check = zel::test::RunProcess("/usr/bin/python3", {ZEL_VALIDATE_SCRIPT, ZEL_RESULT_SCHEMA,
                                                cli.Dir().File(name)}, cli.Cwd());
    return check.code == 0 ? std::string() : check.out + check.err + "in:\n" + text;
}

// The phases a run's progress stream went through.
std::string Phases(const std::string& stream) {
    std::string seen;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        Json event = Json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.is_object() && event["event"] == "phase")
            seen += event["phase"].get<std::string>() + " ";
    }
    return seen;
}

// Runs zel-fwtool with --json, checks that standard output is one result
// that the schema accepts, and returns it.
Json RunForResult(const CliDir& cli, std::vector<std::string> args, ProcessResult* run = nullptr) {
    args.push_back("--json");
    ProcessResult result = cli.Run(args);
    if (run != nullptr) *run = result;
    EXPECT_EQ(SchemaViolations(cli, result.out), "");
    Json json = Json::parse(result.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << result.out << result.err;
    if (json.is_discarded()) return Json::object();
    EXPECT_EQ(json["exit_code"], result.code) << result.err;
    EXPECT_EQ(json["ok"], result.code == 0);
    return json;
}

// What each way a transfer ends puts in its result.
TEST(ResultProcessTest, EachEndOfATransferIsOneResultTheSchemaAccepts) {
    struct Case {
        const char* what;
        std::string device;
        std::vector<std::string> args;
        int code;
        size_t devices;
        std::string result;  // of the one device
        bool hint;           // the device's result carries a hint
    };
    const Case cases[] = {
        {"download", "Kind=HidPatch\n", {"download", "fw.bin"}, 0, 1, "written", false},
        {"dry run", "Kind=HidPatch\n", {"download", "fw.bin", "--dry-run"}, 0, 1, "would-write", false},
        {"dry run without a switch", "Kind=HidPatch\n", {"download", "fw.bin", "--dry-run=no-switch"}, 0, 1,
         "not-compared", false},
        {"failing device", "Kind=HidPatch\nFailDownloads=1\n", {"download", "fw.bin"}, 1, 1, "failed", true},
        {"device in DFU mode without a mask", "Kind=DfuMode\n", {"download", "fw.bin"}, 2, 1, "refused", false},
        {"unreadable image", "Kind=HidPatch\n", {"download", "missing.bin"}, 3, 0, "", false},
        {"no device", "Kind=HidPatch\n", {"download", "fw.bin", "--device", "9-9"}, 5, 0, "", false},
        {"upload", "Kind=HidPatch\n", {"upload", "copy.bin"}, 0, 1, "uploaded", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({c.device});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        ProcessResult run;
        Json result = RunForResult(cli, c.args, &run);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(result["command"], c.args[0]);
        ASSERT_EQ(result["devices"].size(), c.devices) << run.out;
        if (c.devices == 0) continue;
        EXPECT_EQ(result["simulated"], true);
        const Json& device = result["devices"][0];
        EXPECT_EQ(device["result"], c.result);
        EXPECT_EQ(device["exit_code"], c.code);
        EXPECT_EQ(device["port"], "1-1.3");
        EXPECT_FALSE(device["message"].get<std::string>().empty());
        EXPECT_EQ(device["hint"].is_string(), c.hint) << device.dump();
        // A failed transfer names the command the device failed.
        EXPECT_EQ(device["cause"].is_object(), c.result == "failed") << device.dump();
    }
}

// A download tells which blocks it wrote and that it read them back; the
// same download again finds them there and writes none.
TEST(ResultProcessTest, DownloadCountsTheBlocksItWroteAndSkipped) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nSerialNumber=SIM-7\n"});
    cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
    Json first = RunForResult(cli, {"download", "fw.bin"})["devices"][0];
    EXPECT_EQ(first["serial"], "SIM-7");
    EXPECT_EQ(first["sub_version_before"], "00010203");
    // The simulated firmware's sub-version is the image's word at 0x1000.
    EXPECT_EQ(first["sub_version_after"], "a5a4a3a2");
    EXPECT_EQ(first["blocks_selected"], first["blocks_written"]);
    EXPECT_EQ(first["blocks_skipped"], 0);
    EXPECT_EQ(first["verified"], true);
    EXPECT_EQ(first["changed"], true);
    EXPECT_EQ(first["written_blocks"].size(), first["blocks_written"].get<size_t>());

    Json again = RunForResult(cli, {"download", "fw.bin"})["devices"][0];
    EXPECT_EQ(again["result"], "up-to-date");
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(again["blocks_written"], 0);
    EXPECT_EQ(again["blocks_skipped"], first["blocks_selected"]);
    EXPECT_EQ(again["written_blocks"], Json::array());
}

// A dry run writes nothing, and the blocks it says it would write are the
// ones the real download then writes: the changed blocks and, since the
// image flag is invalidated first, the flag's block.
TEST(ResultProcessTest, DryRunWritesNothingAndForeseesTheRealRun) {
    struct Case {
        const char* what;
        std::vector<uint32_t> changedBlocks;
        Json expected;
    };
    const Case cases[] = {
        {"two blocks changed", {2, 5}, Json::array({2, 3, 5})},
        {"the flag's block changed", {3}, Json::array({3})},
        {"nothing changed", {}, Json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({"Kind=HidPatch\n"});
        std::vector<uint8_t> image = Image(8 * kBlock);
        cli.Dir().Write("cwd/fw.bin", image);
        ASSERT_EQ(cli.Run({"download", "fw.bin", "-q"}).code, 0);
        for (uint32_t block : c.changedBlocks) image[block * kBlock + 7] ^= 0x5A;
        cli.Dir().Write("cwd/fw.bin", image);
        const std::vector<uint8_t> before = cli.Dir().Read(CliDir::FlashFile(1));

        ProcessResult dry;
        Json planned = RunForResult(cli, {"download", "fw.bin", "--dry-run", "--progress=json"}, &dry);
        EXPECT_EQ(cli.Dir().Read(CliDir::FlashFile(1)), before) << "a dry run changed the flash";
        EXPECT_EQ(Phases(dry.err), "entering-dfu comparing returning-normal ");
        const Json& device = planned["devices"][0];
        EXPECT_EQ(planned["dry_run"], "full");
        EXPECT_EQ(device["blocks_to_write"], c.expected);
        EXPECT_EQ(device["blocks_written"], 0);
        EXPECT_EQ(device["changed"], !c.changedBlocks.empty());

        Json done = RunForResult(cli, {"download", "fw.bin"})["devices"][0];
        EXPECT_EQ(done["written_blocks"], device["blocks_to_write"]);
    }
}

// Without a switch the device stays in normal mode: the masks and the
// image are told, what would change is not known.
TEST(ResultProcessTest, DryRunWithoutASwitchLeavesTheDeviceInNormalMode) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nSerialNumberAddr=0x2000\n"});
    cli.Dir().Write("cwd/fw.bin", Image(8 * kBlock));
    ProcessResult run;
    Json result = RunForResult(cli, {"download", "fw.bin", "--dry-run=no-switch", "--progress=json"}, &run);
    EXPECT_EQ(Phases(run.err), "");
    EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(1)));
    const Json& device = result["devices"][0];
    EXPECT_EQ(device["mode"], "normal");
    EXPECT_EQ(device["blocks_selected"], 7) << "the serial number's block is left out";
    EXPECT_TRUE(device["blocks_to_write"].is_null());
    EXPECT_TRUE(device["changed"].is_null());
    EXPECT_EQ(device["sub_version_before"], "00010203");
}

// download --all gathers each worker's device into one result; one device
// failing fails the run, and its element says why.
TEST(ResultProcessTest, DownloadAllGathersOneElementPerDevice) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n", "Kind=BootLoader\n", "Kind=HidPatch\nFailDownloads=1\n"});
    cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
    ProcessResult run;
    Json result = RunForResult(cli, {"download", "fw.bin", "--all"}, &run);
    EXPECT_EQ(run.code, 1) << run.err;
    ASSERT_EQ(result["devices"].size(), 3u) << run.out;
    std::map<std::string, std::string> results;
    for (const Json& device : result["devices"]) results[device["port"]] = device["result"];
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"1-1.3", "written"}, {"1-1.4", "written"},
                                                          {"1-1.5", "failed"}}));
    EXPECT_EQ(result["image"]["length"], 16 * kBlock);

    Json planned = RunForResult(cli, {"download", "fw.bin", "--all", "--dry-run"});
    ASSERT_EQ(planned["devices"].size(), 3u);
    for (const Json& device : planned["devices"]) {
        if (device["port"] == "1-1.5") continue;
        EXPECT_EQ(device["result"], "up-to-date") << device.dump();
    }
}

}  // namespace
