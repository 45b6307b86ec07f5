// Each way into DFU mode and back: the device drops off the bus, comes back
// on the same hub port, and is found, opened and probed there. The identity
// stays on the way in and is read anew on the way out.
#include "dfu/DfuBench.h"
#include "dfu/RefindWaitScope.h"

namespace zel::dfutest {
namespace {

using sim::SimDeviceKind;
using test::RefindWaitScope;

// Each case runs once with either way of finding the device again.
const auto kBothWays = testing::Values(RefindWait::FixedPauses, RefindWait::BusEvents);

template <typename Case>
std::string CaseName(const testing::TestParamInfo<std::tuple<Case, RefindWait>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + test::NameOf(std::get<1>(info.param));
}

constexpr uint32_t kSubVersionOffset = 0x1000;  // where the firmware keeps it

struct WayCase {
    const char* name;
    DeviceSetup setup;
    bool direct;
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

struct Identity {
    uint16_t vendorId, productId, version;
    uint32_t subVersion;
    uint16_t chipsetType;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const CZelUsbDevice& device) {
    return {device.GetVendorID(), device.GetProductID(), device.GetVersion(), device.GetSubVersion(),
            device.GetChipsetType()};
}

bool SwitchIn(CZelUsbDevice& device, const WayCase& c, const Bytes& image) {
    return c.direct ? device.SwitchToHidDfuModeDirectly()
                    : device.SwitchToHidDfuMode(image.data(), static_cast<int>(image.size()));
}

class WayIntoDfuModeAndBack : public testing::TestWithParam<std::tuple<WayCase, RefindWait>> {};

TEST_P(WayIntoDfuModeAndBack, FindsTheDeviceOnItsPortEachTime) {
    const auto& [c, wait] = GetParam();
    RefindWaitScope scope(wait);
    SimDeviceBench bench(c.setup.Config());
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const Identity normal = IdentityOf(device);
    const std::wstring normalPath = device.GetDevicePath();
    const Bytes image = sim::MakeBootImage(c.setup.Family());

    ASSERT_TRUE(SwitchIn(device, c, image));

    EXPECT_EQ(bench.Device().Mode(), sim::SimDeviceMode::Dfu);
    EXPECT_EQ(device.GetCurrentMode(), 1);
    EXPECT_EQ(device.GetDevicePath(), bench.Device().Path());
    EXPECT_NE(device.GetDevicePath(), normalPath);
    EXPECT_EQ(IdentityOf(device), normal);
    EXPECT_EQ(bench.Outputs().back(), DfuProbe());

    // A new firmware with another sub-version, which the way back must show.
    const uint32_t updated = normal.subVersion + 1;
    Bytes le = {static_cast<uint8_t>(updated), static_cast<uint8_t>(updated >> 8), static_cast<uint8_t>(updated >> 16),
                static_cast<uint8_t>(updated >> 24)};
    ASSERT_TRUE(device.FlashDownload(kSubVersionOffset, 4, le.data(), false));
    bench.World().Log().Clear();

    ASSERT_TRUE(device.SwitchToNormalMode());

    EXPECT_EQ(bench.Outputs().front(), Report({0x00, 0x8A}));
    EXPECT_EQ(bench.Device().Mode(), sim::SimDeviceMode::Normal);
    EXPECT_EQ(device.GetCurrentMode(), 0);
    EXPECT_EQ(device.GetDevicePath(), bench.Device().Path());
    Identity back = normal;
    back.subVersion = updated;
    EXPECT_EQ(IdentityOf(device), back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WayIntoDfuModeAndBack,
    testing::Combine(
        testing::Values(WayCase{"DirectBootLoader", {SimDeviceKind::BootLoader}, true},
                        WayCase{"HidPatch", {SimDeviceKind::HidPatch}, false},
                        WayCase{"HidPatchKnownId", {SimDeviceKind::HidPatch, Tables::KnownId, 0x0000}, false},
                        WayCase{"RegisterKr7120", {SimDeviceKind::RegisterPatch7120, Tables::Patch}, false},
                        WayCase{"RegisterKr7126", {SimDeviceKind::RegisterPatch7126, Tables::Patch}, false}),
        kBothWays),
    CaseName<WayCase>);

// The direct way asks for both kinds of support and sends 0x07. With fixed
// pauses it waits a second and begins the search, whose first look comes a
// second later. On the bus's events the second ends once the device has
// left, and the search takes the device as soon as it is back (800 ms after
// it left).
struct SettleCase {
    const char* name;
    uint32_t leaveAfterMs;
    uint64_t fixedMs;
    uint64_t eventsMs;
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class DirectSwitch : public testing::TestWithParam<std::tuple<SettleCase, RefindWait>> {};

TEST_P(DirectSwitch, SettlesThenSearches) {
    const auto& [c, wait] = GetParam();
    RefindWaitScope scope(wait);
    sim::ZelSimDeviceConfig config = DeviceSetup{SimDeviceKind::BootLoader}.Config();
    config.switching.leaveAfterMs = c.leaveAfterMs;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    const uint64_t start = bench.NowMs();

    ASSERT_TRUE(device.SwitchToHidDfuModeDirectly());

    EXPECT_EQ(bench.SentCodes(), (Bytes{0x06, 0x06, 0x07, 0x89}));
    EXPECT_EQ(bench.Outputs()[2], Report({0x00, 0x07}));
    EXPECT_EQ(bench.NowMs() - start, wait == RefindWait::BusEvents ? c.eventsMs : c.fixedMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectSwitch,
                         testing::Combine(testing::Values(SettleCase{"LeavesAtOnce", 0, 2000, 800},
                                                          // Still there when the second is over.
                                                          SettleCase{"LeavesAfter1500ms", 1500, 2500, 2300}),
                                          kBothWays),
                         CaseName<SettleCase>);

enum class Way { Direct, Patch, Back };

struct FailureCase {
    const char* name;
    DeviceSetup setup;
    Way way;
    sim::Reenumeration reenumeration;
    // Normal firmware that shows the DFU identity.
    bool normalShowsDfuIdentity;
    int mode;
    bool available;
    uint64_t elapsedMs;  // with fixed pauses
    uint64_t eventsMs;   // on the bus's events
    // Normal firmware that answers zeros to commands it does not know.
    bool zeroFillsUnknownCommands = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedSwitch : public testing::TestWithParam<std::tuple<FailureCase, RefindWait>> {};

TEST_P(FailedSwitch, RestoresTheModeAndKeepsNoHandleOfTheWrongMode) {
    const auto& [c, wait] = GetParam();
    RefindWaitScope scope(wait);
    sim::ZelSimDeviceConfig config = c.setup.Config();
    config.switching.reenumeration = c.reenumeration;
    config.zeroFillsUnknownCommands = c.zeroFillsUnknownCommands;
    if (c.normalShowsDfuIdentity) {
        config.vendorId = sim::kDfuVendorId;
        config.productId = sim::kDfuProductId;
    }
    SimDeviceBench bench(config);
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const Bytes image = sim::MakeBootImage(c.setup.Family());
    const uint64_t start = bench.NowMs();

    bool switched = true;
    switch (c.way) {
        case Way::Direct: switched = device.SwitchToHidDfuModeDirectly(); break;
        case Way::Patch: switched = device.SwitchToHidDfuMode(image.data(), static_cast<int>(image.size())); break;
        case Way::Back: switched = device.SwitchToNormalMode(); break;
    }

    EXPECT_FALSE(switched);
    EXPECT_EQ(device.GetCurrentMode(), c.mode);
    EXPECT_EQ(device.IsDeviceAvailable(), c.available);
    EXPECT_EQ(bench.NowMs() - start, wait == RefindWait::BusEvents ? c.eventsMs : c.elapsedMs);
    if (c.available) {
        // The object holds the device that came back, with the wrong identity.
        EXPECT_EQ(device.GetDevicePath(), bench.Device().Path());
    } else {
        bench.World().Log().Clear();
        EXPECT_FALSE(device.GotoDfuMode());
        EXPECT_FALSE(device.GotoNormalMode());
        EXPECT_EQ(bench.ReportCount(), 0u);
    }
}

constexpr uint64_t kWholeSearchMs = 301500;
// On the bus's events a device with the wrong identity is examined when it
// is back (800 ms) and twice more, a second apart.
constexpr uint64_t kThreeRefusalsMs = 800 + 2000;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSwitch,
    testing::Combine(testing::Values(
        // A device with the other mode's identity does not count as found,
        // whatever it answers: each of the three passes finds it and gives
        // it up.
        FailureCase{"DirectComesBackInNormalMode", {SimDeviceKind::BootLoader}, Way::Direct,
                    sim::Reenumeration::WrongIdentity, false, 0, false, 1000 + 3000, kThreeRefusalsMs},
        FailureCase{"DirectNeverComesBack", {SimDeviceKind::BootLoader}, Way::Direct, sim::Reenumeration::Never,
                    false, 0, false, 1000 + kWholeSearchMs, kWholeSearchMs},
        FailureCase{"PatchComesBackInNormalMode", {SimDeviceKind::HidPatch}, Way::Patch,
                    sim::Reenumeration::WrongIdentity, false, 0, false, 3000, kThreeRefusalsMs},
        FailureCase{"PatchNeverComesBack", {SimDeviceKind::HidPatch}, Way::Patch, sim::Reenumeration::Never, false,
                    0, false, kWholeSearchMs, kWholeSearchMs},
        FailureCase{"BackShowsTheDfuIdentity", {SimDeviceKind::DfuMode}, Way::Back, sim::Reenumeration::OnTime,
                    true, 1, false, 3000, kThreeRefusalsMs},
        // A normal-mode firmware that answers every command with zeros
        // passes the DFU probe: only its identity gives it away.
        FailureCase{"DirectComesBackInNormalModeAnsweringZeros", {SimDeviceKind::BootLoader}, Way::Direct,
                    sim::Reenumeration::WrongIdentity, false, 0, false, 1000 + 3000, kThreeRefusalsMs, true},
        // The DFU firmware does not answer the normal-mode probe: each of the
        // three passes finds it and gives it up.
        FailureCase{"BackComesBackInDfuMode", {SimDeviceKind::DfuMode}, Way::Back,
                    sim::Reenumeration::WrongIdentity, false, 1, false, 3000, kThreeRefusalsMs},
        FailureCase{"BackNeverComesBack", {SimDeviceKind::DfuMode}, Way::Back, sim::Reenumeration::Never, false, 1,
                    false, kWholeSearchMs, kWholeSearchMs}),
        kBothWays),
    CaseName<FailureCase>);

// Between the tries of a transfer the device is looked for in either mode:
// after a power loss it may come back in normal mode, answering zeros to
// what it does not know. It is taken in the mode its identity shows, with
// that mode's probe, and keeps the identity it was identified with.
struct EitherModeCase {
    const char* name;
    std::optional<uint32_t> comeBackMs;
    bool backInNormalMode;
    bool found;
    int mode;
    uint8_t probe;  // command code of the last report sent
    uint64_t elapsedMs;  // with fixed pauses
    uint64_t eventsMs;   // on the bus's events
    // The try failed on a stalled report; the device never left the bus.
    bool stays = false;
};

void PrintTo(const EitherModeCase& c, std::ostream* os) { *os << c.name; }

class SearchInEitherMode : public testing::TestWithParam<std::tuple<EitherModeCase, RefindWait>> {};

TEST_P(SearchInEitherMode, TakesTheModeTheIdentityShows) {
    const auto& [c, wait] = GetParam();
    RefindWaitScope scope(wait);
    sim::ZelSimDeviceConfig config = DeviceSetup{SimDeviceKind::BootLoader}.Config();
    config.zeroFillsUnknownCommands = true;
    config.comesBackInNormalMode = c.backInNormalMode;
    SimDeviceBench bench(config);
    CZelUsbDevice& device = bench.List();
    ASSERT_TRUE(device.SwitchToHidDfuModeDirectly());
    const Identity normal = IdentityOf(device);
    if (c.stays) {
        bench.Device().FailReport(1);
    } else {
        bench.Device().DropOffAtReport(1, c.comeBackMs);
    }
    Bytes scratch(2);
    int length = 2;
    EXPECT_FALSE(device.FlashUpload(0, &length, scratch.data()));
    const uint64_t start = bench.NowMs();

    EXPECT_EQ(device.EnumHidDeviceInEitherModeWithTheSameHubPort(), c.found);

    EXPECT_EQ(bench.NowMs() - start, wait == RefindWait::BusEvents ? c.eventsMs : c.elapsedMs);
    EXPECT_EQ(device.GetCurrentMode(), c.mode);
    EXPECT_EQ(device.IsDeviceAvailable(), c.found);
    EXPECT_EQ(IdentityOf(device), normal);
    if (c.found) {
        EXPECT_EQ(device.GetDevicePath(), bench.Device().Path());
        EXPECT_EQ(bench.Outputs().back().at(1), c.probe);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchInEitherMode,
    testing::Combine(
        testing::Values(EitherModeCase{"BackInDfuMode", 800, false, true, 1, 0x89, 1000, 800},
                        EitherModeCase{"BackInNormalMode", 800, true, true, 0, 0x03, 1000, 800},
                        EitherModeCase{"NeverBack", std::nullopt, true, false, 1, 0, kWholeSearchMs, kWholeSearchMs},
                        // Its interface is taken again when the fixed way
                        // would first have looked.
                        EitherModeCase{"NeverLeft", std::nullopt, false, true, 1, 0x89, 1000, 1000, true}),
        kBothWays),
    CaseName<EitherModeCase>);

}  // namespace
}  // namespace zel::dfutest
