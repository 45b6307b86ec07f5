// Chip identification and configuration: each record of the flash table
// sends its own read-ID command; the first record whose ID bytes match has
// its parameter block sent to the device.
#include "flash/SimDeviceBench.h"

namespace zel::flashtest {
namespace {

constexpr uint8_t kJedecReadId = 0x9F;
constexpr uint8_t kLegacyReadId = 0x90;

// What the simulated flash is set to answer: the ID bytes it returns, the read-ID opcode it
// responds to, and how many argument bytes must follow that opcode.
struct Chip {
    Bytes id;
    uint8_t opcode;
    uint8_t argLen;
};

const Chip kJedecChip{{0xEF, 0x40, 0x14}, kJedecReadId, 0};
// A two-byte ID behind three argument bytes, unlike the three-byte ID with no arguments above.
const Chip kLegacyChip{{0xC2, 0x13}, kLegacyReadId, 3};

struct IdentifyCase {
    const char* name;
    Chip chip;
    std::vector<FlashRecord> table;
    // Each head is zero-padded by Report. Byte 2 counts the opcode plus its arguments, byte 3 the
    // ID bytes asked for, then the opcode and its arguments. Example: {0x00, 0x84, 0x04, 0x02,
    // 0x90, 0, 0, 0} is one opcode with three argument bytes, asking for two ID bytes.
    std::vector<Bytes> readIds;  // heads of the 0x84 requests, in order
    int chosen;                  // record whose parameters are sent, or -1
};

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class FlashIdentify : public testing::TestWithParam<IdentifyCase> {};

TEST_P(FlashIdentify, SendsTheFirstMatchingRecordsParameters) {
    const IdentifyCase& c = GetParam();
    sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode);
    config.flash.id = c.chip.id;
    config.flash.readIdOpcode = c.chip.opcode;
    config.flash.readIdArgLen = c.chip.argLen;
    SimDeviceBench bench(config);
    bench.PublishFlashTable(c.table);
    CZelUsbDevice& device = bench.List();

    // ConfigFlash walks the table in order and stops at the first match, so requests for later
    // records must not appear.
    const bool configured = device.ConfigFlash();

    // The expected outputs are every read-ID request in table order, then one 0x85 report. That
    // report carries the chosen record's _flash_para bytes exactly as ToFlashInfo lays them out,
    // so a change to that struct's layout changes the report.
    std::vector<Bytes> expected;
    for (const Bytes& head : c.readIds) expected.push_back(Report(head));
    if (c.chosen >= 0) {
        _FLASH_INFO record = SimDeviceBench::ToFlashInfo(c.table[static_cast<size_t>(c.chosen)]);
        Bytes params = {0x00, 0x85};
        const auto* para = reinterpret_cast<const uint8_t*>(&record.Para);
        params.insert(params.end(), para, para + sizeof(_flash_para));
        expected.push_back(Report(params));
    }
    EXPECT_EQ(bench.Outputs(), expected);
    EXPECT_EQ(configured, c.chosen >= 0);
    // The device accepting the parameters and ConfigFlash succeeding must agree with whether a
    // record was chosen.
    EXPECT_EQ(bench.Device().FlashParamsAccepted(), c.chosen >= 0);
}

// A zero third ID byte makes the record ask for two bytes. A mismatch in any asked byte moves on
// to the next record. A record with more than seven argument bytes is passed over without a
// request, so only the second record's request appears and it is chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashIdentify,
    testing::Values(
        IdentifyCase{"TwoByteIdAsksForTwoBytesAndIgnoresTheThird",
                     kJedecChip,
                     {{"W25Q16", 0xEF, 0x40, 0x00, 0, kJedecReadId, 1}},
                     {{0x00, 0x84, 0x01, 0x02, kJedecReadId}},
                     0},
        IdentifyCase{"ThreeByteIdMustMatchAllThree",
                     kJedecChip,
                     {{"W25Q32", 0xEF, 0x40, 0x15, 0, kJedecReadId, 1},
                      {"W25Q16", 0xEF, 0x40, 0x14, 0, kJedecReadId, 2}},
                     {{0x00, 0x84, 0x01, 0x03, kJedecReadId}, {0x00, 0x84, 0x01, 0x03, kJedecReadId}},
                     1},
        IdentifyCase{"OpcodeWithThreeArgumentBytes",
                     kLegacyChip,
                     {{"MX25L2005", 0xC2, 0x13, 0x00, 3, kLegacyReadId, 1}},
                     {{0x00, 0x84, 0x04, 0x02, kLegacyReadId, 0x00, 0x00, 0x00}},
                     0},
        IdentifyCase{"FirstOfTwoMatchingRecords",
                     kJedecChip,
                     {{"first", 0xEF, 0x40, 0x14, 0, kJedecReadId, 1},
                      {"second", 0xEF, 0x40, 0x00, 0, kJedecReadId, 2}},
                     {{0x00, 0x84, 0x01, 0x03, kJedecReadId}},
                     0},
        IdentifyCase{"ArgumentLengthAboveSevenIsSkippedUnsent",
                     kJedecChip,
                     {{"too long", 0xEF, 0x40, 0x14, 8, kJedecReadId, 1},
                      {"W25Q16", 0xEF, 0x40, 0x14, 0, kJedecReadId, 2}},
                     {{0x00, 0x84, 0x01, 0x03, kJedecReadId}},
                     1},
        IdentifyCase{"NoRecordMatches",
                     kJedecChip,
                     {{"MX25L2005", 0xC2, 0x13, 0x00, 3, kLegacyReadId, 1},
                      {"W25Q32", 0xEF, 0x40, 0x15, 0, kJedecReadId, 2}},
                     {{0x00, 0x84, 0x04, 0x02, kLegacyReadId}, {0x00, 0x84, 0x01, 0x03, kJedecReadId}},
                     -1},
        IdentifyCase{"EmptyTable", kJedecChip, {}, {}, -1}),
    [](const testing::TestParamInfo<IdentifyCase>& info) { return std::string(info.param.name); });

TEST(FlashIdentify, NoTableSendsNothing) {
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    CZelUsbDevice& device = bench.List();
    // With no published table, ConfigFlash fails before any report reaches the bus.
    EXPECT_FALSE(device.ConfigFlash());
    EXPECT_EQ(bench.ReportCount(), 0u);
}

TEST(FlashIdentify, RefusedParametersFail) {
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    bench.PublishFlashTable({{"W25Q16", 0xEF, 0x40, 0x14, 0, kJedecReadId, 1}});
    CZelUsbDevice& device = bench.List();
    // The count includes the device's answers, so the parameters go out as the third report.
    constexpr int kParameterReport = 3;  // read-ID request, its answer, parameters
    bench.Device().AnswerStatusAtReport(kParameterReport, 0x04);

    EXPECT_FALSE(device.ConfigFlash());
    // Refused status 0x04 ends the run after 0x85: no retry or further command follows, and
    // ConfigFlash reports failure.
    EXPECT_EQ(bench.SentCodes(), (Bytes{0x84, 0x85}));
}

}  // namespace
}  // namespace zel::flashtest
