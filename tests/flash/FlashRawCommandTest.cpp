// Raw chip commands (0x84 and the short 0x81), and every flash call that
// must be refused before anything reaches the device.
#include <functional>

#include "flash/SimDeviceBench.h"

namespace zel::flashtest {
namespace {

// The three ID bytes the simulated DFU-mode flash returns for read-ID 0x9F, as both SPIReadCmd
// tests expect them in the reply.
const Bytes kChipId = {0xEF, 0x40, 0x14};

// Every test builds its own bench from this DFU-mode configuration; tests that need a shorter
// output report change dfuOutputReportLength on their copy first.
sim::ZelSimDeviceConfig DfuDevice() { return sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode); }

// 61 command bytes are the most FlashAccess fits: the 0x84 report spends four bytes on the leading
// zero, the opcode and the two counts, and 4 + 61 = 65 = kReportLength.
TEST(FlashAccess, SixtyOneBytesFillTheReport) {
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    Bytes out = Pattern(61);
    out[0] = 0x9F;  // read-ID: the chip's ID follows whatever is clocked in
    Bytes reply(3, 0);

    ASSERT_TRUE(device.FlashAccess(out.data(), 61, reply.data(), 3));

    Bytes request = {0x00, 0x84, 61, 3};
    request.insert(request.end(), out.begin(), out.end());
    ASSERT_EQ(request.size(), kReportLength);
    EXPECT_EQ(bench.Outputs(), std::vector<Bytes>{request});
    EXPECT_EQ(reply, (Bytes{0xFF, 0xFF, 0xFF}));  // 60 bytes clocked after the opcode
}

TEST(FlashAccess, SixtyFourReplyBytesComeFromByteOne) {
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    // Pattern never yields 0xFF, so an erased-looking reply cannot pass by accident; 0x200 bytes
    // cover the read at 0x100 to 0x13F.
    bench.Flash().SetBytes(Pattern(0x200));
    Bytes read = {0x03, 0x00, 0x01, 0x00};  // SPI read from 0x000100
    Bytes reply(64, 0);

    ASSERT_TRUE(device.FlashAccess(read.data(), 4, reply.data(), 64));

    EXPECT_EQ(bench.Outputs(), std::vector<Bytes>{Report({0x00, 0x84, 4, 64, 0x03, 0x00, 0x01, 0x00})});
    // All 64 reply bytes match the flash from 0x100, so the reply is copied from byte 1 of the
    // 65-byte input report onward and byte 0 is left out.
    EXPECT_EQ(reply, bench.Flash().Read(0x100, 64));
}

TEST(SPIReadCmd, ReplyCountFollowsTheCommandBytes) {
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    uint8_t command[] = {0x9F};
    Bytes reply(3, 0);

    ASSERT_TRUE(device.SPIReadCmd(command, 1, reply.data(), 3));

    // The short command puts the reply count after the command bytes, not before them: with one
    // command byte it lands at byte 4.
    EXPECT_EQ(bench.Outputs(), std::vector<Bytes>{Report({0x00, 0x81, 1, 0x9F, 3})});
    EXPECT_EQ(reply, kChipId);
}

// A 32-byte output report carries the short SPI command but none of the
// 65-byte flash commands.
TEST(SPIReadCmd, NeedsOnlyAThirtyTwoByteReport) {
    sim::ZelSimDeviceConfig config = DfuDevice();
    config.dfuOutputReportLength = 32;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    uint8_t command[] = {0x9F};
    Bytes reply(3, 0);

    ASSERT_TRUE(device.SPIReadCmd(command, 1, reply.data(), 3));

    EXPECT_EQ(bench.Outputs(), std::vector<Bytes>{Report({0x00, 0x81, 1, 0x9F, 3}, 32)});
    EXPECT_EQ(reply, kChipId);
}

// One refusal: the output report length to simulate, the library call to make, and the value that
// call must return. Some refusals return true, so the expected result belongs to each case.
struct RefusalCase {
    const char* name;
    uint32_t outputReportLength;
    std::function<bool(CZelUsbDevice&)> call;
    bool result;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FlashRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(FlashRefusal, SendsNothing) {
    const RefusalCase& c = GetParam();
    sim::ZelSimDeviceConfig config = DfuDevice();
    config.dfuOutputReportLength = c.outputReportLength;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();

    // List cleared the log, so any report counted here came from the call itself.
    EXPECT_EQ(c.call(device), c.result);
    EXPECT_EQ(bench.ReportCount(), 0u);
}

// Shared buffers sized for the largest counts any case passes: 62 command bytes and 65 reply
// bytes. The command starts with 0x9F and the rest is zero.
uint8_t g_out[64] = {0x9F};
uint8_t g_in[65];
_flash_para g_para{};

bool Access(CZelUsbDevice& device, int outCount, int inCount) {
    return device.FlashAccess(g_out, outCount, g_in, inCount);
}

bool Spi(CZelUsbDevice& device, int outCount, int inCount) {
    return device.SPIReadCmd(g_out, outCount, g_in, inCount);
}

// Passes only if FlashUpload returns true and leaves the count as given, so a case expecting false
// is met by either a false return or a changed count.
bool Upload(CZelUsbDevice& device, int length) {
    int count = length;
    const bool ok = device.FlashUpload(0, &count, g_in);
    return ok && count == length;  // the length is left as it was
}

// Each count sits just past a limit. FlashAccess takes 1 to 61 command bytes and 1 to 64 reply
// bytes. SPIReadCmd is refused at 7 command bytes, at 11 reply bytes and at none. Empty uploads
// return true without sending. With a 32-byte report, a small FlashAccess, the parameters,
// download, program and upload are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRefusal,
    testing::Values(
        RefusalCase{"AccessSendsSixtyTwo", 65, [](CZelUsbDevice& d) { return Access(d, 62, 3); }, false},
        RefusalCase{"AccessSendsNone", 65, [](CZelUsbDevice& d) { return Access(d, 0, 3); }, false},
        RefusalCase{"AccessWantsNone", 65, [](CZelUsbDevice& d) { return Access(d, 1, 0); }, false},
        RefusalCase{"AccessWantsSixtyFive", 65, [](CZelUsbDevice& d) { return Access(d, 1, 65); }, false},
        RefusalCase{"AccessNullOut", 65,
                    [](CZelUsbDevice& d) { return d.FlashAccess(nullptr, 1, g_in, 3); }, false},
        RefusalCase{"AccessNullIn", 65,
                    [](CZelUsbDevice& d) { return d.FlashAccess(g_out, 1, nullptr, 3); }, false},
        RefusalCase{"SpiSendsSeven", 65, [](CZelUsbDevice& d) { return Spi(d, 7, 3); }, false},
        RefusalCase{"SpiWantsEleven", 65, [](CZelUsbDevice& d) { return Spi(d, 1, 11); }, false},
        RefusalCase{"SpiWantsNone", 65, [](CZelUsbDevice& d) { return Spi(d, 1, 0); }, false},
        RefusalCase{"NullParameters", 65, [](CZelUsbDevice& d) { return d.SetFlashParam(nullptr); }, false},
        RefusalCase{"UploadOfNothing", 65, [](CZelUsbDevice& d) { return Upload(d, 0); }, true},
        RefusalCase{"UploadWithoutLength", 65,
                    [](CZelUsbDevice& d) { return d.FlashUpload(0, nullptr, g_in); }, true},
        RefusalCase{"UploadWithoutBuffer", 65, [](CZelUsbDevice& d) {
                        // True only with the count still 2: a missing buffer must neither send
                        // anything nor change the length.
                        int count = 2;
                        return d.FlashUpload(0, &count, nullptr) && count == 2;
                    }, true},
        RefusalCase{"ShortReportAccess", 32, [](CZelUsbDevice& d) { return Access(d, 1, 3); }, false},
        RefusalCase{"ShortReportParameters", 32, [](CZelUsbDevice& d) { return d.SetFlashParam(&g_para); }, false},
        RefusalCase{"ShortReportDownload", 32,
                    [](CZelUsbDevice& d) { return d.FlashDownload(0, 2, g_out, false); }, false},
        RefusalCase{"ShortReportProgram", 32,
                    [](CZelUsbDevice& d) { return d.FlashProgram(0, 2, g_out, false); }, false},
        RefusalCase{"ShortReportUpload", 32, [](CZelUsbDevice& d) { return Upload(d, 2); }, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::flashtest
