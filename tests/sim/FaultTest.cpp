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
             EXPECT_FALSE(host.Send({0x02, 0x00, 0x01, 0x77}));
             EXPECT_EQ(w.Device().Register(0x0100), 0x00);
             std::vector<ReportRecord> log = w.Log().Records();
             ASSERT_EQ(log.size(), 1u);
             EXPECT_FALSE(log[0].ok);
             EXPECT_EQ(log[0].bytes, Report({0x02, 0x00, 0x01, 0x77}));
             EXPECT_TRUE(host.Send({0x02, 0x00, 0x01, 0x77})) << "only the armed report fails";
             EXPECT_EQ(w.Device().Register(0x0100), 0x77);
         }},
        {"failed input report", SimDeviceKind::HidPatch, [](ZelSimDevice& d) { d.FailReport(2); },
         [](SimWorld& w, RawHost& host) {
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
             ASSERT_TRUE(host.Send({0x87, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({2, 0x11, 0x22})[1], 0x00);
             EXPECT_EQ(host.Ask({2, 0x33, 0x44})[1], 0x42);
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 4), (Bytes{0x11, 0x22, 0xFF, 0xFF}));
         }},
        {"status in an input report", SimDeviceKind::DfuMode, [](ZelSimDevice& d) { d.AnswerStatusAtReport(2, 0x42); },
         [](SimWorld&, RawHost& host) {
             EXPECT_EQ(Prefix(host.Ask({0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x14, 0, 0, 0x9F}), 2),
                       (Bytes{0, 0x42}));
         }},
        {"drop off in the middle of a download, for good", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.DropOffAtReport(4); },
         [](SimWorld& w, RawHost& host) {
             ASSERT_TRUE(host.Send({0x87, 0, 0, 0x30, 0, 0, 0, 0, 4}));
             EXPECT_EQ(host.Ask({2, 0x11, 0x22})[1], 0x00);
             EXPECT_FALSE(host.Send({2, 0x33, 0x44}));
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
             EXPECT_EQ(w.Device().Flash().Read(0x3000, 4), (Bytes{0x11, 0x22, 0xFF, 0xFF}));
             EXPECT_FALSE(w.Device().HasValidFlag(0x3000));
             w.Clock().SleepMs(600'000);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
         }},
        {"drop off and come back in the same mode", SimDeviceKind::DfuMode,
         [](ZelSimDevice& d) { d.DropOffAtReport(1, 500); },
         [](SimWorld& w, RawHost& host) {
             std::wstring before = w.Device().Path();
             EXPECT_FALSE(host.Send({0x84, 1, 2, 0x9F}));
             w.Clock().SleepMs(499);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Off);
             w.Clock().SleepMs(1);
             EXPECT_EQ(w.Device().Mode(), SimDeviceMode::Dfu);
             EXPECT_NE(w.Device().Path(), before);
             ASSERT_TRUE(host.Reopen());
             EXPECT_EQ(Prefix(host.Ask({0x84, 1, 2, 0x9F}), 3), (Bytes{0, 0xEF, 0x40}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld world(c.kind);
        RawHost host(world);
        c.arm(world.Device());
        c.run(world, host);
    }
}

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
    EXPECT_EQ(host.Ask({0x01, 0x00, 0x0E}), (Bytes{0, 0x01, 0, 0, 0, 0x01, 0, 0}));
    Bytes full = Report({0x03});
    EXPECT_FALSE(host.Handle().SetOutputReport(full.data(), full.size()));
    EXPECT_EQ(world.Log().Outputs(), (std::vector<Bytes>{Report({0x01, 0x00, 0x0E}, 8)}));
    EXPECT_EQ(world.Bus().HubPort(world.Device().UsbNode()), -1);
}

}  // namespace
}  // namespace zel::sim
