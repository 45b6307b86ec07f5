// zel-fwtool doctor run as a person runs it: on this machine's real /sys,
// /dev, /proc and /run, with a configuration for trying the tool. What the
// system holds differs from machine to machine; which configuration is
// used and why, the checks' order and form, and the exit status that
// follows from them do not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/CliDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DoctorProcessTest, TellsWhichConfigurationAndWhyOnTheRealSystem) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n"});
    ProcessResult result = cli.Run({"doctor", "--json"});
    ASSERT_TRUE(result.code == 0 || result.code == 1) << result.err;
    EXPECT_EQ(result.err, "");
    const nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["exit_code"], result.code);
    EXPECT_EQ(report["result"] == "problem", result.code == 1);
    const nlohmann::json& checks = report["checks"];
    ASSERT_GE(checks.size(), 11u);
    const nlohmann::json& configuration = checks[0];
    EXPECT_EQ(configuration["name"], "configuration");
    EXPECT_EQ(configuration["status"], "warning");
    EXPECT_TRUE(Has(configuration["detail"], cli.Config() + "ZelDfuTool.ini (given with --config): loads"))
        << configuration["detail"];
    EXPECT_TRUE(Has(configuration["detail"], "[Simulator] section")) << configuration["detail"];
    // Every check in its place, whatever it found.
    std::vector<std::string> names;
    for (const nlohmann::json& check : checks) {
        const std::string name = check["name"];
        if (names.empty() || names.back() != name) names.push_back(name);
        EXPECT_TRUE(check["status"] == "ok" || check["status"] == "warning" || check["status"] == "problem");
        EXPECT_EQ(check["fix"].is_null(), check["status"] == "ok") << name;
    }
    const std::string nodes = names[4];
    EXPECT_TRUE(nodes == "access" || nodes == "devices") << nodes;
    const std::vector<std::string> expected = {"configuration", "flash table", "boot files", "udev rule", nodes,
                                               "session", "udev", "uevents", "kernel", "virtualisation", "hub"};
    EXPECT_EQ(names, expected);
    // The simulated devices are not touched: no flash file is written.
    EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(1)));
}

TEST(DoctorProcessTest, TextNamesTheLookupAndTheExitStatusFollowsTheProblems) {
    struct Case {
        const char* what;
        bool viaEnvironment;
        bool configured;
        std::string detail;
    };
    const Case cases[] = {
        {"named by the environment", true, true, "ZelDfuTool.ini (named by $ZEL_FWTOOL_CONFIG): loads"},
        {"a folder without a configuration", false, false, "ZelDfuTool.ini (given with --config) does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        if (c.configured) cli.WriteConfig({"Kind=HidPatch\n"});
        ProcessResult result = c.viaEnvironment
                                   ? cli.RunBare({"doctor"}, {.environment = {"ZEL_FWTOOL_CONFIG=" + cli.Config()}})
                                   : cli.Run({"doctor"});
        EXPECT_TRUE(Has(result.out, c.detail)) << result.out;
        EXPECT_TRUE(Has(result.out, "configuration   " + cli.Config())) << result.out;
        const bool problem = Has(result.out, "\nresult: problem (");
        EXPECT_EQ(result.code, problem ? 1 : 0) << result.out;
        if (!c.configured) {
            EXPECT_TRUE(Has(result.out, "problem  configuration   ")) << result.out;
            EXPECT_EQ(result.code, 1);
        }
    }
}

// Every "no device" and "no access" explanation points to doctor.
TEST(DoctorProcessTest, NoDeviceAndNoAccessHintsNameDoctor) {
    const char* hint = "'zel-fwtool doctor' checks the configuration, the udev rule, access to the devices";
    struct Case {
        const char* what;
        std::string device;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no access", "Kind=HidPatch\nNoAccess=1\n", {"download", "fw.bin"}},
        {"no device that can be updated", "Kind=HidPatch\nDfuSupport=0\n", {"upload", "out.bin"}},
        {"none listed", "Kind=HidPatch\nNoAccess=1\n", {"list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({c.device});
        cli.Dir().Write("cwd/fw.bin", std::string(4096, 'x'));
        ProcessResult result = cli.Run(c.args);
        EXPECT_TRUE(Has(result.err, hint)) << result.err;
        // Said once, also when the access hint and the list of what was seen
        // both end in it.
        EXPECT_EQ(result.err.find(hint), result.err.rfind(hint)) << result.err;
    }
}

}  // namespace
