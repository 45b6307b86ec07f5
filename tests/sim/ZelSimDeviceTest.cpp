/*
 * Drives a simulated device the way the host library does, one whole output report in and one
 * whole input report out through RawHost, and checks both the answer bytes and the device state
 * afterwards. The normal-mode and DFU-mode tables run their cases in order against one SimWorld,
 * so a case sees what earlier cases did to the device. The other tests cover queued UART bytes
 * coming back per poll, touch frames split over several answers, the interrupt stream paced by the
 * simulated clock, and the strings and version the handle reports for a configured identity.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SimTestSupport.h"

namespace zel::sim {
namespace {

using test::Bytes;
using test::Prefix;
using test::RawHost;
using test::Report;

// Each multi-byte value here comes back little-endian in the answers: subVersion 0x00010203 is
// read as 03 02 01 00, soundEffect 0x1234 as 34 12, and serialAddress 0x3000 as 00 30.
ZelSimDeviceConfig TableConfig() {
    ZelSimDeviceConfig config;
    config.subVersion = 0x00010203;
    config.soundEffect = 0x1234;
    config.dfuSupport = 0x0100;
    config.chipsetType = 0x0280;
    config.serialAddressPresent = true;
    config.serialAddress = 0x3000;
    // These two registers seed the read-register cases; any other register starts unset and is
    // only checked after a case writes it.
    config.registers = {{0x1234, 0x5A}, {0x0E00, 0x01}};
    return config;
}

// One command: what the host sends (from byte 1), the answer it then reads
// (compared over the answer's length; empty: no answer is read), and the
// device state afterwards.
struct CommandCase {
    const char* name;
    std::vector<Bytes> requests;
    // Only the first answer.size() bytes of the read report are compared, and byte 0 is always the
    // report ID 0.
    Bytes answer;
    // May be empty; when set it runs after the answer check, against the device of the shared
    // world.
    std::function<void(ZelSimDevice&)> state;
};

// A fresh RawHost opens each case, but the world and its device live on across all cases. For
// example "UART send of 9 bytes is refused" still sees 3 sent bytes, because the case before it
// sent 'a', 'b', 'c'. Likewise the out-of-range touch case expects 32, kept from the case that set
// 32 x 28.
void RunCases(SimWorld& world, const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawHost host(world);
        // An ASSERT failing here leaves RunCases at once, so the remaining cases of the table are
        // not run.
        for (const Bytes& request : c.requests) ASSERT_TRUE(host.Send(request));
        if (!c.answer.empty()) {
            EXPECT_EQ(Prefix(host.Read(), c.answer.size()), c.answer);
        }
        if (c.state) c.state(world.Device());
    }
}

TEST(ZelSimDevice, NormalModeCommands) {
    SimWorld world(TableConfig());
    // In normal mode an answer echoes the command at byte 1, then three zero bytes, then its data
    // from byte 5. For "sub-version" that is 0x03, 0, 0, 0, then 03 02 01 00. A case with no
    // request reads the device's idle answer, which is the UART poll.
    std::vector<CommandCase> cases = {
        {"read register 0x0E00", {{0x01, 0x00, 0x0E}}, {0, 0x01, 0, 0, 0, 0x01, 0, 0}, nullptr},
        {"read register 0x1234", {{0x01, 0x34, 0x12}}, {0, 0x01, 0, 0, 0, 0x5A, 0, 0}, nullptr},
        {"write register", {{0x02, 0x77, 0x01, 0xC3}}, {},
         [](ZelSimDevice& d) { EXPECT_EQ(d.Register(0x0177), 0xC3); }},
        {"write into the RAM window", {{0x02, 0x01, 0x40, 0x5A}, {0x01, 0x01, 0x40}}, {0, 0x01, 0, 0, 0, 0x5A},
         [](ZelSimDevice& d) { EXPECT_EQ(d.Ram(1, 1), Bytes{0x5A}); }},
        {"sub-version", {{0x03}}, {0, 0x03, 0, 0, 0, 0x03, 0x02, 0x01, 0x00, 0}, nullptr},
        {"sound effect", {{0x04}}, {0, 0x04, 0, 0, 0, 0x34, 0x12, 0}, nullptr},
        {"DFU support", {{0x06}}, {0, 0x06, 0, 0, 0, 0x00, 0x01, 0}, nullptr},
        {"custom info: chipset type at 0x0010",
         {{0x0F, 0x00, 0x10, 0x00, 32}}, {0, 0x0F, 0, 0, 0, 32, 0x80, 0x02, 0x00}, nullptr},
        {"custom info: count cut at the end of the block",
         {{0x0F, 0x00, 0x3E, 0x00, 10}}, {0, 0x0F, 0, 0, 0, 2, 0, 0, 0}, nullptr},
        {"custom info: past the block", {{0x0F, 0x00, 0x00, 0x01, 4}}, {0, 0x0F, 0, 0, 0, 0}, nullptr},
        {"serial-number address", {{0x11}}, {0, 0x11, 0, 0, 0, 0x01, 0x00, 0x30, 0}, nullptr},
        {"SPI read-ID through 0x81", {{0x81, 1, 0x9F, 3}}, {0, 0x81, 0, 0, 0, 0xEF, 0x40, 0x14, 0x00}, nullptr},
        {"SPI read of the flash through 0x81",
         {{0x81, 4, 0x03, 0x00, 0x10, 0x00, 4}}, {0, 0x81, 0, 0, 0, 0x03, 0x02, 0x01, 0x00, 0x00}, nullptr},
        {"UART send", {{0x13, 3, 'a', 'b', 'c'}}, {},
         [](ZelSimDevice& d) { EXPECT_EQ(d.UartSent(), (Bytes{'a', 'b', 'c'})); }},
        {"UART send of 9 bytes is refused", {{0x13, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {},
         [](ZelSimDevice& d) { EXPECT_EQ(d.UartSent().size(), 3u); }},
        {"UART poll before reception starts", {}, {0, 0, 0, 0, 0, 0}, nullptr},
        {"UART start", {{0x14}}, {}, [](ZelSimDevice& d) { EXPECT_TRUE(d.UartReceiving()); }},
        {"touch matrix 32 x 28", {{0x90, 32, 28}}, {}, [](ZelSimDevice& d) {
             EXPECT_EQ(d.TouchFirst(), 32);
             EXPECT_EQ(d.TouchSecond(), 28);
         }},
        {"touch matrix out of range is ignored", {{0x90, 33, 5}, {0x90, 5, 29}, {0x90, 0, 5}}, {},
         [](ZelSimDevice& d) { EXPECT_EQ(d.TouchFirst(), 32); }},
        {"interrupt trigger", {{0x15}}, {}, [](ZelSimDevice& d) { EXPECT_TRUE(d.InterruptStreaming()); }},
    };
    RunCases(world, cases);
}

TEST(ZelSimDevice, DfuModeCommands) {
    ZelSimDeviceConfig config = TableConfig();
    config.startInDfuMode = true;
    SimWorld world(config);
    // Command 0x84 answers its data straight from byte 1, with no command echo. Command 0x85
    // answers only a status at byte 1: 0x00 when the flash parameters are accepted and 0x04 when
    // they are refused.
    std::vector<CommandCase> cases = {
        {"read-ID with the chip's opcode", {{0x84, 1, 3, 0x9F}}, {0, 0xEF, 0x40, 0x14, 0x00}, nullptr},
        {"read-ID clocking a byte past the ID", {{0x84, 1, 4, 0x9F}}, {0, 0xEF, 0x40, 0x14, 0xFF, 0x00}, nullptr},
        {"read-ID asking two bytes", {{0x84, 1, 2, 0x9F}}, {0, 0xEF, 0x40, 0x00}, nullptr},
        {"another chip's read-ID opcode", {{0x84, 4, 3, 0x90, 0, 0, 0}}, {0, 0xFF, 0xFF, 0xFF, 0}, nullptr},
        {"read through 0x84", {{0x84, 4, 4, 0x03, 0x00, 0x10, 0x00}}, {0, 0x03, 0x02, 0x01, 0x00, 0}, nullptr},
        {"status register", {{0x84, 1, 1, 0x05}}, {0, 0x00, 0x00}, nullptr},
        {"SPI read-ID through 0x81", {{0x81, 1, 0x9F, 2}}, {0, 0x81, 0, 0, 0, 0xEF, 0x40, 0}, nullptr},
        {"parameters of another chip",
         {{0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x20, 0x14, 0, 0, 0x9F}}, {0, 0x04},
         [](ZelSimDevice& d) { EXPECT_FALSE(d.FlashParamsAccepted()); }},
        {"parameters naming the wrong read-ID opcode",
         {{0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x14, 0, 0, 0x90}}, {0, 0x04}, nullptr},
        {"parameters of this chip",
         {{0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x14, 0, 0, 0x9F}}, {0, 0x00},
         [](ZelSimDevice& d) { EXPECT_TRUE(d.FlashParamsAccepted()); }},
        {"parameters with a two-byte ID",
         {{0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x00, 0, 0, 0x9F}}, {0, 0x00}, nullptr},
        {"register commands are not served in DFU mode", {{0x03}}, {}, [](ZelSimDevice& d) {
             EXPECT_EQ(d.Mode(), SimDeviceMode::Dfu);
         }},
    };
    // The last table case sends 0x03 and reads nothing. Below, the same command is followed by a
    // read, to show the read itself fails.
    RunCases(world, cases);

    // With nothing to answer the DFU firmware stalls an input request.
    RawHost host(world);
    ASSERT_TRUE(host.Send({0x03}));
    // Read gives an empty vector only when GetInputReport fails, so this checks that the request
    // is stalled rather than answered with zeros.
    EXPECT_TRUE(host.Read().empty());
}

TEST(ZelSimDevice, UartPollDeliversQueuedBytesPerChunk) {
    ZelSimDeviceConfig config;
    config.uartIncoming = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    SimWorld world(config);
    RawHost host(world);
    ASSERT_TRUE(host.Send({0x14}));
    // After UART start (0x14) each poll carries its count at byte 5 and the bytes from byte 6, at
    // most 8 per poll here. So the 12 queued bytes come back as 8, then 4, then an answer with
    // count 0.
    EXPECT_EQ(Prefix(host.Read(), 15), (Bytes{0, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(Prefix(host.Read(), 11), (Bytes{0, 0, 0, 0, 0, 4, 9, 10, 11, 12, 0}));
    EXPECT_EQ(Prefix(host.Read(), 7), (Bytes{0, 0, 0, 0, 0, 0, 0}));

    // A source that hands over more than 8 bytes at once.
    world.Device().Config().uartChunk = 12;
    // With uartChunk raised to 12, a single poll hands over 12 of the 13 queued bytes; only that
    // first poll is checked.
    world.Device().QueueUartBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_EQ(Prefix(host.Read(), 19), (Bytes{0, 0, 0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}));
}

// A frame goes out in answers of 63 bytes; an answer with fewer ends it.
TEST(ZelSimDevice, TouchFramesAreSplitIntoAnswersOf63Bytes) {
    struct Case {
        size_t frameSize;
        std::vector<uint8_t> counts;
    };
    // 136 bytes come as 63 + 63 + 10. 126 bytes fill two whole answers, so a third answer with
    // count 0 is needed to end the frame. An empty frame is one answer of 0, and 5 bytes is one
    // answer of 5.
    const Case cases[] = {{136, {63, 63, 10}}, {126, {63, 63, 0}}, {0, {0}}, {5, {5}}};
    SimWorld world;
    RawHost host(world);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameSize);
        Bytes frame(c.frameSize);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);
        world.Device().QueueTouchFrame(frame);
        ASSERT_TRUE(host.Send({0x91}));
        Bytes received;
        for (uint8_t count : c.counts) {
            Bytes answer = host.Read();
            // Byte 1 holds the count and the data starts at byte 2. Since a count is at most 63,
            // begin() + 2 + count stays inside the 65-byte report.
            ASSERT_EQ(answer[1], count);
            received.insert(received.end(), answer.begin() + 2, answer.begin() + 2 + count);
        }
        EXPECT_EQ(received, frame);
        EXPECT_EQ(host.Read()[1], 0) << "the frame has ended: the UART poll answers";
    }

    // Without a queued frame the device makes one of first x second values.
    ASSERT_TRUE(host.Send({0x90, 2, 3}));
    ASSERT_TRUE(host.Send({0x91}));
    // The made-up frame for a 2 x 3 matrix holds 2 * 3 = 6 two-byte little-endian values, 0x0400
    // to 0x0405, which is 12 bytes.
    EXPECT_EQ(Prefix(host.Read(), 15), (Bytes{0, 12, 0x00, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x04, 0x04, 0x04,
                                               0x05, 0x04, 0}));
}

TEST(ZelSimDevice, InterruptStreamStartsWithTheTrigger) {
    ZelSimDeviceConfig config;
    config.interruptReports = {{0x00, 0xA1}, {0x00, 0xA2}};
    config.interruptIntervalMs = 8;
    SimWorld world(config);
    RawHost host(world);
    Bytes report(65);
    // Reads here use a timeout of 0, so they return TimedOut rather than wait whenever nothing is
    // due yet; before the 0x15 trigger nothing is sent.
    EXPECT_EQ(host.Handle().ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::TimedOut);

    ASSERT_TRUE(host.Send({0x15}));
    // The first configured report becomes due one interval (8 ms) after the trigger. The second
    // needs another 8 ms sleep, as the TimedOut read in between shows.
    world.Clock().SleepMs(8);
    ASSERT_EQ(host.Handle().ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::Ok);
    EXPECT_EQ(report, Report({0xA1}));
    EXPECT_EQ(host.Handle().ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::TimedOut);
    world.Clock().SleepMs(8);
    ASSERT_EQ(host.Handle().ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::Ok);
    EXPECT_EQ(report, Report({0xA2}));

    // Once it runs, a new report goes out at once.
    world.Device().QueueInterruptReport({0x00, 0xA3});
    ASSERT_EQ(host.Handle().ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::Ok);
    EXPECT_EQ(report, Report({0xA3}));
    // The report queued while streaming was not delayed by an interval: its record is stamped 16
    // 000 us, the two 8 ms sleeps, with no clock advance since.
    std::vector<ReportRecord> log = world.Log().Records();
    EXPECT_EQ(log.back().direction, ReportDirection::InterruptIn);
    EXPECT_EQ(log.back().timeUs, 16'000u);
}

TEST(ZelSimDevice, StringsFollowTheConfiguredIdentity) {
    struct Case {
        const char* name;
        std::function<void(ZelSimDeviceConfig&)> configure;
        bool hasProduct;
        bool hasSerial;
        std::wstring serial;
    };
    // A single-character string; the "serial equal to string 0" case expects the serial to read
    // back as exactly this.
    const std::wstring languages(1, wchar_t{0x0409});
    const Case cases[] = {
        {"default", [](ZelSimDeviceConfig&) {}, true, true, L"SIM-0001"},
        {"no product string", [](ZelSimDeviceConfig& c) { c.productString.reset(); }, false, true, L"SIM-0001"},
        {"no serial", [](ZelSimDeviceConfig& c) { c.serialNumber.reset(); }, true, false, L""},
        {"serial equal to string 0", [](ZelSimDeviceConfig& c) { c.serialEqualsLanguageList = true; }, true, true,
         languages},
        {"DFU mode with a product string",
         [](ZelSimDeviceConfig& c) {
             c.startInDfuMode = true;
             c.dfuRelease = 0x0011;
         },
         true, false, L""},
        {"DFU mode without a product string",
         [](ZelSimDeviceConfig& c) {
             c.startInDfuMode = true;
             c.dfuRelease = 0x0011;
             c.dfuProductString.reset();
         },
         false, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelSimDeviceConfig config;
        // Each case starts from a default config and changes only what it names; the defaults give
        // a product string and the serial L"SIM-0001".
        c.configure(config);
        SimWorld world(config);
        RawHost host(world);
        std::wstring product, serial;
        EXPECT_EQ(host.Handle().GetProductString(product), c.hasProduct);
        EXPECT_EQ(host.Handle().GetSerialNumberString(serial), c.hasSerial);
        EXPECT_EQ(serial, c.serial);
        platform::HidAttributes attributes;
        ASSERT_TRUE(host.Handle().GetAttributes(attributes));
        // The reported version comes from dfuRelease in DFU mode and from release otherwise.
        EXPECT_EQ(attributes.version, config.startInDfuMode ? config.dfuRelease : config.release);
    }
}

}  // namespace
}  // namespace zel::sim
