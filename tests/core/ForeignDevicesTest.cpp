// Other makers' devices on the bus beside ours: the walks, the device list
// and a path given by the caller never open them, and not one report reaches
// them, however willingly they would answer.
#include <memory>

#include "SimFixture.h"
#include "sim/ForeignDevice.h"
#include "transport/HidDevice.h"

namespace zel::coretest {
namespace {

using sim::ForeignKind;

constexpr ForeignKind kAllForeignKinds[] = {ForeignKind::KeyboardReceiver, ForeignKind::SecurityKey,
                                             ForeignKind::Mouse, ForeignKind::VendorPageNumbered,
                                             ForeignKind::VendorPageShort};
constexpr int kOurPort = 6;
constexpr int kDfuPort = 7;

class ForeignDevices : public SimFixture {
protected:
    // Ports 1 to 5: one device of each foreign kind. Port 6: ours, whose
    // keyboard function comes before its command interface. Port 7: ours
    // in DFU mode.
    void SetUp() override {
        SimFixture::SetUp();
        int port = 1;
        for (ForeignKind kind : kAllForeignKinds) {
            m_foreign.push_back(std::make_unique<sim::ForeignDevice>());
            m_nodes[port] = m_bus.Plug(m_hub, port, sim::ForeignShape(kind), m_foreign.back().get());
            ASSERT_NE(m_nodes[port], 0u);
            ++port;
        }
        DeviceShape ours = CompositeDevice();
        ours.hidInterface = 1;
        ours.extraHidNodes = {{0, {9, 2, 0x0001, true}}};
        Plug(kOurPort, ours).Answer(0x03, {0x03, 0x02, 0x01, 0x00}).Answer(0x06, {0x00, 0x01});
        Plug(kDfuPort, DfuDevice());
    }
    void TearDown() override {
        SimFixture::TearDown();
        for (int port = 1; port <= static_cast<int>(m_foreign.size()); ++port) m_bus.Unplug(m_hub, port);
    }

    std::vector<std::wstring> ForeignPaths() {
        std::vector<std::wstring> paths;
        for (int port = 1; port <= static_cast<int>(m_foreign.size()); ++port) {
            for (const std::wstring& path : m_bus.PathsOfDevice(m_nodes[port])) paths.push_back(path);
        }
        return paths;
    }
    size_t ForeignReports() {
        size_t reports = 0;
        for (const auto& device : m_foreign) reports += device->ReportsReceived();
        return reports;
    }
    // Interface paths that a report crossed, each once.
    std::vector<std::wstring> PathsWithReports() {
        std::vector<std::wstring> paths;
        for (const sim::ReportRecord& record : m_bus.Log().Records()) {
            if (std::find(paths.begin(), paths.end(), record.path) == paths.end()) paths.push_back(record.path);
        }
        return paths;
    }

    std::vector<std::unique_ptr<sim::ForeignDevice>> m_foreign;
};

TEST_F(ForeignDevices, EnumerationOpensAndAsksOnlyOurs) {
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    for (int i = 0; i < list->GetCount(); ++i) list->GetAt(i)->IsHidDfuSupported();

    const std::wstring ourCommands = PathOn(kOurPort, 1);
    const std::vector<std::wstring> ours = {ourCommands, PathOn(kDfuPort)};
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(std::wstring(list->GetAt(0)->GetDevicePath()), ourCommands);
    EXPECT_EQ(std::wstring(list->GetAt(1)->GetDevicePath()), PathOn(kDfuPort));
    EXPECT_EQ(m_bus.OpenedPaths(), ours);
    EXPECT_EQ(PathsWithReports(), std::vector<std::wstring>{ourCommands});
    EXPECT_EQ(SentCodes(), (Bytes{0x03, 0x0F, 0x06}));
    EXPECT_EQ(ForeignReports(), 0u);
}

TEST_F(ForeignDevices, APathOfAnotherMakeIsNeitherOpenedNorListed) {
    const std::vector<std::wstring> foreign = ForeignPaths();
    ASSERT_EQ(foreign.size(), 7u);  // two of the kinds have two HID functions
    for (const std::wstring& path : foreign) {
        EXPECT_EQ(AddZelUsbDevice(path.c_str()), nullptr);
        EXPECT_EQ(EnumZelUsbDevices(true, path.c_str())->GetCount(), 0);
    }
    // Nor the keyboard function of our own device.
    EXPECT_EQ(AddZelUsbDevice(PathOn(kOurPort, 0).c_str()), nullptr);

    EXPECT_EQ(m_bus.OpenedPaths(), std::vector<std::wstring>{});
    EXPECT_EQ(m_bus.Log().Size(), 0u);
    EXPECT_EQ(ForeignReports(), 0u);
}

// Report ID 0 stands for "no report ID"; an interface whose reports carry
// IDs would take it for something else.
TEST_F(SimFixture, ReportIdZeroNeverReachesAnInterfaceWithNumberedReports) {
    DeviceShape shape = CompositeDevice();
    shape.numberedReports = true;
    Plug(1, shape).Answer(0x06, {0x00, 0x01});
    CHidDevice* hid = CHidDevice::CreateInstance(PathOn(1).c_str());
    ASSERT_TRUE(hid->Open());

    const struct {
        uint8_t reportId;
        bool delivered;
    } cases[] = {{0x00, false}, {0x01, true}};
    for (const auto& c : cases) {
        Bytes report = Report({c.reportId, 0x06}, sim::kSimDefaultReportLength);
        EXPECT_EQ(hid->SetOutputReport(report.data(), static_cast<uint32_t>(report.size())), c.delivered);
        EXPECT_EQ(hid->GetInputReport(report.data(), static_cast<uint32_t>(report.size())), c.delivered);
    }
    EXPECT_FALSE(hid->SetOutputReport(nullptr, 0));  // an all-zero report is ID 0 too
    ASSERT_EQ(Outputs().size(), 1u);
    EXPECT_EQ(Outputs()[0][0], 0x01);
    hid->Release();
}

}  // namespace
}  // namespace zel::coretest
