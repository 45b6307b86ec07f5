// Loading the configuration file and the flash table, and publishing the
// tables to the library.
#include "core/DfuToolConfig.h"

#include <gtest/gtest.h>

#include "core/FlashTable.h"
#include "tool/TempDir.h"

namespace {

using zel::test::TempDir;
using zel::tool::CDfuToolConfig;

// The complete configuration still has gaps the tests depend on: ID1 is absent although Num=3,
// Info0 gives abcd, 1234 and 200 without 0x yet they are expected as hex, Info1 gives two of six
// numbers, and ControllerName1 is absent although ControllerNum=2.
const std::string kCompleteIni =
    "[KnownIDs]\n"
    "Num=3\n"
    "ID0=0x1209, 0x0001, 0x0100\n"
    "ID2=1, 2, 3\n"
    "[DfuPatchInfos]\n"
    "Num=2\n"
    "Info0=abcd, 1234, 200, 0x00010203, 2, 5\n"
    "Info1=1, 2\n"
    "[ChipsetInfo]\n"
    "ControllerNum=2\n"
    "ControllerName0=ZK100\n"
    "HDCodecNum=1\n"
    "HDCodecName0=H\n"
    "IISCodecNum=1\n"
    "IISCodecName0=I\n"
    "[ImageMask]\n"
    "CHIP_0200_SUBV_00010200=0xFFFF0000\n";

// Encrypts the table text in place with the default password, the one Load uses when the
// configuration has no [FlashTable] Password, and stores it as zel.dat.
void WriteFlashTable(const TempDir& dir, std::string text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), zel::tool::kDefaultFlashTablePassword);
    dir.Write("zel.dat", bytes);
}

// Each test starts with the three library globals pointing at stale one-element arrays, so a Load
// that publishes can be told from one that does not; TearDown nulls them so no global points into
// a destroyed configuration.
class DfuToolConfigTest : public testing::Test {
protected:
    void SetUp() override {
        // Stale values show whether Load published anything.
        g_pKnownIDs_NormalMode = stale_ids;
        g_pKnownDfuPatchInfos = stale_infos;
        g_pFlashInfo = stale_flash;
    }
    void TearDown() override {
        g_pKnownIDs_NormalMode = nullptr;
        g_pKnownDfuPatchInfos = nullptr;
        g_pFlashInfo = nullptr;
    }
    // True only if all three globals point at this configuration's tables; publishing some of them
    // counts as not published.
    bool Published(const CDfuToolConfig& config) const {
        return g_pKnownIDs_NormalMode == config.m_pKnownIDs.get() &&
               g_pKnownDfuPatchInfos == config.m_pDfuPatchInfos.get() &&
               g_pFlashInfo == config.m_pFlashInfo.get();
    }

    _ZEL_USB_DEV_ID_INFO stale_ids[1] = {};
    _ZEL_USB_DEV_INFO stale_infos[1] = {};
    _FLASH_INFO stale_flash[1] = {};
    TempDir dir_;
};

TEST_F(DfuToolConfigTest, CompleteFilesLoadIntoPublishedTables) {
    dir_.Write("ZelDfuTool.ini", kCompleteIni);
    WriteFlashTable(dir_, "Chip\nW25Q80, 0, 0, 0, EF, 40, 14\n");
    CDfuToolConfig config;
    ASSERT_TRUE(config.Load(dir_.WidePath()));
    EXPECT_TRUE(Published(config));
    // The directory and file name are joined with no separator added, so WidePath must already end
    // in one.
    EXPECT_EQ(config.m_strIniPath, dir_.WidePath() + L"ZelDfuTool.ini");

    // Num=3 gives four entries: the last, ids[3], is zeroed to end the table.
    const _ZEL_USB_DEV_ID_INFO* ids = config.m_pKnownIDs.get();
    EXPECT_EQ(ids[0].VendorID, 0x1209);
    EXPECT_EQ(ids[0].ProductID, 0x0001);
    EXPECT_EQ(ids[0].Version, 0x0100);
    EXPECT_EQ(ids[1].VendorID, 0);  // missing ID1 ends the table for the library
    EXPECT_EQ(ids[2].VendorID, 1);
    EXPECT_EQ(ids[3].VendorID, 0);

    const _ZEL_USB_DEV_INFO* infos = config.m_pDfuPatchInfos.get();
    EXPECT_EQ(infos[0].VendorID, 0xABCD);
    EXPECT_EQ(infos[0].ProductID, 0x1234);
    EXPECT_EQ(infos[0].Version, 0x200);
    EXPECT_EQ(uint32_t{infos[0].SubVersion}, 0x00010203u);  // packed: copied first
    EXPECT_EQ(infos[0].ChipsetTypeHigh, 2);
    EXPECT_EQ(infos[0].ChipsetTypeLow, 5);
    EXPECT_EQ(infos[1].ProductID, 2);
    EXPECT_EQ(infos[1].Version, 0);  // numbers missing at the end are 0

    ASSERT_TRUE(config.m_pControllerNames);
    EXPECT_EQ(config.m_pControllerNames->nCount, 2);
    // Two names come from ControllerNum=2 even with only ControllerName0 given; the missing one is
    // empty.
    EXPECT_EQ(config.m_pControllerNames->names, (std::vector<std::wstring>{L"ZK100", L""}));

    EXPECT_STREQ(config.m_pFlashInfo[0].Name, "W25Q80");
    // The flash table also ends in an entry whose name is empty.
    EXPECT_EQ(config.m_pFlashInfo[1].Name[0], '\0');

    // One setting covers sub-versions that differ in the low byte only.
    EXPECT_EQ(config.GetChipSetting(L"ImageMask", 0x0200, 0x000102FF, 7), 0xFFFF0000u);
    // 0x00010300 differs above the low byte, so the default 7 comes back; on the next line the
    // chip 0x0201 has no setting at all.
    EXPECT_EQ(config.GetChipSetting(L"ImageMask", 0x0200, 0x00010300, 7), 7u);
    EXPECT_EQ(config.GetChipSetting(L"ImageMask", 0x0201, 0x00010200, 0xFFFFFFFF), 0xFFFFFFFFu);
}

// Every case makes Load fail; published tells whether the tables still reach the library. Faults
// in the configuration publish, but a missing, header-only or wrongly encrypted flash table
// publishes nothing.
TEST_F(DfuToolConfigTest, FailuresAndWhatTheyPublish) {
    struct Case {
        const char* what;
        std::string ini;
        std::optional<std::string> flashTable;
        std::optional<std::wstring> password;
        bool published;
    };
    auto replaced = [](const std::string& line, const std::string& by) {
        std::string ini = kCompleteIni;
        ini.replace(ini.find(line), line.size(), by);
        return ini;
    };
    const std::string table = "Chip\nW25Q80, 0, 0, 0, EF, 40, 14\n";
    const Case cases[] = {
        {"no configuration file", "", table, std::nullopt, true},
        {"KnownIDs Num 0", replaced("Num=3\n", "Num=0\n"), table, std::nullopt, true},
        {"DfuPatchInfos Num missing", replaced("Num=2\n", ""), table, std::nullopt, true},
        {"HDCodecNum missing", replaced("HDCodecNum=1\n", ""), table, std::nullopt, true},
        {"IISCodecNum negative", replaced("IISCodecNum=1\n", "IISCodecNum=-1\n"), table, std::nullopt, true},
        {"no flash table file", kCompleteIni, std::nullopt, std::nullopt, false},
        {"flash table with header only", kCompleteIni, "Chip\n", std::nullopt, false},
        {"flash table made with another password", kCompleteIni, table, L"another password", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string ini = c.ini;
        // The password is appended as its own [FlashTable] section; each wide character is
        // narrowed, which keeps the ASCII password here unchanged.
        if (c.password) ini += "[FlashTable]\nPassword=" + std::string(c.password->begin(), c.password->end()) + "\n";
        if (!ini.empty()) dir.Write("ZelDfuTool.ini", ini);
        if (c.flashTable) WriteFlashTable(dir, *c.flashTable);
        // SetUp runs again for each case, so every Load starts from the stale globals and not from
        // tables of the previous, destroyed configuration.
        SetUp();
        CDfuToolConfig config;
        EXPECT_FALSE(config.Load(dir.WidePath()));
        EXPECT_EQ(Published(config), c.published);
        // When nothing is published, the flash pointer must still be the stale one, not null and
        // not this configuration's table.
        EXPECT_EQ(g_pFlashInfo == stale_flash, !c.published);
    }
}

TEST_F(DfuToolConfigTest, PasswordSettingReadsTheTable) {
    dir_.Write("ZelDfuTool.ini", kCompleteIni + "[FlashTable]\nPassword=a new secret\n");
    // This row gives only a name and a size, encrypted with the password the configuration names.
    std::string text = "Chip\nW25Q80, 1\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), L"a new secret");
    dir_.Write("zel.dat", bytes);
    CDfuToolConfig config;
    EXPECT_TRUE(config.Load(dir_.WidePath()));
    EXPECT_STREQ(config.m_pFlashInfo[0].Name, "W25Q80");
}

// An empty program directory makes Load fail and leaves the flash pointer stale.
TEST_F(DfuToolConfigTest, NoProgramDirectoryReadsNothing) {
    CDfuToolConfig config;
    EXPECT_FALSE(config.Load(L""));
    EXPECT_EQ(g_pFlashInfo, stale_flash);
}

}  // namespace
