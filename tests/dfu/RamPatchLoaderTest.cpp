// The RAM patch loaders on the wire: the HID loader streams the boot image in
// 60-byte chunks, the register loaders prepare the chip and write the image
// byte by byte into the RAM window; all read back the first 16 bytes before
// they let the patch run.
#include "dfu/DfuBench.h"

namespace zel::dfutest {
namespace {

using sim::SimDeviceKind;

constexpr uint16_t kPulseRegister = 0x0276;
constexpr uint8_t kPulseBit = 0x20;
constexpr int kReadsUntilReady = 3;  // the device shows the bit on the third read

struct LoaderCase {
    const char* name;
    DeviceSetup setup;
    size_t payload;  // boot image payload bytes, behind the 16-byte header
    std::function<void(Expected&, const Bytes& image, sim::ZelSimDevice&)> script;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

void StreamImage(Expected& e, const Bytes& image) {
    constexpr size_t kChunk = 60;
    for (size_t at = 0; at < image.size(); at += kChunk) e.RamCopyData(image, at, std::min(kChunk, image.size() - at));
}

void HidLoader(Expected& e, const Bytes& image, sim::ZelSimDevice&) {
    e.QuerySupport().RamCopyStart();
    StreamImage(e, image);
    e.ReadBack().RamCopyData(image, 0, 0);
}

// A known normal-mode device is not asked for its support word.
void HidLoaderKnownId(Expected& e, const Bytes& image, sim::ZelSimDevice&) {
    e.RamCopyStart();
    StreamImage(e, image);
    e.ReadBack().RamCopyData(image, 0, 0);
}

void HidLoaderWithPulse(Expected& e, const Bytes& image, sim::ZelSimDevice& device) {
    const uint8_t value = device.Register(kPulseRegister);
    e.RamCopyStart()
        .Read(kPulseRegister)
        .Write(kPulseRegister, static_cast<uint8_t>(value & ~kPulseBit))
        .Write(kPulseRegister, static_cast<uint8_t>(value | kPulseBit));
    StreamImage(e, image);
    e.ReadBack().RamCopyData(image, 0, 0);
}

void Kr7120Preparation(Expected& e) {
    e.Clear(0x0228, kKeepAllButBits0And1).Clear(0x022C, kKeepAllButBits0And1);
    e.Clear(0x0F60, kKeepAllButBit1).Clear(0x0F50, kKeepAllButBit1);
}

void Kr7120Waiting(Expected& e, const Bytes& image, sim::ZelSimDevice&) {
    Kr7120Preparation(e);
    e.ReadUntilReady(0x0524, kReadsUntilReady).Clear(0x0520, kKeepAllButBit0).Clear(0x0528, kKeepAllButBit0);
    e.WriteWindow(image).ReadBack().Write(0x000C, 0x01);
}

void Kr7120NotWaiting(Expected& e, const Bytes& image, sim::ZelSimDevice&) {
    Kr7120Preparation(e);
    e.WriteWindow(image).ReadBack().Write(0x000C, 0x01);
}

void Kr7126(Expected& e, const Bytes& image, sim::ZelSimDevice&) {
    for (uint16_t address : {0x0260, 0x026D, 0x0294, 0x02B6, 0x02CE}) e.Clear(address, kKeepAllButBits0And1);
    for (uint16_t address : {0x0524, 0x1124, 0x1424}) e.ReadUntilReady(address, kReadsUntilReady);
    for (uint16_t address : {0x0520, 0x1120, 0x1420, 0x1128, 0x1428}) e.Clear(address, kKeepAllButBit0);
    e.WriteWindow(image).ReadBack().Write(0x0005, 0x01);
}

const LoaderCase kLoaderCases[] = {
    {"Hid130BytesAs60And60And10", {SimDeviceKind::HidPatch}, 114, HidLoader},
    {"Hid60BytesAsOneChunk", {SimDeviceKind::HidPatch}, 44, HidLoader},
    {"HidKnownIdHighZeroPulses0276", {SimDeviceKind::HidPatch, Tables::KnownId, 0x0000}, 200, HidLoaderWithPulse},
    {"HidKnownIdHighOneNoPulse", {SimDeviceKind::HidPatch, Tables::KnownId, 0x0100}, 200, HidLoaderKnownId},
    {"Kr7120HighOneLow80Waits", {SimDeviceKind::RegisterPatch7120, Tables::Patch, 0x0180}, 40, Kr7120Waiting},
    {"Kr7120HighOneLow7FDoesNotWait", {SimDeviceKind::RegisterPatch7120, Tables::Patch, 0x017F}, 40,
     Kr7120NotWaiting},
    {"Kr7120HighZeroWaits", {SimDeviceKind::RegisterPatch7120, Tables::Patch, 0x0000}, 40, Kr7120Waiting},
    {"Kr7126HighTwo", {SimDeviceKind::RegisterPatch7126, Tables::Patch, 0x0200}, 40, Kr7126},
    {"Kr7126HighThree", {SimDeviceKind::RegisterPatch7126, Tables::Patch, 0x0312}, 40, Kr7126},
};

// A boot image whose 15th and 16th bytes differ, so that a stale 16th
// read-back shows as a difference.
Bytes BootImageFor(const DeviceSetup& setup, size_t payload) {
    Bytes image = sim::MakeBootImage(setup.Family(), payload);
    for (uint8_t seed = 1; image[14] == image[15]; ++seed) image = sim::MakeBootImage(setup.Family(), Bytes(payload, seed));
    return image;
}

class Loader : public testing::TestWithParam<LoaderCase> {};

TEST_P(Loader, SendsTheImageChecksItAndLetsItRun) {
    const LoaderCase& c = GetParam();
    SimDeviceBench bench(c.setup.Config());
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const Bytes image = BootImageFor(c.setup, c.payload);
    Expected expected(bench.Device());
    c.script(expected, image, bench.Device());

    ASSERT_TRUE(device.SwitchToHidDfuMode(image.data(), static_cast<int>(image.size())));

    std::vector<Bytes> outputs = bench.Outputs();
    std::vector<Bytes> wanted = expected.Outputs();
    wanted.push_back(DfuProbe());  // the device found again in DFU mode
    EXPECT_EQ(outputs, wanted);
    EXPECT_EQ(bench.Device().LastBootCheck(), sim::BootImageCheck::Valid);
}

// The device stalls the 16th read-back, so the loader compares a stale byte:
// it must stop before the report that lets the patch run, and leave the
// device as it was, in normal mode with its handle.
TEST_P(Loader, DifferenceInTheSixteenthByteStopsBeforeThePatchRuns) {
    const LoaderCase& c = GetParam();
    SimDeviceBench bench(c.setup.Config());
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const std::wstring path = device.GetDevicePath();
    const Bytes image = BootImageFor(c.setup, c.payload);
    Expected expected(bench.Device());
    c.script(expected, image, bench.Device());
    bench.Device().FailReport(expected.LastReadBackAnswer());

    EXPECT_FALSE(device.SwitchToHidDfuMode(image.data(), static_cast<int>(image.size())));

    EXPECT_EQ(bench.Outputs(), expected.OutputsThroughReadBack());
    EXPECT_EQ(device.GetCurrentMode(), 0);
    ASSERT_TRUE(device.IsDeviceAvailable());
    EXPECT_EQ(device.GetDevicePath(), path);
    EXPECT_EQ(bench.Device().Mode(), sim::SimDeviceMode::Normal);
}

INSTANTIATE_TEST_SUITE_P(Cases, Loader, testing::ValuesIn(kLoaderCases),
                         [](const testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// A ready bit that never comes: the loader gives up after a bounded number
// of reads, before it touches the RAM window.
struct ReadyCase {
    const char* name;
    DeviceSetup setup;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyBitNeverSet : public testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyBitNeverSet, LoaderGivesUpAfterBoundedReads) {
    constexpr size_t kReadyReads = 1000;
    const ReadyCase& c = GetParam();
    sim::ZelSimDeviceConfig config = c.setup.Config();
    config.readyAfterReads = -1;
    SimDeviceBench bench(config);
    c.setup.Publish(bench);
    CZelUsbDevice& device = bench.List();
    const Bytes image = sim::MakeBootImage(c.setup.Family());

    EXPECT_FALSE(device.SwitchToHidDfuMode(image.data(), static_cast<int>(image.size())));

    std::vector<Bytes> outputs = bench.Outputs();
    const Bytes readReady = ReadRegisterReport(0x0524);
    EXPECT_EQ(static_cast<size_t>(std::count(outputs.begin(), outputs.end(), readReady)), kReadyReads);
    EXPECT_EQ(outputs.back(), readReady);
    EXPECT_EQ(bench.Device().Ram(0, image.size()), Bytes(image.size(), 0));
    EXPECT_EQ(device.GetCurrentMode(), 0);
    EXPECT_TRUE(device.IsDeviceAvailable());
    EXPECT_EQ(bench.Device().Mode(), sim::SimDeviceMode::Normal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyBitNeverSet,
    testing::Values(ReadyCase{"Kr7120", {SimDeviceKind::RegisterPatch7120, Tables::Patch, 0x0180}},
                    ReadyCase{"Kr7126", {SimDeviceKind::RegisterPatch7126, Tables::Patch, 0x0200}}),
    [](const testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::dfutest
