// The search for a device that has dropped off the bus: up to 3 passes, each
// a 500 ms pause and then up to 200 looks at the hub port 500 ms apart. All
// of it runs on the virtual clock.
#include "dfu/DfuBench.h"
#include "sim/ForeignDevice.h"

namespace zel::dfutest {
namespace {

struct SearchCase {
    const char* name;
    sim::Reenumeration reenumeration;
    uint32_t comeBackMs;  // after the device has taken 0x8A
    bool found;
    uint64_t elapsedMs;   // from the call to its return
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class HubPortSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(HubPortSearch, LooksEveryHalfSecondForThreePasses) {
    const SearchCase& c = GetParam();
    sim::ZelSimDeviceConfig config = DeviceSetup{sim::SimDeviceKind::DfuMode}.Config();
    config.switching.reenumeration = c.reenumeration;
    config.switching.comeBackMs = c.comeBackMs;
    config.switching.lateComeBackMs = c.comeBackMs;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    const uint64_t start = bench.NowMs();

    EXPECT_EQ(device.SwitchToNormalMode(), c.found);

    EXPECT_EQ(bench.NowMs() - start, c.elapsedMs);
    EXPECT_EQ(device.IsDeviceAvailable(), c.found);
    EXPECT_EQ(device.GetCurrentMode(), c.found ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubPortSearch,
    testing::Values(
        SearchCase{"FirstLookOfFirstPass", sim::Reenumeration::OnTime, 800, true, 1000},
        SearchCase{"LastLookOfFirstPass", sim::Reenumeration::OnTime, 100500, true, 100500},
        SearchCase{"FirstLookOfSecondPass", sim::Reenumeration::OnTime, 100600, true, 101500},
        SearchCase{"FirstLookOfThirdPass", sim::Reenumeration::OnTime, 201100, true, 202000},
        SearchCase{"LastLookOfThirdPass", sim::Reenumeration::OnTime, 301500, true, 301500},
        SearchCase{"TooLate", sim::Reenumeration::Late, 302000, false, 301500},
        SearchCase{"Never", sim::Reenumeration::Never, 0, false, 301500}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// Our device leaves for normal mode and never comes back; another make's
// device is plugged into that port instead. It is not ours: the search
// neither opens it nor sends it anything, and gives up as for an empty port.
class ForeignDeviceOnThePort : public testing::TestWithParam<sim::ForeignKind> {};

TEST_P(ForeignDeviceOnThePort, IsNotTakenForOurDevice) {
    sim::ZelSimDeviceConfig config = DeviceSetup{sim::SimDeviceKind::DfuMode}.Config();
    config.switching.reenumeration = sim::Reenumeration::Never;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    sim::SimWorld& world = bench.World();
    sim::ForeignDevice foreign;
    world.Clock().ScheduleInMs(config.switching.comeBackMs, [&] {
        world.Bus().Plug(world.Hub(), sim::kSimDefaultDevicePort, sim::ForeignShape(GetParam()), &foreign);
    });
    const size_t openedBefore = world.Bus().OpenedPaths().size();
    const uint64_t start = bench.NowMs();

    EXPECT_FALSE(device.SwitchToNormalMode());

    EXPECT_EQ(bench.NowMs() - start, 301500u);
    EXPECT_FALSE(device.IsDeviceAvailable());
    EXPECT_EQ(world.Bus().OpenedPaths().size(), openedBefore);
    EXPECT_EQ(foreign.ReportsReceived(), 0u);
    EXPECT_EQ(bench.SentCodes(), Bytes{0x8A});  // only the switch, to our device
    world.Bus().Unplug(world.Hub(), sim::kSimDefaultDevicePort);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignDeviceOnThePort,
                         testing::Values(sim::ForeignKind::KeyboardReceiver, sim::ForeignKind::SecurityKey,
                                         sim::ForeignKind::Mouse, sim::ForeignKind::VendorPageNumbered,
                                         sim::ForeignKind::VendorPageShort),
                         [](const testing::TestParamInfo<sim::ForeignKind>& info) {
                             return std::string(sim::ToString(info.param));
                         });

}  // namespace
}  // namespace zel::dfutest
