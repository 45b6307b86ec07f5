// UART tunnel, interrupt-transfer trigger and touch matrix, asserted on the
// reports that reach the simulated device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aux/OpenedDevice.h"

namespace zel::auxtest {
namespace {

using sim::ReportDirection;

// Eight distinct bytes, so any byte out of place shows up in a report; eight is also the most one
// UART request accepts, since nine is refused.
const unsigned char kUartBytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Only the output length differs from the default config; it counts the report ID byte, so 65
// means 64 payload bytes.
sim::ZelSimDeviceConfig WithOutputLength(uint32_t length) {
    sim::ZelSimDeviceConfig config;
    config.outputReportLength = length;
    return config;
}

// One request: what is called on a device with the given output report
// length, its result, and the report expected on the wire (its first bytes;
// the rest is zero up to the output length), or none at all.
struct SendCase {
    std::string name;
    uint32_t outputLength;
    // Returns what the library reported.
    std::function<bool(CZelUsbDevice&)> call;
    bool result;
    // The expected head starts with report ID 0x00, and Report pads it with zeros up to
    // outputLength.
    Bytes sent;  // empty: nothing crosses the bus
};

std::vector<SendCase> SendCases() {
    // TriggerIntTransfer returns nothing, so this case always yields true, and only the recorded
    // traffic shows whether anything was sent.
    auto trigger = [](CZelUsbDevice& d) {
        d.TriggerIntTransfer();
        return true;
    };
    // Count and pointer are captured by value; kUartBytes has static storage, so the pointer stays
    // valid when the case runs later.
    auto uart = [](int count, const unsigned char* data) {
        return [=](CZelUsbDevice& d) { return d.UartSendData(count, data); };
    };
    auto matrix = [](int first, int second) {
        return [=](CZelUsbDevice& d) { return d.SetCTouchMatrix(first, second); };
    };
    auto startReceive = [](CZelUsbDevice& d) { return d.UartStartReceive(); };
    auto touchFrame = [](CZelUsbDevice& d) {
        // Room for the largest frame, counted in 16-bit values.
        std::vector<unsigned short> frame(ZEL_CTOUCH_MAX_FRAME_BYTES / 2);
        return d.ReadCTouchFrame(frame.data()) != 0;
    };
    // Commands seen here are 0x13 UART send (count, then data), 0x14 start receive, 0x15 trigger
    // and 0x90 matrix, which accepts first 1 to 32 and second 1 to 28. With an 8-byte output
    // report the library still sends the short requests but refuses UART sends and touch-frame
    // reads. At 7 bytes even the trigger sends nothing, although its case still yields true.
    return {
        {"UartNineBytesRefused", 65, uart(9, kUartBytes), false, {}},
        {"UartNegativeCountRefused", 65, uart(-1, kUartBytes), false, {}},
        {"UartNullDataRefused", 65, uart(0, nullptr), false, {}},
        {"UartEightBytes", 65, uart(8, kUartBytes), true,
         {0x00, 0x13, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"UartNoBytes", 65, uart(0, kUartBytes), true, {0x00, 0x13}},
        {"UartStartReceive", 65, startReceive, true, {0x00, 0x14}},
        {"Trigger", 65, trigger, true, {0x00, 0x15}},
        {"MatrixLargest", 65, matrix(32, 28), true, {0x00, 0x90, 0x20, 0x1C}},
        {"MatrixSmallest", 65, matrix(1, 1), true, {0x00, 0x90, 0x01, 0x01}},
        {"MatrixFirstZeroRefused", 65, matrix(0, 5), false, {}},
        {"MatrixFirstTooLargeRefused", 65, matrix(33, 5), false, {}},
        {"MatrixSecondTooLargeRefused", 65, matrix(5, 29), false, {}},
        {"ShortOutputTrigger", 8, trigger, true, {0x00, 0x15}},
        {"ShortOutputStartReceive", 8, startReceive, true, {0x00, 0x14}},
        {"ShortOutputMatrix", 8, matrix(32, 28), true, {0x00, 0x90, 0x20, 0x1C, 0x00, 0x00, 0x00, 0x00}},
        {"ShortOutputUartRefused", 8, uart(1, kUartBytes), false, {}},
        {"ShortOutputTouchFrameRefused", 8, touchFrame, false, {}},
        {"TooShortOutputTriggerSendsNothing", 7, trigger, true, {}},
    };
}

class AuxSendTest : public testing::TestWithParam<SendCase> {};

TEST_P(AuxSendTest, SendsExactlyTheRequestOrNothing) {
    const SendCase& c = GetParam();
    // Each case gets a fresh device, and its log is cleared after opening, so the records hold
    // only this call's traffic.
    OpenedDevice opened(WithOutputLength(c.outputLength));
    ASSERT_TRUE(opened.Opened());

    EXPECT_EQ(c.call(opened.Device()), c.result);

    std::vector<sim::ReportRecord> records = opened.Records();
    if (c.sent.empty()) {
        EXPECT_TRUE(records.empty()) << "nothing may cross the bus";
        return;
    }
    // A single SetOutput record also proves that no answer was read.
    ASSERT_EQ(records.size(), 1u) << "one request, no answer read";
    EXPECT_EQ(records[0].direction, ReportDirection::SetOutput);
    // The whole report is compared, padding included.
    EXPECT_EQ(records[0].bytes, Report(c.sent, c.outputLength));
}

INSTANTIATE_TEST_SUITE_P(Requests, AuxSendTest, testing::ValuesIn(SendCases()),
                         [](const testing::TestParamInfo<SendCase>& info) { return info.param.name; });

TEST(AuxUartTest, DeviceTakesTheBytesSent) {
    OpenedDevice opened;
    ASSERT_TRUE(opened.Opened());
    ASSERT_TRUE(opened.Device().UartSendData(3, kUartBytes));
    ASSERT_TRUE(opened.Device().UartSendData(2, kUartBytes + 3));
    // The device appends each send in order and takes only count bytes of the buffer each time.
    EXPECT_EQ(opened.Sim().UartSent(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST(AuxUartTest, ReceiveClampsTheCountToEightAndSendsNoRequest) {
    sim::ZelSimDeviceConfig config;
    config.uartIncoming = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    // The claimed count is larger than eight, which is the most the library accepts in one
    // receive.
    config.uartChunk = 12;  // the device claims 12 bytes in one answer
    OpenedDevice opened(config);
    ASSERT_TRUE(opened.Opened());
    ASSERT_TRUE(opened.Device().UartStartReceive());
    // Clears the start-receive request so that only the receive's own traffic is checked.
    opened.World().Log().Clear();

    int count = -1;
    unsigned char buffer[12];
    // 0xEE marks the bytes that the receive must not write.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    ASSERT_TRUE(opened.Device().UartReceiveData(&count, buffer));

    EXPECT_EQ(count, 8);
    EXPECT_EQ(Bytes(buffer, buffer + 12),
              (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xEE, 0xEE, 0xEE, 0xEE}));
    std::vector<sim::ReportRecord> records = opened.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].direction, ReportDirection::GetInput);
    // The answer read still carries the device's claim of 12 at byte 5, so the clamping happens in
    // the library.
    EXPECT_EQ(records[0].bytes[5], 12);
}

TEST(AuxUartTest, ReceiveRefusesNullPointersAndReportsAFailedRead) {
    OpenedDevice opened;
    ASSERT_TRUE(opened.Opened());
    int count = -1;
    unsigned char buffer[8] = {};
    EXPECT_FALSE(opened.Device().UartReceiveData(nullptr, buffer));
    EXPECT_FALSE(opened.Device().UartReceiveData(&count, nullptr));
    EXPECT_TRUE(opened.Records().empty());

    // The next report, which is the receive's only read, fails.
    opened.Sim().FailReport(1);
    EXPECT_FALSE(opened.Device().UartReceiveData(&count, buffer));
    EXPECT_EQ(count, -1) << "the count is written only on success";
}

// A frame read: the frame the device holds, a report that fails, an answer
// whose count byte is overwritten, and what the library returns and reads.
struct FrameCase {
    std::string name;
    size_t frameBytes;
    int failReport = 0;        // report number (request = 1) that stalls
    int countOverrideAt = 0;   // report number whose byte 1 is replaced
    uint8_t countOverride = 0;
    // Bytes ReadCTouchFrame returns.
    int result;
    std::vector<int> answerCounts;  // byte 1 of each answer read; -1 failed
};

std::vector<FrameCase> FrameCases() {
    // 29 answers of 63 bytes each: 28 full chunks give 1764 bytes, and 28 bytes of the 29th reach
    // the 1792-byte maximum, which is 32 x 28 values of 2 bytes.
    std::vector<int> bound(29, 63);
    // 136 = 63+63+10. A failure at report 3 (request 1, answers 2 and 3) keeps only the first
    // chunk. A failure at report 2 gives 0 although the request went out. A count of 200 is taken
    // as 63, so the total stays 136.
    return {
        {"ThreeChunks", 136, 0, 0, 0, 136, {63, 63, 10}},
        {"MultipleOfAChunkEndsWithAnEmptyAnswer", 126, 0, 0, 0, 126, {63, 63, 0}},
        {"EmptyFrame", 0, 0, 0, 0, 0, {0}},
        {"FailedReadAfterOneChunk", 136, 3, 0, 0, 63, {63, -1}},
        {"FailedFirstRead", 136, 2, 0, 0, 0, {-1}},
        {"CountAboveAChunkTakenAsAFullChunk", 136, 0, 2, 200, 136, {200, 63, 10}},
        // 28 full chunks and 28 bytes of the 29th reach the bound; no further
        // answer is read.
        {"FrameBeyondTheLargestMatrixIsCut", 2000, 0, 0, 0, ZEL_CTOUCH_MAX_FRAME_BYTES, bound},
    };
}

Bytes FrameOf(size_t length) {
    Bytes frame(length);
    // Truncated to 8 bits, giving 01, 08, 0F and so on, so neighbouring bytes differ and any shift
    // or gap in the copy shows up.
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
    return frame;
}

class AuxTouchFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(AuxTouchFrameTest, ConcatenatesAnswersUpToTheBound) {
    const FrameCase& c = GetParam();
    OpenedDevice opened;
    ASSERT_TRUE(opened.Opened());
    Bytes frame = FrameOf(c.frameBytes);
    opened.Sim().QueueTouchFrame(frame);
    if (c.failReport != 0) opened.Sim().FailReport(c.failReport);
    if (c.countOverrideAt != 0) opened.Sim().AnswerStatusAtReport(c.countOverrideAt, c.countOverride);

    // Room beyond the largest frame, marked, to catch a write past it.
    constexpr size_t kValues = ZEL_CTOUCH_MAX_FRAME_BYTES / 2 + 64;
    // Filling with 0xEEEE makes every byte 0xEE, so the check below can test the memory byte by
    // byte.
    std::vector<unsigned short> destination(kValues, 0xEEEE);
    int total = opened.Device().ReadCTouchFrame(destination.data());

    EXPECT_EQ(total, c.result);
    const auto* bytes = reinterpret_cast<const uint8_t*>(destination.data());
    // Compares memory byte for byte, so the frame must be copied in wire order.
    EXPECT_EQ(Bytes(bytes, bytes + c.result), Bytes(frame.begin(), frame.begin() + c.result));
    EXPECT_TRUE(std::all_of(bytes + c.result, bytes + kValues * 2, [](uint8_t b) { return b == 0xEE; }))
        << "bytes past the total were written";

    std::vector<sim::ReportRecord> records = opened.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].direction, ReportDirection::SetOutput);
    // The frame request is command 0x91 alone, padded to 65 bytes.
    EXPECT_EQ(records[0].bytes, Report({0x00, 0x91}, 65));
    std::vector<int> counts;
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].direction, ReportDirection::GetInput);
        // Byte 1 of each answer is its chunk count; a failed read is listed as -1.
        counts.push_back(records[i].ok ? records[i].bytes[1] : -1);
    }
    EXPECT_EQ(counts, c.answerCounts);
}

INSTANTIATE_TEST_SUITE_P(Frames, AuxTouchFrameTest, testing::ValuesIn(FrameCases()),
                         [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(AuxTouchTest, RefusesNullDestinationAndAFailedRequest) {
    OpenedDevice opened;
    ASSERT_TRUE(opened.Opened());
    // A null destination returns 0 before any transfer.
    EXPECT_EQ(opened.Device().ReadCTouchFrame(nullptr), 0);
    EXPECT_TRUE(opened.Records().empty());

    unsigned short destination[ZEL_CTOUCH_MAX_FRAME_BYTES / 2];
    opened.Sim().FailReport(1);
    EXPECT_EQ(opened.Device().ReadCTouchFrame(destination), 0);
    EXPECT_EQ(opened.Records().size(), 1u) << "no answer is read after a failed request";
}

TEST(AuxTouchTest, MatrixSetsTheDeviceFrameSize) {
    OpenedDevice opened;
    ASSERT_TRUE(opened.Opened());
    ASSERT_TRUE(opened.Device().SetCTouchMatrix(32, 28));
    EXPECT_EQ(opened.Sim().TouchFirst(), 32);
    EXPECT_EQ(opened.Sim().TouchSecond(), 28);

    // The device makes up a frame of 32 x 28 values: the largest, read whole.
    unsigned short destination[ZEL_CTOUCH_MAX_FRAME_BYTES / 2];
    // After setting the largest matrix, the device's own frame fills the maximum exactly.
    EXPECT_EQ(opened.Device().ReadCTouchFrame(destination), ZEL_CTOUCH_MAX_FRAME_BYTES);
    EXPECT_EQ(destination[0x1F], 0x001F);
}

}  // namespace
}  // namespace zel::auxtest
