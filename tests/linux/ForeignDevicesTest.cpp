// Discovery on the Linux backend with other vendors' devices attached: a
// keyboard receiver, a security key, a mouse and vendor-page devices that
// are not ours. Every open and every ioctl goes through a recording stand-in
// for the driver, so the tests see which nodes were opened for writing and
// which received reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeSysfs.h"
#include "RecordingDriver.h"
#include "ZelHidApi.h"
#include "platform/linux/LinuxPlatform.h"
#include "transport/DeviceList.h"
#include "transport/Discovery.h"
#include "transport/HidDevice.h"

namespace zel::test {
namespace {

using Names = std::vector<std::string>;

constexpr uint16_t kOurVendor = 0x1209;
constexpr uint16_t kOurProduct = 0x0001;
constexpr uint16_t kDfuVendor = 0x040D;
constexpr uint16_t kDfuProduct = 0x37FF;
constexpr uint16_t kOtherVendor = 0xF055;
constexpr uint16_t kRelease = 0x0100;

constexpr uint8_t kGetSubVersion = 0x03;
constexpr uint8_t kQueryDfuSupport = 0x06;
constexpr uint8_t kGetCustomInfo = 0x0F;

// A USB device with one HID function per descriptor, the n-th on interface n.
struct Gadget {
    uint16_t vendor;
    uint16_t product;
    std::vector<Bytes> functions;
    int interfaces = 2;
};

// Our firmware: answers the queries that identification and the tool make.
DeviceBehind Ours(uint16_t vendor, uint16_t product) {
    auto code = std::make_shared<uint8_t>(0);
    DeviceBehind device{vendor, product};
    device.take = [code](const Bytes& report) { *code = report.size() > 1 ? report[1] : 0; };
    device.answer = [code](Bytes& report) {
        report[1] = *code;
        if (*code == kGetSubVersion) report[5] = 0x03, report[6] = 0x02, report[7] = 0x01;
        if (*code == kGetCustomInfo) report[5] = 2, report[6] = 0x00, report[7] = 0x02;
        if (*code == kQueryDfuSupport) report[6] = 0x01;
    };
    return device;
}

// Another vendor's firmware that takes whatever it is sent and answers
// every request as if it supported both ways into DFU mode: the kind of
// device that, once asked, would be updated in place of ours.
DeviceBehind Eager(uint16_t vendor, uint16_t product) {
    DeviceBehind device{vendor, product};
    device.answer = [](Bytes& report) { report[6] = 0x03; };
    return device;
}

class ForeignDevices : public testing::Test {
protected:
    void SetUp() override { sysfs_.AddRootHub(1); }
    void TearDown() override {
        ReleaseZelUsbDevices();
        g_pKnownIDs_NormalMode = nullptr;
        platform::SetCurrent(nullptr);
    }

    // Plugs the gadget into the next port of the root hub, with `behind` at
    // each of its nodes; returns the hidraw names of its functions.
    Names Attach(const Gadget& gadget, const DeviceBehind& behind) {
        const std::string name = "1-" + std::to_string(nextPort_++);
        sysfs_.AddUsbDevice(name, FakeUsbDevice{.interfaces = gadget.interfaces, .release = kRelease});
        Names nodes;
        for (size_t i = 0; i < gadget.functions.size(); ++i) {
            const int hidraw = nextHidraw_++;
            sysfs_.AddHidNode(name + ":1." + std::to_string(i),
                              {.vendor = gadget.vendor, .product = gadget.product, .instance = hidraw + 1,
                               .hidraw = hidraw, .descriptor = gadget.functions[i]});
            nodes.push_back("hidraw" + std::to_string(hidraw));
            driver_.Behind(nodes.back(), behind);
        }
        return nodes;
    }

    void Install() {
        backend_ = platform::CreateLinuxPlatform(sysfs_.SysRoot(), sysfs_.DevRoot(), driver_);
        platform::SetCurrent(backend_.get());
    }

    void PublishKnownId(uint16_t vendor, uint16_t product) {
        ids_ = {{vendor, product, kRelease, 0}, {}};
        g_pKnownIDs_NormalMode = ids_.data();
    }

    std::wstring Path(const std::string& node) { return platform::FromUtf8(sysfs_.DevRoot() + "/" + node); }

    Names Listed() {
        Names names;
        for (int i = 0; i < transport::g_DeviceList.GetCount(); ++i) {
            std::string path = platform::ToUtf8(transport::g_DeviceList.GetAt(i)->GetDevicePath());
            names.push_back(path.substr(path.rfind('/') + 1));
        }
        return names;
    }

    // Command codes of the output reports that reached one node.
    Bytes CodesSentTo(const std::string& node) {
        Bytes codes;
        for (const IoctlRecord& record : driver_.Ioctls()) {
            if (record.node == node && record.call == Call::SetOutput) codes.push_back(record.bytes.at(1));
        }
        return codes;
    }

    platform::NodeId RootHub() {
        platform::DeviceTree& tree = backend_->Tree();
        return tree.Parent(tree.UsbDevices().front());
    }

    FakeSysfs sysfs_;
    RecordingDriver driver_;
    std::unique_ptr<platform::Platform> backend_;
    std::vector<_ZEL_USB_DEV_ID_INFO> ids_;
    int nextPort_ = 1;
    int nextHidraw_ = 0;
};

// Ports 1 to 5 hold other vendors' devices, port 6 ours behind a keyboard
// function of its own, port 7 ours in DFU mode.
TEST_F(ForeignDevices, OnlyOurInterfacesAreOpenedAndOnlyOursGetReports) {
    const Gadget receiver{kOtherVendor, 0x0C0C, {kKeyboardWithConsumer, kConsumer64}};
    const Gadget securityKey{kOtherVendor, 0xF1D0, {kSecurityKey}};
    const Gadget mouse{kOtherVendor, 0x3000, {kBootMouse, kKeyboardWithConsumer}};
    const Gadget vendorNumbered{kOtherVendor, 0x4000, {kVendorNumbered64}};
    const Gadget vendorShort{kOtherVendor, 0x5000, {kVendor32}};
    Names foreign;
    for (const Gadget* gadget : {&receiver, &securityKey, &mouse, &vendorNumbered, &vendorShort}) {
        for (const std::string& node : Attach(*gadget, Eager(gadget->vendor, gadget->product))) foreign.push_back(node);
    }
    const Names ours = Attach({kOurVendor, kOurProduct, {kKeyboardWithConsumer, kVendor64}},
                              Ours(kOurVendor, kOurProduct));
    const Names dfu = Attach({kDfuVendor, kDfuProduct, {kVendor64}, 1}, Ours(kDfuVendor, kDfuProduct));
    ASSERT_EQ(foreign.size(), 7u);
    Install();

    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    for (int i = 0; i < list->GetCount(); ++i) list->GetAt(i)->IsHidDfuSupported();

    const Names expectedOpen = {ours[1], dfu[0]};
    EXPECT_EQ(Listed(), expectedOpen);
    EXPECT_EQ(driver_.Opened(), expectedOpen);
    EXPECT_EQ(driver_.OpenedForWriting(), expectedOpen);
    EXPECT_EQ(driver_.NodesWithIoctls(), expectedOpen);
    EXPECT_EQ(driver_.NodesWithReports(), Names{ours[1]});
    EXPECT_EQ(CodesSentTo(ours[1]), (Bytes{kGetSubVersion, kGetCustomInfo, kQueryDfuSupport}));

    // Neither by path nor on its port is another vendor's device taken.
    driver_.Clear();
    for (const std::string& node : foreign) {
        EXPECT_EQ(AddZelUsbDevice(Path(node).c_str()), nullptr) << node;
    }
    EXPECT_EQ(list->GetCount(), 2);
    for (int port = 1; port <= 5; ++port) {
        EXPECT_EQ(transport::FindHidDeviceOnHubPort(RootHub(), port), nullptr) << "port " << port;
    }
    CHidDevice* found = transport::FindHidDeviceOnHubPort(RootHub(), 6);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->m_strDevicePath, Path(ours[1]));
    found->Release();
    EXPECT_EQ(driver_.Opened(), Names{});
    EXPECT_EQ(driver_.Ioctls().size(), 0u);
}

// One device at a time: which of its HID functions is opened, if any, by
// what the host's table says and what its report descriptors say.
struct OneDeviceCase {
    const char* name;
    Gadget gadget;
    bool namedByTable;
    std::vector<int> opened;  // functions opened (and sent reports), in order
};

void PrintTo(const OneDeviceCase& c, std::ostream* out) { *out << c.name; }

class OneDevice : public ForeignDevices, public testing::WithParamInterface<OneDeviceCase> {};

TEST_P(OneDevice, OpensOnlyAFunctionThatCanBeOurs) {
    const OneDeviceCase& c = GetParam();
    const Names nodes = Attach(c.gadget, Ours(c.gadget.vendor, c.gadget.product));
    if (c.namedByTable) PublishKnownId(c.gadget.vendor, c.gadget.product);
    Install();

    EnumZelUsbDevices(true, nullptr);

    Names expected;
    for (int function : c.opened) expected.push_back(nodes.at(static_cast<size_t>(function)));
    EXPECT_EQ(driver_.OpenedForWriting(), expected);
    EXPECT_EQ(driver_.NodesWithIoctls(), expected);
    EXPECT_EQ(Listed(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, OneDevice,
    testing::Values(
        OneDeviceCase{"VendorCommandsBehindAKeyboard", {kOtherVendor, 0x0001, {kKeyboardWithConsumer, kVendor64}},
                      false, {1}},
        OneDeviceCase{"SecondOfTwoVendorFunctions", {kOtherVendor, 0x0001, {kVendor32, kVendor64}}, false, {1}},
        // The host's table is the word of whoever set up the tool.
        OneDeviceCase{"ReceiverNamedByTheTable", {kOtherVendor, 0x0C0C, {kKeyboardWithConsumer, kConsumer64}},
                      true, {1}},
        OneDeviceCase{"ShortOutputNamedByTheTable", {kOtherVendor, 0x0008, {kVendor8Out}}, true, {0}},
        OneDeviceCase{"ShortOutputNotNamed", {kOtherVendor, 0x0008, {kVendor8Out}}, false, {}},
        OneDeviceCase{"SecurityKeyNamedByTheTable", {kOtherVendor, 0xF1D0, {kSecurityKey}}, true, {0}},
        // Report ID 0 means nothing to numbered reports, whoever names them.
        OneDeviceCase{"NumberedReportsNamedByTheTable", {kOtherVendor, 0x4000, {kVendorNumbered64}}, true, {}},
        OneDeviceCase{"DfuIdentityWithNumberedReports", {kDfuVendor, kDfuProduct, {kVendorNumbered64}, 1}, false,
                      {}},
        OneDeviceCase{"MouseNamedByTheTable", {kOtherVendor, 0x3000, {kBootMouse}}, true, {}},
        OneDeviceCase{"UnreadableDescriptor", {kOtherVendor, 0x0001, {{0x75, 0x08, 0xB4}}}, false, {}}),
    [](const testing::TestParamInfo<OneDeviceCase>& info) { return info.param.name; });

// Below the library, the handle itself keeps report ID 0 from an interface
// whose reports are numbered, or whose layout it cannot read.
struct ReportIdCase {
    const char* name;
    Bytes descriptor;
    uint8_t reportId;
    bool delivered;
};

void PrintTo(const ReportIdCase& c, std::ostream* out) { *out << c.name; }

class ReportIdZero : public ForeignDevices, public testing::WithParamInterface<ReportIdCase> {};

TEST_P(ReportIdZero, ReachesOnlyUnnumberedInterfaces) {
    const ReportIdCase& c = GetParam();
    const Names nodes = Attach({kOurVendor, kOurProduct, {c.descriptor}}, Ours(kOurVendor, kOurProduct));
    Install();
    std::unique_ptr<platform::HidHandle> handle = backend_->OpenHid(Path(nodes[0]));
    ASSERT_NE(handle, nullptr);

    Bytes report(65, 0);
    report[0] = c.reportId;
    EXPECT_EQ(handle->SetOutputReport(report.data(), report.size()), c.delivered);
    EXPECT_EQ(handle->GetInputReport(report.data(), report.size()), c.delivered);

    EXPECT_EQ(driver_.NodesWithReports(), c.delivered ? nodes : Names{});
}

INSTANTIATE_TEST_SUITE_P(Linux, ReportIdZero,
                         testing::Values(ReportIdCase{"UnnumberedTakesZero", kVendor64, 0, true},
                                         ReportIdCase{"NumberedRefusesZero", kVendorNumbered64, 0, false},
                                         ReportIdCase{"NumberedTakesItsId", kVendorNumbered64, 1, true},
                                         ReportIdCase{"UnknownLayoutRefusesZero", {0x75, 0x08, 0xB4}, 0, false}),
                         [](const testing::TestParamInfo<ReportIdCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zel::test
