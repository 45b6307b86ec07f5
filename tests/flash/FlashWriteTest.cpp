// Download and program: one header, then acknowledged data reports of at
// most 32 bytes that the device places one after another from the address.
#include "flash/SimDeviceBench.h"

namespace zel::flashtest {
namespace {

// One write: program picks FlashProgram over FlashDownload; header is the start of the expected
// header report, which Report zero-pads; chunks lists the data-byte count of each data report, in
// order.
struct WriteCase {
    const char* name;
    bool program;
    uint32_t address;
    int length;
    bool option;
    Bytes header;              // empty: nothing may be sent
    std::vector<int> chunks;   // data bytes of each data report
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

sim::ZelSimDeviceConfig DfuDevice() { return sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode); }

class FlashWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(FlashWrite, SendsHeaderThenAcknowledgedChunks) {
    const WriteCase& c = GetParam();
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    // Pattern has no 0xFF, so reading the flash back tells written bytes from erased ones.
    Bytes data = Pattern(static_cast<size_t>(c.length));

    const bool ok = c.program ? device.FlashProgram(c.address, c.length, data.data(), c.option)
                              : device.FlashDownload(c.address, c.length, data.data(), c.option);

    EXPECT_TRUE(ok);
    std::vector<Bytes> expected;
    if (!c.header.empty()) expected.push_back(Report(c.header));
    // at is the data offset of the next chunk: for 70 bytes in chunks of 32, 32 and 6, it runs 0,
    // 32, 64, 70.
    size_t at = 0;
    for (int count : c.chunks) {
        // A data report is a zero byte, the count, then that many data bytes.
        Bytes chunk = {0x00, static_cast<uint8_t>(count)};
        chunk.insert(chunk.end(), data.begin() + at, data.begin() + at + count);
        expected.push_back(Report(chunk));
        at += count;
    }
    EXPECT_EQ(bench.Outputs(), expected);
    // One input report answers each data report; the header gets none.
    EXPECT_EQ(bench.Inputs().size(), c.chunks.size());
    EXPECT_EQ(bench.Flash().Read(c.address, static_cast<uint32_t>(c.length)), data);
}

// Header: zero, opcode 0x87 for download or 0x88 for program, the address big-endian in bytes 2 to
// 5, the length big-endian in bytes 6 to 9 (70 is 0x46), and the option flag in byte 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashWrite,
    testing::Values(
        WriteCase{"Download70BytesAt0x3000", false, 0x3000, 70, false,
                  {0x00, 0x87, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x46, 0x00}, {32, 32, 6}},
        WriteCase{"Program70BytesAt0x3000", true, 0x3000, 70, false,
                  {0x00, 0x88, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x46, 0x00}, {32, 32, 6}},
        WriteCase{"OptionFlagSetsHeaderByte10", false, 0x3000, 70, true,
                  {0x00, 0x87, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x46, 0x01}, {32, 32, 6}},
        WriteCase{"AddressAndLengthBigEndian", false, 0x012345, 32, false,
                  {0x00, 0x87, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x20, 0x00}, {32}},
        WriteCase{"TwoFlagBytes", true, 0x7FFE, 2, false,
                  {0x00, 0x88, 0x00, 0x00, 0x7F, 0xFE, 0x00, 0x00, 0x00, 0x02, 0x00}, {2}},
        WriteCase{"ZeroLengthSendsNothing", false, 0x3000, 0, false, {}, {}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Null data returns true with no report sent, the same as a zero length.
TEST(FlashWrite, NullDataSendsNothing) {
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    EXPECT_TRUE(device.FlashDownload(0x3000, 70, nullptr, false));
    EXPECT_TRUE(device.FlashProgram(0x3000, 70, nullptr, false));
    EXPECT_EQ(bench.ReportCount(), 0u);
}

// The answer to the second data report refuses the chunk: the transfer ends
// there, and only the first chunk reached the flash.
TEST(FlashWrite, NonZeroStatusStopsTheTransfer) {
    SimDeviceBench bench(DfuDevice());
    CZelUsbDevice& device = bench.List();
    Bytes data = Pattern(70);
    constexpr int kSecondChunkReport = 4;  // header, chunk 1, its answer, chunk 2
    bench.Device().AnswerStatusAtReport(kSecondChunkReport, 0x01);

    EXPECT_FALSE(device.FlashDownload(0x3000, 70, data.data(), false));

    std::vector<Bytes> outputs = bench.Outputs();
    // Header, chunk 1 and chunk 2 went out; the third chunk of 6 bytes was never sent.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[2][1], 32);
    // Both sent chunks were answered.
    EXPECT_EQ(bench.Inputs().size(), 2u);
    EXPECT_EQ(bench.Flash().Read(0x3000, 32), Bytes(data.begin(), data.begin() + 32));
    // 0x3020 is where chunk 2 would start; its 38 bytes (70 - 32) still read 0xFF, so the refused
    // chunk was not written.
    EXPECT_EQ(bench.Flash().Read(0x3020, 38), Bytes(38, 0xFF));
}

}  // namespace
}  // namespace zel::flashtest
