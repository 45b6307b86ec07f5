// Loading the configuration when memory runs out: each allocation of the
// loading fails in turn, and the load reports failure (the tool's -3)
// instead of ending the program. The program allocates through an operator
// new that fails at a chosen allocation.
#include <gtest/gtest.h>

#include "core/DfuToolConfig.h"
#include "core/FlashTable.h"
#include "tool/FailingAllocator.h"
#include "tool/TempDir.h"

namespace {

using zel::test::TempDir;

const std::string kConfig =
    "[KnownIDs]\nNum=2\nID0=0x1209, 0x0001, 0x0100\nID1=0xF0F0, 0x0F0F, 1\n"
    "[DfuPatchInfos]\nNum=1\nInfo0=0x1209, 0x0002, 0x0100, 0x00010203, 2, 0\n"
    "[ChipsetInfo]\nControllerNum=3\nControllerName0=CTRL0\nControllerName1=CTRL1\nControllerName2=CTRL2\n"
    "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n"
    "[FlagOffset]\nCHIP_0200_SUBV_00010200=0x3000\n";

// Loads with allocation `failAt` failing; whether the failure happened.
bool LoadFailing(const std::wstring& dir, long failAt, bool& loaded) {
    zel::tool::CDfuToolConfig config;
    zel::test::FailAllocation(failAt);
    loaded = config.Load(dir);
    const bool failed = zel::test::AllocationsSince() > failAt;
    zel::test::FailAllocation(-1);
    return failed;
}

TEST(ConfigMemory, EveryAllocationThatFailsFailsTheLoad) {
    TempDir dir;
    dir.Write("ZelDfuTool.ini", kConfig);
    std::string table = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";
    std::vector<uint8_t> bytes(table.begin(), table.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), zel::tool::kDefaultFlashTablePassword);
    dir.Write("zel.dat", bytes);

    long failures = 0;
    for (long failAt = 0;; ++failAt) {
        bool loaded = false;
        if (!LoadFailing(dir.WidePath(), failAt, loaded)) {
            EXPECT_TRUE(loaded) << "the load without a failing allocation";
            break;
        }
        ++failures;
        EXPECT_FALSE(loaded) << "allocation " << failAt << " failed, yet the load succeeded";
    }
    EXPECT_GT(failures, 10);
    g_pKnownIDs_NormalMode = nullptr;
    g_pKnownDfuPatchInfos = nullptr;
    g_pFlashInfo = nullptr;
}

}  // namespace
