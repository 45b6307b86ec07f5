// Calls that must be settled without a single report: the device is already
// in the wanted mode, or the boot image or the device cannot be loaded.
#include "dfu/DfuBench.h"

namespace zel::dfutest {
namespace {

using sim::SimDeviceKind;

struct RefusalCase {
    const char* name;
    DeviceSetup setup;
    std::function<bool(CZelUsbDevice&, const Bytes& image)> call;
    bool result;
    uint32_t outputReportLength;
};

RefusalCase Row(const char* name, DeviceSetup setup, std::function<bool(CZelUsbDevice&, const Bytes&)> call,
                bool result, uint32_t outputReportLength = flashtest::kReportLength) {
    return {name, setup, std::move(call), result, outputReportLength};
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

bool Load(CZelUsbDevice& device, const Bytes& image, int length) {
    return device.SwitchToHidDfuMode(image.data(), length);
}

bool LoadWhole(CZelUsbDevice& device, const Bytes& image) {
    return Load(device, image, static_cast<int>(image.size()));
}

constexpr int kShortImage = 15;
constexpr int kBeyondRamWindow = 0x10000 - 0x4000 + 1;

class SwitchRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SwitchRefusal, SendsNothingAndKeepsTheMode) {
    const RefusalCase& c = GetParam();
    sim::ZelSimDeviceConfig config = c.setup.Config();
    config.outputReportLength = c.outputReportLength;
    SimDeviceBench bench(config);
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const int mode = device.GetCurrentMode();
    Bytes image = sim::MakeBootImage(c.setup.Family());
    image.resize(kBeyondRamWindow, 0);  // the calls take what they need

    EXPECT_EQ(c.call(device, image), c.result);

    EXPECT_EQ(bench.ReportCount(), 0u);
    EXPECT_EQ(device.GetCurrentMode(), mode);
    EXPECT_TRUE(device.IsDeviceAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchRefusal,
    testing::Values(
        Row("AlreadyInDfuModeByPatch", {SimDeviceKind::DfuMode}, LoadWhole, true),
        Row("AlreadyInDfuModeDirectly", {SimDeviceKind::DfuMode},
            [](CZelUsbDevice& d, const Bytes&) { return d.SwitchToHidDfuModeDirectly(); }, true),
        Row("AlreadyInNormalMode", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes&) { return d.SwitchToNormalMode(); }, true),
        Row("NullImage", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes&) { return d.SwitchToHidDfuMode(nullptr, 200); }, false),
        Row("ZeroLength", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, 0); }, false),
        Row("NegativeLength", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, -1); }, false),
        Row("ShortImageHid", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, kShortImage); }, false),
        Row("ShortImageKr7120", {SimDeviceKind::RegisterPatch7120, Tables::Patch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, kShortImage); }, false),
        Row("ShortImageKr7126", {SimDeviceKind::RegisterPatch7126, Tables::Patch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, kShortImage); }, false),
        // Byte 0xC000 would land on register 0x0000 and on, the family's
        // start register among them.
        Row("ImageBeyondTheRamWindow", {SimDeviceKind::RegisterPatch7126, Tables::Patch},
            [](CZelUsbDevice& d, const Bytes& i) { return Load(d, i, kBeyondRamWindow); }, false),
        Row("PatchEntryOfUnknownFamily", {SimDeviceKind::RegisterPatch7126, Tables::Patch, 0x0400}, LoadWhole,
            false),
        Row("RamCopyDataOf62", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes& i) { return d.RamCopyData(i.data(), 62); }, false),
        Row("RamCopyDataOfMinusOne", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes& i) { return d.RamCopyData(i.data(), -1); }, false),
        Row("RamCopyDataWithoutData", {SimDeviceKind::HidPatch},
            [](CZelUsbDevice& d, const Bytes&) { return d.RamCopyData(nullptr, 0); }, false),
        // A request that does not fit is not sent, and the search that follows
        // a mode command tells whether the device switched. Reports this short
        // are opened only on a device that the host's table names.
        Row("GotoDfuModeOnSevenByteReport", {SimDeviceKind::BootLoader, Tables::KnownId},
            [](CZelUsbDevice& d, const Bytes&) { return d.GotoDfuMode(); }, true, 7),
        Row("GotoNormalModeOnSevenByteReport", {SimDeviceKind::BootLoader, Tables::KnownId},
            [](CZelUsbDevice& d, const Bytes&) { return d.GotoNormalMode(); }, true, 7)),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::dfutest
