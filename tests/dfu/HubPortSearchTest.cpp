// The search for a device that has dropped off the bus, both ways. With
// fixed pauses: up to 3 passes, each a 500 ms pause and then up to 200 looks
// at the hub port 500 ms apart. On the bus's events: a look whenever the bus
// changes, within the same three passes of 100.5 s; the interface the device
// had is not taken for it before the fixed way would first have looked. All
// of it runs on the virtual clock.
#include <algorithm>

#include "dfu/DfuBench.h"
#include "dfu/RefindWaitScope.h"
#include "sim/ForeignDevice.h"

namespace zel::dfutest {
namespace {

using test::RefindWaitScope;

struct SearchCase {
    const char* name;
    sim::Reenumeration reenumeration;
    uint32_t comeBackMs;  // after the device has left
    bool found;
    uint64_t fixedMs;     // from the call to its return, with fixed pauses
    uint64_t eventsMs;    // the same on the bus's events
    // The device stays on the bus this long after it took 0x8A.
    uint32_t leaveAfterMs = 0;
    // Opens of the interface it had in DFU mode during the search: 1 when it
    // was still there when the fixed way first looked.
    size_t oldOpened = 0;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class HubPortSearch : public testing::TestWithParam<std::tuple<SearchCase, RefindWait>> {};

TEST_P(HubPortSearch, LooksUntilTheDeviceIsBackOrThreePassesAreOver) {
    const auto& [c, wait] = GetParam();
    RefindWaitScope scope(wait);
    sim::ZelSimDeviceConfig config = DeviceSetup{sim::SimDeviceKind::DfuMode}.Config();
    config.switching.reenumeration = c.reenumeration;
    config.switching.comeBackMs = c.comeBackMs;
    config.switching.lateComeBackMs = c.comeBackMs;
    config.switching.leaveAfterMs = c.leaveAfterMs;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    const std::wstring oldPath = device.GetDevicePath();
    const size_t openedBefore = bench.World().Bus().OpenedPaths().size();
    const uint64_t start = bench.NowMs();

    EXPECT_EQ(device.SwitchToNormalMode(), c.found);

    EXPECT_EQ(bench.NowMs() - start, wait == RefindWait::BusEvents ? c.eventsMs : c.fixedMs);
    EXPECT_EQ(device.IsDeviceAvailable(), c.found);
    EXPECT_EQ(device.GetCurrentMode(), c.found ? 0 : 1);
    const std::vector<std::wstring> opened = bench.World().Bus().OpenedPaths();
    EXPECT_EQ(std::count(opened.begin() + static_cast<std::ptrdiff_t>(openedBefore), opened.end(), oldPath),
              static_cast<std::ptrdiff_t>(c.oldOpened));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubPortSearch,
    testing::Combine(
        testing::Values(
            SearchCase{"FirstLookOfFirstPass", sim::Reenumeration::OnTime, 800, true, 1000, 800},
            SearchCase{"BackAfter200ms", sim::Reenumeration::OnTime, 200, true, 1000, 200},
            SearchCase{"LastLookOfFirstPass", sim::Reenumeration::OnTime, 100500, true, 100500, 100500},
            SearchCase{"FirstLookOfSecondPass", sim::Reenumeration::OnTime, 100600, true, 101500, 100600},
            SearchCase{"FirstLookOfThirdPass", sim::Reenumeration::OnTime, 201100, true, 202000, 201100},
            SearchCase{"LastLookOfThirdPass", sim::Reenumeration::OnTime, 301500, true, 301500, 301500},
            SearchCase{"TooLate", sim::Reenumeration::Late, 302000, false, 301500, 301500},
            SearchCase{"Never", sim::Reenumeration::Never, 0, false, 301500, 301500},
            // It leaves 300 ms after the command: on events the search waits
            // for that, and takes the device 200 ms later.
            SearchCase{"LeavesAfter300ms", sim::Reenumeration::OnTime, 200, true, 1000, 500, 300},
            // Still there when the fixed way first looks: both ways open it
            // once and refuse it (DFU identity); it leaves at 1.5 s and is
            // back 200 ms later.
            SearchCase{"LeavesAfterTheFirstLook", sim::Reenumeration::OnTime, 200, true, 2000, 1700, 1500, 1}),
        testing::Values(RefindWait::FixedPauses, RefindWait::BusEvents)),
    [](const testing::TestParamInfo<HubPortSearch::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + test::NameOf(std::get<1>(info.param));
    });

// A change of the bus that the search is not told of is found by its next
// safety look, at most 50 ms later: with a watch that never reports one, and
// on a platform that has no watch at all.
class DeafPlatform : public platform::Platform {
public:
    enum class Watch { Deaf, None };
    DeafPlatform(sim::SimPlatform& inner, Watch watch) : inner_(inner), watch_(watch) {}

    platform::DeviceTree& Tree() override { return inner_.Tree(); }
    platform::Clock& GetClock() override { return inner_.GetClock(); }
    std::unique_ptr<platform::HidHandle> OpenHid(const std::wstring& path) override { return inner_.OpenHid(path); }
    std::unique_ptr<platform::TreeWatch> WatchTree() override {
        if (watch_ == Watch::None) return nullptr;
        return std::make_unique<DeafWatch>(inner_.GetClock());
    }

private:
    class DeafWatch : public platform::TreeWatch {
    public:
        explicit DeafWatch(platform::Clock& clock) : clock_(clock) {}
        bool WaitMs(uint32_t timeoutMs) override {
            clock_.SleepMs(timeoutMs);
            return false;
        }

    private:
        platform::Clock& clock_;
    };

    sim::SimPlatform& inner_;
    Watch watch_;
};

void PrintTo(DeafPlatform::Watch watch, std::ostream* os) {
    *os << (watch == DeafPlatform::Watch::Deaf ? "Deaf" : "None");
}

class UnseenChange : public testing::TestWithParam<DeafPlatform::Watch> {};

TEST_P(UnseenChange, CostsAtMostTheSafetyLook) {
    RefindWaitScope scope(RefindWait::BusEvents);
    sim::ZelSimDeviceConfig config = DeviceSetup{sim::SimDeviceKind::DfuMode}.Config();
    config.switching.comeBackMs = 230;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    DeafPlatform deaf(bench.World().Platform(), GetParam());
    platform::SetCurrent(&deaf);
    const uint64_t start = bench.NowMs();

    EXPECT_TRUE(device.SwitchToNormalMode());

    EXPECT_EQ(bench.NowMs() - start, 250u);
    platform::SetCurrent(&bench.World().Platform());
}

INSTANTIATE_TEST_SUITE_P(Watches, UnseenChange, testing::Values(DeafPlatform::Watch::Deaf, DeafPlatform::Watch::None),
                         [](const testing::TestParamInfo<DeafPlatform::Watch>& info) {
                             return testing::PrintToString(info.param);
                         });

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
