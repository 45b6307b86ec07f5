// Lookups in the known-device tables that the host publishes.
#include <gtest/gtest.h>

#include <vector>

#include "ZelHidApi.h"
#include "protocol/KnownTables.h"

using zel::protocol::GetDfuPatchIndex;
using zel::protocol::IsKnownNormalModeID;
using zel::protocol::kNoDfuPatch;

namespace {

// The identity as the lookups take it: vendor, product, release and the 32-bit sub-version.
struct Identity {
    uint16_t vendorId, productId, version;
    uint32_t subVersion;
};

// Publishes the two tables for one test and withdraws them afterwards.
class KnownTables : public testing::Test {
protected:
    // The globals point into this fixture's vectors, so they are cleared before the fixture goes
    // away; otherwise a later test could read freed storage.
    void TearDown() override {
        g_pKnownIDs_NormalMode = nullptr;
        g_pKnownDfuPatchInfos = nullptr;
    }
    // The vectors stay as members so the published pointers remain valid for the whole test. An
    // empty vector publishes a null pointer, which the first test uses to check lookups on null
    // tables. Calling again replaces both tables.
    void Publish(std::vector<_ZEL_USB_DEV_ID_INFO> ids, std::vector<_ZEL_USB_DEV_INFO> patches) {
        m_ids = std::move(ids);
        m_patches = std::move(patches);
        g_pKnownIDs_NormalMode = m_ids.empty() ? nullptr : m_ids.data();
        g_pKnownDfuPatchInfos = m_patches.empty() ? nullptr : m_patches.data();
    }
    std::vector<_ZEL_USB_DEV_ID_INFO> m_ids;
    std::vector<_ZEL_USB_DEV_INFO> m_patches;
};

// Reserved is filled with a chosen byte so a test can show it plays no part in matching; entry 0
// below uses 0xFF.
_ZEL_USB_DEV_INFO Patch(uint16_t vid, uint16_t pid, uint16_t version, uint32_t subVersion,
                        uint8_t high, uint8_t low, uint8_t reserved = 0) {
    _ZEL_USB_DEV_INFO entry{};
    entry.VendorID = vid;
    entry.ProductID = pid;
    entry.Version = version;
    entry.SubVersion = subVersion;
    entry.ChipsetTypeHigh = high;
    entry.ChipsetTypeLow = low;
    for (uint8_t& byte : entry.Reserved) byte = reserved;
    return entry;
}

// A value-initialized entry that ends a patch table; entries placed after it are never searched.
const _ZEL_USB_DEV_INFO kEnd{};

}  // namespace

TEST_F(KnownTables, NullTablesMissEverything) {
    Publish({}, {});
    EXPECT_FALSE(IsKnownNormalModeID(0x1234, 0x5678, 0x0100, 0));
    EXPECT_EQ(GetDfuPatchIndex(0x1234, 0x5678, 0x0100, 0x00000000), kNoDfuPatch);
}

TEST_F(KnownTables, NormalModeIdNeedsVendorProductAndExactRelease) {
    Publish({{0, 0x1111, 0x0100, 0},  // terminator first: the table is empty
             {0x1234, 0x5678, 0x0100, 0}},
            {});
    // An entry whose vendor is 0 ends the table even when its other fields are set, so the
    // matching entry after it is not reached.
    EXPECT_FALSE(IsKnownNormalModeID(0x1234, 0x5678, 0x0100, 0));

    Publish({{0x1234, 0x5678, 0x0100, 0xBEEF},  // Reserved is not read
             {0x1234, 0x9999, 0x0200, 0},
             {0, 0, 0, 0},
             {0xAAAA, 0xBBBB, 0x0001, 0}},  // hidden behind the terminator
            {});
    // Vendor, product and release must all be equal, but the sub-version is not compared:
    // 0x1234:0x9999 matches with 0x55 though its entry holds 0.
    const struct {
        Identity device;
        bool known;
    } cases[] = {
        {{0x1234, 0x5678, 0x0100, 0}, true},
        {{0x1234, 0x5678, 0x0101, 0}, false},  // release must be exact
        {{0x1234, 0x5678, 0x00FF, 0}, false},
        {{0x1234, 0x9999, 0x0200, 0x55}, true},
        {{0x1235, 0x5678, 0x0100, 0}, false},
        {{0x1234, 0x5679, 0x0100, 0}, false},
        {{0xAAAA, 0xBBBB, 0x0001, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsKnownNormalModeID(c.device.vendorId, c.device.productId, c.device.version,
                                      c.device.subVersion),
                  c.known)
            << std::hex << c.device.vendorId << ":" << c.device.productId << " v" << c.device.version;
    }
}

TEST_F(KnownTables, PatchEntryServesReleasesUpToItsVersionAndSubVersionsOfItsFamily) {
    Publish({}, {Patch(0x1234, 0x5678, 0x0100, 0x12345607, 0x02, 0x26, 0xFF),
                 Patch(0x1234, 0x5678, 0x0200, 0x123456FF, 0x03, 0x00),  // also serves index 0's devices
                 Patch(0x2222, 0x3333, 0xFFFF, 0xABCDEF00, 0x01, 0x01),
                 kEnd,
                 Patch(0x4444, 0x5555, 0xFFFF, 0xFFFFFFFF, 0x00, 0x00)});
    // From these cases, a device matches an entry when vendor and product are equal, its release
    // is at most the entry's, and its sub-version has the same top 24 bits with a low byte at most
    // the entry's. The first matching index is returned. For example, 0x12345608 exceeds entry 0's
    // low byte 0x07, so it falls to entry 1, whose 0xFF accepts it.
    const struct {
        Identity device;
        int index;
    } cases[] = {
        {{0x1234, 0x5678, 0x0100, 0x12345607}, 0},  // lower index wins
        {{0x1234, 0x5678, 0x0000, 0x12345600}, 0},
        {{0x1234, 0x5678, 0x0101, 0x12345607}, 1},  // past index 0's release bound
        {{0x1234, 0x5678, 0x0100, 0x12345608}, 1},  // low byte above 0x07
        {{0x1234, 0x5678, 0x0201, 0x12345600}, kNoDfuPatch},
        {{0x1234, 0x5678, 0x0100, 0x12355607}, kNoDfuPatch},  // one high bit differs
        {{0x1234, 0x5678, 0x0100, 0x92345600}, kNoDfuPatch},
        {{0x1234, 0x5679, 0x0100, 0x12345600}, kNoDfuPatch},
        {{0x2222, 0x3333, 0x0100, 0xABCDEF00}, 2},
        {{0x2222, 0x3333, 0x0100, 0xABCDEF01}, kNoDfuPatch},
        {{0x4444, 0x5555, 0x0000, 0xFFFFFF00}, kNoDfuPatch},  // hidden behind the terminator
    };
    // A failing case prints its identity in hex, so the row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(GetDfuPatchIndex(c.device.vendorId, c.device.productId, c.device.version,
                                   c.device.subVersion),
                  c.index)
            << std::hex << c.device.vendorId << ":" << c.device.productId << " v" << c.device.version
            << " sub " << c.device.subVersion;
    }
}
