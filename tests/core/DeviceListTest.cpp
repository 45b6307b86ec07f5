// The exported list functions: building the list, adding one device by path
// and releasing devices by path, by pointer and all at once.
#include "SimFixture.h"
#include "transport/DeviceList.h"
#include "transport/HidDevice.h"

namespace zel::coretest {
namespace {

std::vector<std::wstring> PathsOf(CZelUsbDeviceList* list) {
    std::vector<std::wstring> paths;
    for (int i = 0; i < list->GetCount(); ++i) paths.push_back(list->GetAt(i)->GetDevicePath());
    return paths;
}

class DeviceList : public SimFixture {
protected:
    // Port 1: composite device that supports HID DFU; port 2: DFU mode;
    // port 3: composite device that supports nothing.
    void SetUp() override {
        SimFixture::SetUp();
        Plug(1, CompositeDevice()).Answer(0x06, {0x00, 0x01});
        Plug(2, DfuDevice());
        Plug(3, CompositeDevice()).Answer(0x06, {0x00, 0x00});
    }
};

TEST_F(DeviceList, EnumerationWithoutAPathBuildsTheListAnew) {
    EXPECT_EQ(PathsOf(EnumZelUsbDevices(false, nullptr)), (std::vector<std::wstring>{PathOn(1), PathOn(3)}));
    EXPECT_EQ(PathsOf(EnumZelUsbDevices(true, nullptr)),
              (std::vector<std::wstring>{PathOn(1), PathOn(3), PathOn(2)}));
    EXPECT_EQ(PathsOf(EnumZelUsbDevices(true, nullptr)).size(), 3u);

    m_bus.Unplug(m_hub, 1);
    m_bus.Unplug(m_hub, 2);
    m_bus.Unplug(m_hub, 3);
    CZelUsbDeviceList* empty = EnumZelUsbDevices(true, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetCount(), 0);
}

TEST_F(DeviceList, AddingByPathListsTheDeviceAndHandsOutOnlyUpdatableOnes) {
    const struct {
        std::wstring path;
        bool handedOut;
        int countAfter;
    } cases[] = {
        {PathOn(3), false, 1},  // listed all the same
        {PathOn(1), true, 2},
        {PathOn(2), true, 3},   // found by the DFU walk
        {PathOn(1), false, 3},  // already listed: nothing changes
        {L"/sim/none", false, 3},
    };
    for (const auto& c : cases) {
        CZelUsbDevice* added = AddZelUsbDevice(c.path.c_str());
        CZelUsbDeviceList* list = &transport::g_DeviceList;
        EXPECT_EQ(list->GetCount(), c.countAfter);
        if (c.handedOut) {
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(added, list->GetAt(list->GetCount() - 1));
            EXPECT_EQ(std::wstring(added->GetDevicePath()), c.path);
        } else {
            EXPECT_EQ(added, nullptr);
        }
    }
    EXPECT_EQ(AddZelUsbDevice(nullptr), nullptr);
}

TEST_F(DeviceList, ReleasingByPathRemovesTheFirstMatchOnly) {
    EnumZelUsbDevices(false, nullptr);
    CZelUsbDevice* second = EnumZelUsbDevices(false, PathOn(1).c_str())->GetAt(2);  // a second object
    CZelUsbDeviceList* list = &transport::g_DeviceList;
    ASSERT_EQ(PathsOf(list), (std::vector<std::wstring>{PathOn(1), PathOn(3), PathOn(1)}));

    ReleaseZelUsbDevice(PathOn(1).c_str());
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetAt(1), second);
    ReleaseZelUsbDevice(L"/sim/none");
    ReleaseZelUsbDevice(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(list->GetCount(), 2);

    ReleaseZelUsbDevice(second);
    EXPECT_EQ(PathsOf(list), std::vector<std::wstring>{PathOn(3)});
    ReleaseZelUsbDevices();
    EXPECT_EQ(list->GetCount(), 0);
}

TEST_F(DeviceList, ReleasingAPointerThatIsNotListedLeavesItAlone) {
    CZelUsbDeviceList* list = EnumZelUsbDevices(false, nullptr);
    ASSERT_EQ(list->GetCount(), 2);

    // Created the way the walks create devices, but never listed.
    CHidDevice* hid = CHidDevice::CreateInstance(PathOn(2).c_str());
    EXPECT_EQ(CZelUsbDevice::CreateInstance(nullptr, m_nodes[2]), nullptr);
    EXPECT_EQ(CZelUsbDevice::CreateInstance(hid, 0), nullptr);
    CZelUsbDevice* outsider = CZelUsbDevice::CreateInstance(hid, m_nodes[2]);
    ASSERT_NE(outsider, nullptr);

    ReleaseZelUsbDevice(outsider);
    ReleaseZelUsbDevice(static_cast<CZelUsbDevice*>(nullptr));
    EXPECT_EQ(list->GetCount(), 2);
    EXPECT_EQ(std::wstring(outsider->GetDevicePath()), PathOn(2));  // still alive
    delete outsider;
}

TEST_F(DeviceList, ADeviceThatLostItsHandleMatchesNoPathButIsStillReleased) {
    CZelUsbDeviceList* list = EnumZelUsbDevices(false, nullptr);
    ASSERT_EQ(list->GetCount(), 2);
    CZelUsbDevice* lost = list->GetAt(0);
    const std::wstring lostPath = PathOn(1);

    // The device leaves for good; the search for it on its port runs out
    // (in virtual time) and leaves the object without a handle.
    m_bus.Unplug(m_hub, 1);
    EXPECT_FALSE(lost->EnumHidDeviceWithTheSameHubPortUntilTimeOut());
    ASSERT_FALSE(lost->IsDeviceAvailable());
    EXPECT_EQ(std::wstring(lost->GetDevicePath()), L"");
    EXPECT_EQ(std::wstring(lost->GetProductString()), L"");
    EXPECT_EQ(std::wstring(lost->GetSerialNumber()), L"");

    ReleaseZelUsbDevice(lostPath.c_str());
    EXPECT_EQ(list->GetAt(0), lost);
    ReleaseZelUsbDevice(lost);
    EXPECT_EQ(PathsOf(list), std::vector<std::wstring>{PathOn(3)});
}

}  // namespace
}  // namespace zel::coretest
