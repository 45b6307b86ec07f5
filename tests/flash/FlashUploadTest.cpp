// Upload: one header, then the device streams the requested bytes in input
// reports of up to 64 data bytes. Every requested byte comes back, however
// much of the flash is erased.
#include "flash/SimDeviceBench.h"

namespace zel::flashtest {
namespace {

constexpr uint32_t kChunk = 64;

// Flash content that trips any reader that stops at erased-looking data:
// every 64-byte chunk ends in eight 0xFF bytes, a long erased stretch starts
// at 0x1234, and data follow it again from 0x8000.
Bytes ErasedRunsEverywhere(uint32_t size) {
    Bytes bytes = Pattern(size);
    for (uint32_t end = kChunk; end <= size; end += kChunk) std::fill(bytes.begin() + end - 8, bytes.begin() + end, 0xFF);
    std::fill(bytes.begin() + 0x1234, bytes.begin() + 0x8000, 0xFF);
    return bytes;
}

struct UploadCase {
    const char* name;
    uint32_t address;
    int length;
    Bytes header;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class FlashUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(FlashUpload, ReturnsEveryRequestedByte) {
    const UploadCase& c = GetParam();
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    bench.Flash().SetBytes(ErasedRunsEverywhere(0x20000));
    CZelUsbDevice& device = bench.List();
    Bytes buffer(static_cast<size_t>(c.length), 0);
    int length = c.length;

    ASSERT_TRUE(device.FlashUpload(c.address, &length, buffer.data()));

    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer, bench.Flash().Read(c.address, static_cast<uint32_t>(c.length)));
    EXPECT_EQ(bench.Outputs(), std::vector<Bytes>{Report(c.header)});
    EXPECT_EQ(bench.Inputs().size(), (static_cast<size_t>(c.length) + kChunk - 1) / kChunk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashUpload,
    testing::Values(
        UploadCase{"HundredBytesAs64And36", 0x2000, 100,
                   {0x00, 0x89, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x64}},
        UploadCase{"TwoBytes", 0, 2, {0x00, 0x89, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
        UploadCase{"WholeImageThroughErasedRuns", 0, 0x10000,
                   {0x00, 0x89, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        UploadCase{"StartingInsideAnErasedStretch", 0x1240, 0x7000,
                   {0x00, 0x89, 0x00, 0x00, 0x12, 0x40, 0x00, 0x00, 0x70, 0x00}}),
    [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// A read that fails part way fails the upload; the length stays as it was
// and the chunks already received stay in the buffer.
TEST(FlashUploadFailure, KeepsLengthAndReceivedChunks) {
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    bench.Flash().SetBytes(Pattern(0x1000));
    CZelUsbDevice& device = bench.List();
    constexpr int kThirdChunkReport = 4;  // header, chunk 1, chunk 2, chunk 3
    bench.Device().FailReport(kThirdChunkReport);
    Bytes buffer(300, 0);
    int length = 300;

    EXPECT_FALSE(device.FlashUpload(0, &length, buffer.data()));

    EXPECT_EQ(length, 300);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2 * kChunk), bench.Flash().Read(0, 2 * kChunk));
    EXPECT_EQ(Bytes(buffer.begin() + 2 * kChunk, buffer.end()), Bytes(300 - 2 * kChunk, 0));
}

}  // namespace
}  // namespace zel::flashtest
