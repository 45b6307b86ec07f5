// What the packages take from a configuration at build time: the udev rules
// and boot file names (zel-config-export) and the simulated device's boot
// files (zel-sim-boot-files), each read through the tool's own loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/BootImage.h"
#include "tool/TempDir.h"
#include "tool/ToolProcess.h"

namespace {

using zel::test::ProcessResult;
using zel::test::RunProcess;
using zel::test::TempDir;

// A header line and one chip row; each ConfigDir encrypts this text into zel.dat, which every
// export reads (the last case of RefusesAConfigurationTheToolCannotLoad removes it and expects
// exit code 1).
const std::string kFlashTable = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";

// Name lists and the flash table every configuration below shares.
const std::string kChipsetInfo =
    "[ChipsetInfo]\n"
    "ControllerNum=5\n"
    "ControllerName0=KR7120\n"
    "ControllerName1=\n"
    "ControllerName2=KR7126\n"
    "ControllerName3=KR7120\n"
    "ControllerName4=Family4\n"
    "HDCodecNum=1\n"
    "HDCodecName0=HD\n"
    "IISCodecNum=1\n"
    "IISCodecName0=IIS\n";

// A temporary directory laid out as the tools expect it: the given ini as ZelDfuTool.ini, plus
// zel.dat made from kFlashTable by the flash-table tool's encrypt command.
class ConfigDir {
public:
    explicit ConfigDir(const std::string& ini) {
        dir_.Write("ZelDfuTool.ini", ini);
        dir_.Write("flash-table.txt", kFlashTable);
        // zel.dat is written before any export runs, so tests that want it gone must remove it
        // after construction.
        RunProcess(ZEL_FLASH_TABLE_PATH,
                   {"--ini", dir_.File("ZelDfuTool.ini"), "encrypt", dir_.File("flash-table.txt"),
                    dir_.File("zel.dat")},
                   dir_.Path());
    }
    const TempDir& Dir() const { return dir_; }
    ProcessResult Export(const std::string& what) const {
        // The export kind ("udev-rules" or "boot-files") comes first, then the directory, which is
        // also the working directory.
        return RunProcess(ZEL_CONFIG_EXPORT_PATH, {what, dir_.Path()}, dir_.Path());
    }

private:
    TempDir dir_;
};

// The lines that are not comments or blank.
std::vector<std::string> Rules(const std::string& text) {
    std::vector<std::string> rules;
    // Keeps the order of the output; only empty lines and lines whose first character is '#' are
    // dropped, so a line of spaces would be kept.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    return rules;
}

// The expected udev line for one identity; callers pass lower-case four-digit hex, so the ini's
// 0x1A2B is expected as "1a2b".
std::string Rule(const std::string& vendor, const std::string& product) {
    return "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product +
           "\", TAG+=\"uaccess\"";
}

TEST(ConfigExport, UdevRulesCoverTheDfuIdentityAndEveryConfiguredIdentityOnce) {
    // ID1 repeats ID0's identity with another release; the empty ID3 ends
    // the table as it does for the library, so ID4 is not a known identity.
    // Info0 repeats a known identity; the hex is written in upper case.
    ConfigDir config(
        "[KnownIDs]\nNum=5\n"
        "ID0=0x1A2B, 0x3C4D, 0x0100\n"
        "ID1=1a2b, 3c4d, 0200\n"
        "ID2=0xABCD, 0x0001, 0x0001\n"
        "ID4=0x9999, 0x8888, 0x0001\n"
        "[DfuPatchInfos]\nNum=2\n"
        "Info0=0x1A2B, 0x3C4D, 0x0100, 0x00010200, 2, 0\n"
        "Info1=0x5E6F, 0x7081, 0x0100, 0x00010200, 1, 0x80\n" +
        kChipsetInfo);
    ProcessResult result = config.Export("udev-rules");
    ASSERT_EQ(result.code, 0);
    // Expected order: the DFU identity, then KnownIDs in table order (ID1 dropped as a repeat of
    // ID0, ID4 never reached), then DfuPatchInfos (Info0 dropped as a repeat, Info1 added).
    EXPECT_EQ(Rules(result.out), (std::vector<std::string>{Rule("040d", "37ff"), Rule("1a2b", "3c4d"),
                                                           Rule("abcd", "0001"), Rule("5e6f", "7081")}));
}

TEST(ConfigExport, EmptyTablesGiveTheDfuIdentityAlone) {
    // An empty ID0 and an empty Info0 end both tables at their first entry.
    ConfigDir config("[KnownIDs]\nNum=1\nID0=\n[DfuPatchInfos]\nNum=1\nInfo0=\n" + kChipsetInfo);
    ProcessResult result = config.Export("udev-rules");
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(Rules(result.out), std::vector<std::string>{Rule("040d", "37ff")});
}

TEST(ConfigExport, BootFilesAreTheControllerNamesEachOnce) {
    ConfigDir config("[KnownIDs]\nNum=1\nID0=\n[DfuPatchInfos]\nNum=1\nInfo0=\n" + kChipsetInfo);
    ProcessResult result = config.Export("boot-files");
    ASSERT_EQ(result.code, 0);
    // Names are listed in order of first appearance: the empty ControllerName1 is skipped and
    // ControllerName3 repeats KR7120, so five entries give three files.
    EXPECT_EQ(result.out, "KR7120.bin\nKR7126.bin\nFamily4.bin\n");
}

TEST(ConfigExport, RefusesAConfigurationTheToolCannotLoad) {
    // Each ini must fail to load; both export kinds must then exit with 1 and write nothing to
    // standard output.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no [KnownIDs]", "[DfuPatchInfos]\nNum=1\nInfo0=\n" + kChipsetInfo},
        {"no codec names", "[KnownIDs]\nNum=1\nID0=\n[DfuPatchInfos]\nNum=1\nInfo0=\n"
                           "[ChipsetInfo]\nControllerNum=1\nControllerName0=A\n"},
    };
    for (const auto& [name, ini] : cases) {
        SCOPED_TRACE(name);
        ConfigDir config(ini);
        for (const char* what : {"udev-rules", "boot-files"}) {
            ProcessResult result = config.Export(what);
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.out, "");
        }
    }
    // A valid configuration whose zel.dat is deleted after it was made.
    ConfigDir withoutFlashTable("[KnownIDs]\nNum=1\nID0=\n[DfuPatchInfos]\nNum=1\nInfo0=\n" + kChipsetInfo);
    std::remove(withoutFlashTable.Dir().File("zel.dat").c_str());
    EXPECT_EQ(withoutFlashTable.Export("udev-rules").code, 1);
}

TEST(SimBootFiles, OneBootFileTheSimulatedDeviceTakesPerControllerFamily) {
    ConfigDir config("[KnownIDs]\nNum=1\nID0=\n[DfuPatchInfos]\nNum=1\nInfo0=\n" + kChipsetInfo);
    // The tool writes its boot files into the configuration's directory.
    ASSERT_EQ(RunProcess(ZEL_SIM_BOOT_FILES_PATH, {config.Dir().Path()}, config.Dir().Path()).code, 0);
    // KR7120 names families 0 and 3: the later one is written last.
    const std::vector<std::pair<std::string, uint8_t>> expected = {
        {"KR7120.bin", 3}, {"KR7126.bin", 2}, {"Family4.bin", 4}};
    // Each family number is the controller's index in the name list: KR7126 is index 2, Family4
    // index 4.
    for (const auto& [name, family] : expected) {
        SCOPED_TRACE(name);
        std::ifstream file(config.Dir().File(name), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(zel::sim::CheckBootImage(bytes.data(), bytes.size(), family), zel::sim::BootImageCheck::Valid);
    }
}

}  // namespace
