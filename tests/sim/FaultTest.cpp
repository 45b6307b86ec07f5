/*
 * Drives simulated devices through three kinds of trouble: injected report failures, status
 * overrides and drop-offs; firmware and flash quirks set in the device configuration; and a device
 * with 8-byte reports on a port the bus cannot name. Each table-driven case builds its own
 * SimWorld and a RawHost over it, so no device state, fault counter or virtual time carries from
 * one case to the next. Faults are armed on the live device after the world exists. Quirks are
 * written into a ZelSimDeviceConfig before the world is built from it. The checks read back the
 * report log, registers, flash content and device mode.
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

// Injected faults count the reports the device handles from the moment they
// are armed, both directions together.
TEST(Faults, InjectedAtTheNthReport) {
    // One fault case: the device kind to build, the fault to arm on it, and the host traffic with
    // its checks that run afterwards.
    struct Case {
        const char* name;
        SimDeviceKind kind;
        std::function<void(ZelSimDevice&)> arm;
        std::function<void(SimWorld&, RawHost&)> run;
    };
    const Case cases[] = {
        {"failed output report is not carried out", SimDeviceKind::HidPatch,
         [](ZelSimDevice& d) { d.FailReport(1); },
         [](SimWorld& w, RawHost& host) {
             // Report 1 is this output report, so it fails and register 0x0100 keeps 0x00; the log
             // still records it, marked not ok.
             EXPECT_FALSE(host.Send({0x02, 0x00, 0x01, 0x77}));
             EXPECT_EQ(w.Device().Register(0x0100), 0x00);
             std::vector<ReportRecord> log = w.Log().Records();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_FALSE(log[0].ok);
             EXPECT_EQ(log[0].bytes, Report({0x02, 0x00, 0x01, 0x77}));
             // The fault fires once: the same report, now report 2, goes through and lands 0x77 in
             // the register.
             EXPECT_TRUE(host.Send({0x02, 0x00, 0x01, 0x77})) << "only the armed report fails";
             EXPECT_EQ(w.Device().Register(0x0100), 0x77);
         }},
        {"failed input report", SimDeviceKind::HidPatch, [](ZelSimDevice& d) { d.FailReport(2); },
         [](SimWorld& w, RawHost& host) {
             // Report 1 is this output and succeeds; report 2 is the read, which fails and comes
             // back empty.
             EXPECT_TRUE(host.Send({0x06}));
             EXPECT_TRUE(host.Read().empty());
             std::vector<ReportRecord> log = w.Log().Records();
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(log[1].direction, ReportDirection::GetInput);
             EXPECT_FALSE(log[1].ok);
         }},
        {"status on a data chunk, which is not written", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.AnswerStatusAtReport(4, 0x42); },
         [](SimWorld& w, RawHost& host) {
             // Each Ask is one output report plus one input report. After the header (report 1),
             // the first chunk is reports 2 and 3, and the second chunk's output is report 4. Its
             // status 0x42 shows in the answer read right after it, and its two bytes stay erased.
             ASSERT_TRUE(host.Send({0x87, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({2, 0x11, 0x22})[1], 0x00);
             EXPECT_EQ(host.Ask({2, 0x33, 0x44})[1], 0x42);
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 4), (Bytes{0x11, 0x22, 0xFF, 0xFF}));
         }},
        {"status in an input report", SimDeviceKind::DfuMode, [](ZelSimDevice& d) { d.AnswerStatusAtReport(2, 0x42); },
         [](SimWorld&, RawHost& host) {
             // Here Ask's output is report 1 and its read is report 2, so 0x42 takes the place of
             // the status byte in this answer.
             EXPECT_EQ(Prefix(host.Ask({0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x14, 0, 0, 0x9F}), 2),
                       (Bytes{0, 0x42}));
         }},
        {"drop off in the middle of a download, for good", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.DropOffAtReport(4); },
         [](SimWorld& w, RawHost& host) {
             // Counted as above, the second chunk's output is report 4, where the device drops
             // off. The first chunk's bytes are in flash, the rest of the range stays erased, and
             // no valid flag is set at 0x3000.
             ASSERT_TRUE(host.Send({0x87, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({2, 0x11, 0x22})[1], 0x00);
             EXPECT_FALSE(host.Send({2, 0x33, 0x44}));
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 4), (Bytes{0x11, 0x22, 0xFF, 0xFF}));
             EXPECT_FALSE(w.Device().HasValidFlag(0x3000));
             // Ten virtual minutes pass, showing that a drop-off armed without a come-back time
             // never ends.
             w.Clock().SleepMs(600'000);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
         }},
        {"drop off and come back in the same mode", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.DropOffAtReport(1, 500); },
         [](SimWorld& w, RawHost& host) {
             // The path is kept to show that the device returns under a new one, which the host
             // must reopen.
             std::wstring before = w.Device().Path();
             EXPECT_FALSE(host.Send({0x84, 1, 2, 0x9F}));
             // The come-back is due exactly 500 ms after the failed report: the device is still
             // off at 499 ms and back in DFU mode at 500 ms.
             w.Clock().SleepMs(499);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
             w.Clock().SleepMs(1);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Dfu);
             EXPECT_NE(w.Device().Path(), before);
             ASSERT_TRUE(host.Reopen());
             EXPECT_EQ(Prefix(host.Ask({0x84, 1, 2, 0x9F}), 3), (Bytes{0, 0xEF, 0x40}));
         }},
        {"a replug forgets the come-back still due", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.DropOffAtReport(1, 500); },
         [](SimWorld& w, RawHost& host) {
             EXPECT_FALSE(host.Send({0x84, 1, 2, 0x9F}));
             // The replug cancels the pending 500 ms come-back. The fault armed next has no
             // come-back, so the device is still off after 1000 ms; it would not be if the old
             // come-back still fired.
             w.Device().Replug();
             ASSERT_TRUE(host.Reopen());
             w.Device().DropOffAtReport(1);  // for good, this time
             EXPECT_FALSE(host.Send({0x84, 1, 2, 0x9F}));
             w.Clock().SleepMs(1000);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld world(c.kind);
        RawHost host(world);
        // The fault is armed after the world exists and before any traffic, so its report count
        // starts at the run's first report.
        c.arm(world.Device());
        c.run(world, host);
    }
}

// Firmware that answers what it does not know, comes back in normal mode
// after a power loss, or sits on a write-protected flash.
TEST(Faults, FirmwareAndFlashQuirks) {
    // One quirk case: the device kind, the change made to its configuration before the world is
    // built, and the traffic with its checks.
    struct Case {
        const char* name;
        SimDeviceKind kind;
        std::function<void(ZelSimDeviceConfig&)> configure;
        std::function<void(SimWorld&, RawHost&)> run;
    };
    // A download of one full chunk: the data report's byte 1 is 0x20, which
    // the normal-mode firmware takes for a command.
    const Bytes downloadHeader = {0x87, 0, 0, 0x30, 0, 0, 0, 0, 0x20};
    // The chunk is 33 bytes: the count byte 0x20 (32) followed by 32 bytes of 0xAA, matching the
    // header's length of 0x20.
    Bytes chunk(33, 0xAA);
    chunk[0] = 0x20;
    const Case cases[] = {
        {"normal-mode firmware stalls the answer to a command it does not know", SimDeviceKind::HidPatch,
         [](ZelSimDeviceConfig&) {},
         [&](SimWorld& w, RawHost& host) {
             // A stalled answer reads as empty. The data chunk below stalls the same way, and the
             // flash at 0x3000 stays erased.
             EXPECT_TRUE(host.Ask({0x84, 1, 3, 0x9F}).empty());
             EXPECT_TRUE(host.Send(downloadHeader));
             EXPECT_TRUE(host.Ask(chunk).empty()) << "a data report is a command it does not know";
             EXPECT_EQ(Prefix(host.Read(), 6), (Bytes{0, 0, 0, 0, 0, 0})) << "a plain read is the UART poll";
             // The 0x03 command still answers after the stalls, echoing 0x03 in bytes 1 and 5.
             EXPECT_EQ(Prefix(host.Ask({0x03}), 6), (Bytes{0, 0x03, 0, 0, 0, 0x03}));
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 2), (Bytes{0xFF, 0xFF}));
         }},
        {"normal-mode firmware that answers zeros to what it does not know", SimDeviceKind::HidPatch,
         [](ZelSimDeviceConfig& c) { c.zeroFillsUnknownCommands = true; },
         [&](SimWorld& w, RawHost& host) {
             // With zero-filling on, the stall becomes a full 65-byte answer of zeros, so a status
             // byte of 0 here proves nothing was written.
             EXPECT_EQ(host.Ask({0x84, 1, 3, 0x9F}), Bytes(65, 0));
             EXPECT_TRUE(host.Send(downloadHeader));
             EXPECT_EQ(host.Ask(chunk), Bytes(65, 0)) << "status 0 for data it never wrote";
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 2), (Bytes{0xFF, 0xFF}));
         }},
        {"power returns in normal mode", SimDeviceKind::DfuMode,
         [](ZelSimDeviceConfig& c) { c.comesBackInNormalMode = true; },
         [](SimWorld& w, RawHost& host) {
             // The drop-off is armed inside the run. The configuration only decides which mode the
             // device comes back in, 500 ms later.
             w.Device().DropOffAtReport(1, 500);
             EXPECT_FALSE(host.Send({0x84, 1, 2, 0x9F}));
             w.Clock().SleepMs(500);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Normal);
         }},
        {"write-protected flash acknowledges writes and keeps its content", SimDeviceKind::DfuMode,
         [](ZelSimDeviceConfig& c) {
             // The protected range acts as half-open: 0x3001 and 0x3002 keep their content, while
             // 0x3000 and 0x3003 change.
             c.flash.writeProtectedFrom = 0x3001;
             c.flash.writeProtectedTo = 0x3003;
         },
         [&](SimWorld& w, RawHost& host) {
             // The first 0x4000 bytes are set to 0x11 so that kept bytes and erased bytes can be
             // told apart.
             w.Device().Flash().SetBytes(Bytes(0x4000, 0x11));
             ASSERT_TRUE(host.Send({0x87, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({4, 0x22, 0x22, 0x22, 0x22})[1], 0x00);
             // The download writes 0x22 at 0x3000 and 0x3003 and leaves the protected bytes at
             // 0x11. It erases the rest of the sector, so 0x3004 reads 0xFF.
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 5), (Bytes{0x22, 0x11, 0x11, 0x22, 0xFF}));
             ASSERT_TRUE(host.Send({0x88, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({4, 0x02, 0x00, 0x00, 0x02})[1], 0x00);
             // Program ANDs: 0x22 & 0x02 = 0x02 at both writable bytes, while the protected ones
             // stay 0x11.
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 4), (Bytes{0x02, 0x11, 0x11, 0x02}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Quirks are applied to the kind's default configuration before the world is built from
        // it.
        ZelSimDeviceConfig config = MakeDeviceConfig(c.kind);
        c.configure(config);
        SimWorld world(config);
        RawHost host(world);
        c.run(world, host);
    }
}

// Builds a device by hand with 8-byte reports in both directions, one preset register, and a port
// the bus does not report.
TEST(Faults, ShortReportsAndAnUnknownPort) {
    ZelSimDeviceConfig config;
    config.inputReportLength = 8;
    config.outputReportLength = 8;
    config.portUnknown = true;
    config.registers = {{0x0E00, 0x01}};
    SimWorld world(config);
    RawHost host(world);
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(host.Handle().GetReportLengths(in, out));
    EXPECT_EQ(in, 8u);
    EXPECT_EQ(out, 8u);
    // The register read fits in 8 bytes, with the register's value 0x01 in byte 5.
    EXPECT_EQ(host.Ask({0x01, 0x00, 0x0E}), (Bytes{0, 0x01, 0, 0, 0, 0x01, 0, 0}));
    Bytes full = Report({0x03});
    // Report({0x03}) has the full default length, longer than the 8-byte output report, so the
    // handle refuses it.
    EXPECT_FALSE(host.Handle().SetOutputReport(full.data(), full.size()));
    // Only the 8-byte read request reached the log; the refused report was never sent.
    EXPECT_EQ(world.Log().Outputs(), (std::vector<Bytes>{Report({0x01, 0x00, 0x0E}, 8)}));
    // An unknown port reads as -1.
    EXPECT_EQ(world.Bus().HubPort(world.Device().UsbNode()), -1);
}

}  // namespace
}  // namespace zel::sim
