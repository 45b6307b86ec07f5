// The bash completion of zel-fwtool, sourced into bash as the shell does,
// completing partial command lines: subcommands, each subcommand's options,
// option values, files, and the devices that the built program lists.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool/CliDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;

// The completions bash offers for `line` (completing its last word; a line
// ending in a blank completes an empty word), one per line, sorted.
std::string Complete(const CliDir& cli, const std::string& line) {
    const std::string script =
        "source '" ZEL_COMPLETION_PATH "' || exit 3\n"
        "line=$1\n"
        "read -r -a COMP_WORDS <<<\"$line\"\n"
        "[[ $line == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "COMP_LINE=$line; COMP_POINT=${#line}\n"
        "_zel_fwtool zel-fwtool \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    const std::string programDir = std::filesystem::path(ZEL_CLI_PATH).parent_path();
    ProcessResult result = zel::test::RunProcess(
        "/bin/bash", {"-c", script, "bash", line}, cli.Cwd(),
        {.captureFd3 = false, .environment = {"PATH=" + programDir + ":/usr/bin:/bin"}, .fd3 = {}});
    EXPECT_EQ(result.code, 0) << result.err;
    return result.out;
}

TEST(CompletionTest, CompletesSubcommandsOptionsFilesAndDevices) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n", "Kind=HidPatch\nSerialNumber=BENCH-2\n"});
    cli.Dir().Write("cwd/fw.bin", std::vector<uint8_t>(16, 0));
    cli.Dir().Write("cwd/flash-old.bin", std::vector<uint8_t>(16, 0));
    const std::string config = "--config " + cli.Config();
    struct Case {
        const char* what;
        std::string line;
        std::string completions;
    };
    const Case cases[] = {
        {"subcommands", "zel-fwtool d", "doctor\ndownload\n"},
        {"subcommands after --config", "zel-fwtool " + config + " u", "udev-rules\nupload\n"},
        {"global options", "zel-fwtool --v", "--version\n"},
        {"options of download", "zel-fwtool download --no", "--no-skip\n--no-verify\n"},
        {"options of upload", "zel-fwtool upload out.bin --f", "--force\n"},
        {"options of list", "zel-fwtool list --", "--config\n--help\n--json\n--quiet\n"},
        {"values of --progress", "zel-fwtool download fw.bin --progress ", "auto\njson\n"},
        {"image files", "zel-fwtool download f", "flash-old.bin\nfw.bin\n"},
        {"devices: port paths and serial numbers", "zel-fwtool " + config + " download fw.bin --device ",
         "1-1.3\n1-1.4\nBENCH-2\nSIM-0001\n"},
        {"devices by a partial name", "zel-fwtool " + config + " info -d 1-1.", "1-1.3\n1-1.4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Complete(cli, c.line), c.completions) << c.line;
    }
}

}  // namespace
