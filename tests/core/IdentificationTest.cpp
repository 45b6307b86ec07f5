// Identification of each kind of device when it is listed, and what each
// kind then says about its DFU support.
#include <functional>

#include "SimFixture.h"

namespace zel::coretest {
namespace {

// Filled into the tables in SetUp: one known-ID entry and one patch entry, each with version
// 0x0100.
constexpr uint16_t kKnownVendor = 0x2001;
constexpr uint16_t kKnownProduct = 0x3001;
constexpr uint16_t kPatchVendor = 0x2002;
constexpr uint16_t kPatchProduct = 0x3002;
constexpr uint32_t kPatchSubVersion = 0x00AB1205;

// Selects which shape ShapeOf plugs.
enum class Kind { Dfu, Known, Patch, Other };

// Each row fixes the expected mode, sub-version, chipset type, both support answers and the
// command codes sent in each phase.
struct IdentificationCase {
    const char* name;
    Kind kind;
    std::function<void(ScriptedDevice&)> script;
    int mode;
    uint32_t subVersion;
    uint16_t chipsetType;
    bool hidDfu;
    bool bootLoader;
    Bytes codesWhenListed;  // command codes sent while the device was listed
    Bytes codesWhenAsked;   // command codes sent by the two support questions
};

void PrintTo(const IdentificationCase& c, std::ostream* os) { *os << c.name; }

// The Known and Patch shapes use release 0x0100, matching the entries published in SetUp; the
// final return is reached only for a value outside the enum.
DeviceShape ShapeOf(Kind kind) {
    switch (kind) {
    case Kind::Dfu: return DfuDevice();
    case Kind::Known: return CompositeDevice(kKnownVendor, kKnownProduct, 0x0100);
    case Kind::Patch: return CompositeDevice(kPatchVendor, kPatchProduct, 0x0100);
    case Kind::Other: return CompositeDevice();
    }
    return {};
}

// Every device would answer the support query with both bits, so that rows
// where the tables decide show that the device was not asked.
void AnswersEverything(ScriptedDevice& device, uint8_t chipFamily) {
    // Code 0x03 answers the bytes 05 12 AB 00, read little-endian as kPatchSubVersion 0x00AB1205.
    // Code 0x0F gives chipset 0x1234 from bytes 34 12, and code 0x06 sets both support bits.
    device.Answer(0x01, {chipFamily})
        .Answer(0x03, {0x05, 0x12, 0xAB, 0x00})
        .Answer(0x06, {0x00, 0x03})
        .Answer(0x0F, {32, 0x34, 0x12});
}

class Identification : public SimFixture, public testing::WithParamInterface<IdentificationCase> {
protected:
    // The patch entry's chipset bytes 0x02 and 0x26 come back as 0x0226 in the "PatchEntry" row.
    void SetUp() override {
        SimFixture::SetUp();
        PublishKnownIds({{kKnownVendor, kKnownProduct, 0x0100, 0}});
        _ZEL_USB_DEV_INFO patch{};
        patch.VendorID = kPatchVendor;
        patch.ProductID = kPatchProduct;
        patch.Version = 0x0100;
        patch.SubVersion = kPatchSubVersion;
        patch.ChipsetTypeHigh = 0x02;
        patch.ChipsetTypeLow = 0x26;
        PublishPatches({patch});
    }
};

// Plugs on port 2 and lists with DFU, then clears the log, so the second code check covers only
// the two support questions.
TEST_P(Identification, ListsTheDeviceWithItsIdentityAndSupport) {
    const IdentificationCase& c = GetParam();
    c.script(Plug(2, ShapeOf(c.kind)));

    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    ASSERT_EQ(list->GetCount(), 1);
    CZelUsbDevice& device = *list->GetAt(0);
    EXPECT_EQ(device.GetCurrentMode(), c.mode);
    EXPECT_EQ(device.GetSubVersion(), c.subVersion);
    EXPECT_EQ(device.GetChipsetType(), c.chipsetType);
    EXPECT_EQ(SentCodes(), c.codesWhenListed);

    m_bus.Log().Clear();
    EXPECT_EQ(device.IsHidDfuSupported(), c.hidDfu);
    EXPECT_EQ(device.IsHidDfuBootLoaderSupported(), c.bootLoader);
    EXPECT_EQ(SentCodes(), c.codesWhenAsked);
}

// Known IDs send 0x03 and 0x01, and the chip-family byte decides the chipset type: 0x01 gives
// 0x01FF, while 0xFE or a stalled read gives 0. Support comes from the table, so 0x06 is never
// sent. "OtherSilent" answers nothing, so 0x03 goes out twice and every value stays zero or false.
INSTANTIATE_TEST_SUITE_P(
    Core, Identification,
    testing::Values(
        // DFU mode: nothing is asked, not even the support word.
        IdentificationCase{"DfuIdentity", Kind::Dfu, [](auto& d) { AnswersEverything(d, 0x01); },
                           1, 0, 0xFFFF, true, true, {}, {}},
        IdentificationCase{"KnownIdFamilyBitSet", Kind::Known, [](auto& d) { AnswersEverything(d, 0x01); },
                           0, kPatchSubVersion, 0x01FF, true, false, {0x03, 0x01}, {}},
        IdentificationCase{"KnownIdFamilyBitClear", Kind::Known, [](auto& d) { AnswersEverything(d, 0xFE); },
                           0, kPatchSubVersion, 0x0000, true, false, {0x03, 0x01}, {}},
        IdentificationCase{"KnownIdRegisterReadFails", Kind::Known,
                           [](auto& d) { AnswersEverything(d, 0x01); d.StallRequest(0x01); },
                           0, kPatchSubVersion, 0x0000, true, false, {0x03, 0x01}, {}},
        IdentificationCase{"PatchEntry", Kind::Patch, [](auto& d) { AnswersEverything(d, 0x01); },
                           0, kPatchSubVersion, 0x0226, true, false, {0x03}, {}},
        // The sub-version that failed at first is asked again before the
        // patch lookup; without it the entry does not serve the device.
        IdentificationCase{"PatchEntrySubVersionUnread", Kind::Patch,
                           [](auto& d) { AnswersEverything(d, 0x01); d.StallRequest(0x03); },
                           0, 0, 0x1234, true, true, {0x03, 0x03, 0x0F}, {0x06, 0x06}},
        IdentificationCase{"OtherFromCustomInfo", Kind::Other, [](auto& d) { AnswersEverything(d, 0x01); },
                           0, kPatchSubVersion, 0x1234, true, true, {0x03, 0x0F}, {0x06, 0x06}},
        IdentificationCase{"OtherHidDfuOnly", Kind::Other,
                           [](auto& d) { AnswersEverything(d, 0x01); d.Answer(0x06, {0x00, 0x01}); },
                           0, kPatchSubVersion, 0x1234, true, false, {0x03, 0x0F}, {0x06, 0x06}},
        IdentificationCase{"OtherBootLoaderOnly", Kind::Other,
                           [](auto& d) { AnswersEverything(d, 0x01); d.Answer(0x06, {0xFF, 0x02}); },
                           0, kPatchSubVersion, 0x1234, false, true, {0x03, 0x0F}, {0x06, 0x06}},
        IdentificationCase{"OtherSilent", Kind::Other, [](auto&) {},
                           0, 0, 0x0000, false, false, {0x03, 0x03, 0x0F}, {0x06, 0x06}}),
    [](const testing::TestParamInfo<IdentificationCase>& info) { return std::string(info.param.name); });

// The first output is the 0x03 query. The second is a 65-byte report: ID 0, code 0x0F, offset
// bytes 0x00 0x10, a zero byte, then length 32.
TEST_F(SimFixture, ChipsetTypeQueryAsksForThirtyTwoBytesAtOffset0010) {
    Plug(1, CompositeDevice()).Answer(0x03, {0x01, 0x00, 0x00, 0x00});
    ASSERT_EQ(EnumZelUsbDevices(false, nullptr)->GetCount(), 1);
    ASSERT_EQ(Outputs().size(), 2u);
    EXPECT_EQ(Outputs()[1], Report({0x00, 0x0F, 0x00, 0x10, 0x00, 32}, 65));
}

// A null for either argument returns false before any report is sent.
TEST_F(SimFixture, DeviceTypeWithANullOutputSendsNothing) {
    Plug(1, CompositeDevice()).Answer(0x03, {0x01, 0x00, 0x00, 0x00});
    CZelUsbDevice& device = *EnumZelUsbDevices(false, nullptr)->GetAt(0);
    m_bus.Log().Clear();
    unsigned char byte = 0;
    EXPECT_FALSE(device.GetDeviceType(nullptr, &byte));
    EXPECT_FALSE(device.GetDeviceType(&byte, nullptr));
    EXPECT_TRUE(Outputs().empty());
}

}  // namespace
}  // namespace zel::coretest
