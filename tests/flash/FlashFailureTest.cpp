// The library keeps the last command that failed and how: what the device
// did to a download or program (refused a chunk, stalled a report, left the
// bus) and where in the flash that command wrote. And every command code of
// the protocol has its name, which failures and the report trace use.
#include <cerrno>

#include "flash/SimDeviceBench.h"
#include "platform/Platform.h"

namespace zel::flashtest {
namespace {

using Kind = zel::CommandFailure::Kind;

constexpr uint32_t kAddress = 0x3000;
constexpr int kLength = 70;  // chunks of 32, 32 and 6 bytes

enum class Fault { Status, Stall, DropOff };

struct FailureCase {
    const char* name;
    bool program;  // FlashProgram, else FlashDownload
    Fault fault;
    int atReport;  // 1 header, 2 chunk 1, 3 its answer, 4 chunk 2, 5 its answer...
    Kind kind;
    int error;    // of the failed transfer
    bool answer;  // the answer (input report) failed, not the request
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FlashFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(FlashFailure, RecordsTheCommandWhereItWroteAndWhatTheDeviceDid) {
    const FailureCase& c = GetParam();
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    // As in the programs: the simulated bus tells its errors as the kernel's.
    bench.World().Bus().SetErrorRecorder(&platform::RecordPlatformError);
    CZelUsbDevice& device = bench.List();
    switch (c.fault) {
        case Fault::Status: bench.Device().AnswerStatusAtReport(c.atReport, 0x03); break;
        case Fault::Stall: bench.Device().FailReport(c.atReport); break;
        case Fault::DropOff: bench.Device().DropOffAtReport(c.atReport); break;
    }
    Bytes data = Pattern(kLength);
    zel::ClearLastCommandFailure();

    const bool ok = c.program ? device.FlashProgram(kAddress, kLength, data.data(), false)
                              : device.FlashDownload(kAddress, kLength, data.data(), false);

    EXPECT_FALSE(ok);
    const zel::CommandFailure failure = zel::GetLastCommandFailure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.code, c.program ? 0x88 : 0x87);
    EXPECT_EQ(failure.name, c.program ? "FlashProgram" : "FlashDownload");
    EXPECT_TRUE(failure.flash);
    EXPECT_EQ(failure.address, kAddress);
    EXPECT_EQ(failure.length, static_cast<uint32_t>(kLength));
    EXPECT_EQ(failure.status, c.kind == Kind::Refused ? 0x03 : 0x00);
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.answer, c.answer);
    EXPECT_EQ(failure.path, device.GetDevicePath());

    zel::ClearLastCommandFailure();
    EXPECT_EQ(zel::GetLastCommandFailure().kind, Kind::None);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashFailure,
    testing::Values(FailureCase{"SecondChunkRefused", false, Fault::Status, 4, Kind::Refused, 0, true},
                    FailureCase{"ProgramChunkRefused", true, Fault::Status, 2, Kind::Refused, 0, true},
                    FailureCase{"ChunkStalled", false, Fault::Stall, 4, Kind::Stalled, EPIPE, false},
                    FailureCase{"AnswerStalled", false, Fault::Stall, 3, Kind::Stalled, EPIPE, true},
                    FailureCase{"HeaderStalled", false, Fault::Stall, 1, Kind::Stalled, EPIPE, false},
                    FailureCase{"LeftTheBusAtAChunk", false, Fault::DropOff, 4, Kind::LeftBus, ENODEV, false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A download that went through leaves the record as it was: only failures
// write it.
TEST(FlashFailureRecord, ASuccessLeavesTheLastFailure) {
    SimDeviceBench bench(sim::MakeDeviceConfig(sim::SimDeviceKind::DfuMode));
    bench.World().Bus().SetErrorRecorder(&platform::RecordPlatformError);
    CZelUsbDevice& device = bench.List();
    // The first chunk is refused: the device drops that transfer.
    bench.Device().AnswerStatusAtReport(2, 0x07);
    Bytes data = Pattern(kLength);
    EXPECT_FALSE(device.FlashDownload(kAddress, kLength, data.data(), false));
    EXPECT_TRUE(device.FlashDownload(0x1000, kLength, data.data(), false));
    const zel::CommandFailure failure = zel::GetLastCommandFailure();
    EXPECT_EQ(failure.kind, Kind::Refused);
    EXPECT_EQ(failure.address, kAddress);
    EXPECT_EQ(failure.status, 0x07);
}

// The command codes of the protocol, as its documentation lists them: each
// has its name, and a code that is not one has none.
TEST(CommandNames, EveryCodeOfTheProtocolHasItsName) {
    const std::pair<uint8_t, const char*> codes[] = {
        {0x01, "ReadRegister"},     {0x02, "WriteRegister"},      {0x03, "GetSubVersion"},
        {0x04, "QuerySoundEffect"}, {0x06, "QueryDfuSupport"},    {0x07, "GotoDfuMode"},
        {0x0F, "GetCustomInfo"},    {0x11, "GetSerialNumberAddress"}, {0x13, "UartSendData"},
        {0x14, "UartStartReceive"}, {0x15, "TriggerIntTransfer"}, {0x81, "SPIReadCmd"},
        {0x82, "RamCopyStart"},     {0x83, "RamCopyData"},        {0x84, "FlashAccess"},
        {0x85, "SetFlashParam"},    {0x87, "FlashDownload"},      {0x88, "FlashProgram"},
        {0x89, "FlashUpload"},      {0x8A, "GotoNormalMode"},     {0x90, "SetCTouchMatrix"},
        {0x91, "ReadCTouchFrame"},
    };
    for (int code = 0; code <= 0xFF; ++code) {
        const char* name = zel::GetCommandName(static_cast<uint8_t>(code));
        const char* expected = nullptr;
        for (const auto& [known, text] : codes)
            if (known == code) expected = text;
        SCOPED_TRACE(code);
        if (expected == nullptr) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, expected);
    }
}

// A request decoded: its code, its name and what a reader looks for.
TEST(CommandNames, RequestsAndAnswersDecodeToTheirCommand) {
    struct Case {
        Bytes head;
        zel::TracedReport::Way way;
        uint8_t command;
        bool data;
        const char* text;
    };
    using Way = zel::TracedReport::Way;
    const Case cases[] = {
        {{0x00, 0x87, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x10, 0x00}, Way::Set, 0x87, false,
         "SET 87 FlashDownload 0x00003000 len 4096"},
        {{0x00, 0x88, 0x00, 0x00, 0x7F, 0xFE, 0x00, 0x00, 0x00, 0x02}, Way::Set, 0x88, false,
         "SET 88 FlashProgram 0x00007FFE len 2"},
        {{0x00, 0x89, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, Way::Set, 0x89, false,
         "SET 89 FlashUpload 0x00000000 len 65536"},
        {{0x00, 0x20, 0xAB}, Way::Set, 0x87, true, "SET data 32 bytes"},
        {{0x00, 0x00}, Way::Get, 0x87, false, "GET status 00"},
        {{0x00, 0x03}, Way::Get, 0x85, false, "GET status 03"},
        {{0x00, 0x01, 0x00, 0x0E}, Way::Set, 0x01, false, "SET 01 ReadRegister 0x0E00"},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x5A}, Way::Get, 0x01, false, "GET ReadRegister value 5A"},
        {{0x00, 0x02, 0x01, 0x40, 0x5A}, Way::Set, 0x02, false, "SET 02 WriteRegister 0x4001 = 0x5A"},
        {{0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00}, Way::Get, 0x03, false, "GET GetSubVersion 0x00010203"},
        {{0x00, 0x12}, Way::Get, 0x89, true, "GET data"},
        {{0x00, 0x05}, Way::Set, 0x05, false, "SET 05 unknown"},
    };
    for (const Case& c : cases) {
        const Bytes report = Report(c.head);
        zel::TracedReport traced;
        traced.way = c.way;
        traced.bytes = report.data();
        traced.length = report.size();
        traced.command = c.command;
        traced.data = c.data;
        EXPECT_EQ(zel::DescribeReport(traced), c.text);
    }
}

}  // namespace
}  // namespace zel::flashtest
