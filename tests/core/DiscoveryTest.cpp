// Which devices the walks find on the tree, and the same-port search that
// finds a device again after it re-enumerated.
#include <algorithm>
#include <cwctype>
#include <functional>

#include "SimFixture.h"
#include "transport/Discovery.h"
#include "transport/HidDevice.h"

namespace zel::coretest {
namespace {

// Names a device shape and the port of the fixture's hub that it is plugged into.
struct Plugged {
    int port;
    DeviceShape shape;
};

// Gives one row of the walk test; the row's name is also the instance name through the generator
// lambda and PrintTo.
struct WalkCase {
    const char* name;
    std::vector<Plugged> devices;
    bool includeDfu;
    std::vector<int> listedPorts;  // in list order; each by its first path
};

// Makes gtest print only the row's name in failure messages, not the whole struct.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Copies the stock shape, applies the change and returns the copy, so a row can alter one or two
// fields inside a single expression.
DeviceShape With(DeviceShape shape, const std::function<void(DeviceShape&)>& change) {
    change(shape);
    return shape;
}

class Walks : public SimFixture, public testing::WithParamInterface<WalkCase> {};

// Plugs every device of the row, lists with or without the DFU walk and compares the listed paths,
// in order, with PathOn of each expected port.
TEST_P(Walks, ListWhatTheWalksFind) {
    const WalkCase& c = GetParam();
    for (const Plugged& device : c.devices) Plug(device.port, device.shape);

    CZelUsbDeviceList* list = EnumZelUsbDevices(c.includeDfu, nullptr);
    std::vector<std::wstring> listed;
    for (int i = 0; i < list->GetCount(); ++i) listed.push_back(list->GetAt(i)->GetDevicePath());
    std::vector<std::wstring> expected;
    for (int port : c.listedPorts) expected.push_back(PathOn(port));
    EXPECT_EQ(listed, expected);
}

// In "CompositesFirstThenDfu", ports 1 and 3 are DFU and 2 and 4 composite, and the list reads 2,
// 4, 1, 3: composite finds come before DFU finds, each in port order. "DfuOnlyWithTheFlag" drops
// port 1 because the flag is false.
INSTANTIATE_TEST_SUITE_P(
    Core, Walks,
    testing::Values(
        WalkCase{"HidBelowSecondInterface",
                 {{1, With(CompositeDevice(), [](auto& s) { s.interfaceCount = 3; s.hidInterface = 1; })}},
                 false, {1}},
        WalkCase{"HidBelowLastInterface",
                 {{1, With(CompositeDevice(), [](auto& s) { s.interfaceCount = 4; s.hidInterface = 3; })}},
                 false, {1}},
        WalkCase{"CompositeWithoutHid",
                 {{1, With(CompositeDevice(), [](auto& s) { s.hidInterface = -1; })}}, true, {}},
        WalkCase{"FirstOfSeveralInterfacePaths",
                 {{1, With(CompositeDevice(), [](auto& s) { s.hidPathCount = 3; })}}, false, {1}},
        WalkCase{"CompositePortUnknown",
                 {{1, With(CompositeDevice(), [](auto& s) { s.portUnknown = true; })},
                  {2, CompositeDevice()}},
                 false, {2}},
        WalkCase{"DfuPortUnknown",
                 {{1, With(DfuDevice(), [](auto& s) { s.portUnknown = true; })}}, true, {}},
        WalkCase{"DfuProduct37FENotTaken", {{1, DfuDevice(0x37FE)}, {2, DfuDevice()}}, true, {2}},
        WalkCase{"DfuBelowAnInterfaceNode",
                 {{1, With(DfuDevice(), [](auto& s) { s.interfaceCount = 1; })}}, true, {1}},
        WalkCase{"SingleInterfaceNormalDeviceNotTaken",
                 {{1, With(CompositeDevice(), [](auto& s) { s.interfaceCount = 1; })}}, true, {}},
        WalkCase{"DfuOnlyWithTheFlag", {{1, DfuDevice()}, {2, CompositeDevice()}}, false, {2}},
        WalkCase{"CompositesFirstThenDfu",
                 {{1, DfuDevice()}, {2, CompositeDevice()}, {3, DfuDevice()}, {4, CompositeDevice()}},
                 true, {2, 4, 1, 3}},
        WalkCase{"NothingPlugged", {}, true, {}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Upper-cases each wide character with towupper, to show that path matching ignores letter case.
std::wstring Upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towupper(c); });
    return text;
}

// The list is not rebuilt between these calls: each call with a path adds at most one device to
// it. Traced: the upper-cased path of port 2 gives 1, the path of port 5 gives 2, and an unknown
// path leaves 2.
TEST_F(SimFixture, WithAPathEachWalkAppendsAtMostTheOneInterface) {
    for (int port = 1; port <= 3; ++port) Plug(port, DfuDevice());
    for (int port = 4; port <= 5; ++port) Plug(port, CompositeDevice());

    // Paths compare without regard to letter case; the device keeps the
    // path the tree gave.
    EXPECT_EQ(EnumZelUsbDevices(true, Upper(PathOn(2)).c_str())->GetCount(), 1);
    EXPECT_EQ(EnumZelUsbDevices(true, PathOn(5).c_str())->GetCount(), 2);
    EXPECT_EQ(EnumZelUsbDevices(true, L"/sim/none")->GetCount(), 2);
    // Port 3 is a DFU device, so without the DFU walk its path matches nothing and the count stays
    // 2.
    CZelUsbDeviceList* list = EnumZelUsbDevices(false, PathOn(3).c_str());  // DFU walk not run
    ASSERT_EQ(list->GetCount(), 2);
    // The first entry holds the path as the tree spells it, not the upper-cased text it was
    // matched with.
    EXPECT_EQ(std::wstring(list->GetAt(0)->GetDevicePath()), PathOn(2));
    EXPECT_EQ(std::wstring(list->GetAt(1)->GetDevicePath()), PathOn(5));
}

// The same-port search, on a root hub and on a hub plugged into it.
TEST_F(SimFixture, SameHubPortSearchFindsTheInterfaceOfTheDeviceOnThatPort) {
    // HID sits below the second of three interfaces, so the search has to look past the first
    // interface.
    Plug(1, With(CompositeDevice(), [](auto& s) { s.interfaceCount = 3; s.hidInterface = 1; }));
    Plug(2, DfuDevice());
    Plug(3, With(CompositeDevice(), [](auto& s) { s.hidInterface = -1; }));  // no HID node yet
    Plug(4, With(DfuDevice(), [](auto& s) { s.portUnknown = true; }));
    // A zero node id means the hub could not be plugged; the device behind it checks the search on
    // a hub other than the root.
    const platform::NodeId external = m_bus.PlugHub(m_hub, 6, 4);
    ASSERT_NE(external, 0u);
    // The fixture's m_models owns the scripted model, which keeps it alive after this block; the
    // bus gets only the raw pointer.
    m_models.push_back(std::make_unique<ScriptedDevice>());
    const platform::NodeId behind = m_bus.Plug(external, 2, DfuDevice(), m_models.back().get());
    ASSERT_NE(behind, 0u);

    // Each row gives a hub and port and the path that the search should return there.
    const struct {
        platform::NodeId hub;
        int port;
        std::wstring path;  // empty: nothing found
    } cases[] = {
        {m_hub, 1, PathOn(1)},
        {m_hub, 2, PathOn(2)},
        {m_hub, 3, L""},
        {m_hub, 4, L""},
        {m_hub, 5, L""},  // empty port
        {external, 2, m_bus.PathsOfDevice(behind).at(0)},
        {external, 1, L""},
    };
    // A device that is found comes with one reference and no open handle; Release drops that
    // single reference.
    for (const auto& c : cases) {
        CHidDevice* found = transport::FindHidDeviceOnHubPort(c.hub, c.port);
        if (c.path.empty()) {
            EXPECT_EQ(found, nullptr) << "port " << c.port;
            continue;
        }
        ASSERT_NE(found, nullptr) << "port " << c.port;
        EXPECT_EQ(found->m_strDevicePath, c.path);
        EXPECT_EQ(found->m_nRefCount, 1);
        EXPECT_EQ(found->m_hDevice, nullptr);  // not opened
        found->Release();
    }
    // No report goes out during the search, so the search does not talk to any device.
    EXPECT_TRUE(Outputs().empty());
}

// Port 1 has two HID paths and port 2 has one, so three interfaces are expected, in the order the
// bus reports them.
TEST_F(SimFixture, InterfaceEnumerationFillsOnlyAnEmptyArray) {
    Plug(1, With(CompositeDevice(), [](auto& s) { s.hidPathCount = 2; }));
    Plug(2, DfuDevice());

    std::vector<CHidDevice*> devices;
    ASSERT_TRUE(transport::EnumHidInterfaces(devices));
    std::vector<std::wstring> paths;
    for (CHidDevice* hid : devices) paths.push_back(hid->m_strDevicePath);
    std::vector<std::wstring> expected = m_bus.PresentHidInterfaces();
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(paths.size(), 3u);

    // A second call on the filled vector returns false and leaves its three entries as they were.
    EXPECT_FALSE(transport::EnumHidInterfaces(devices));
    EXPECT_EQ(devices.size(), 3u);
    // Each handle came with one reference, so each is released once.
    for (CHidDevice* hid : devices) hid->Release();
}

// A node plugged on port 3 reports 3; a node whose port is unknown reports kPortNotFound.
TEST_F(SimFixture, HubPortLookupGivesMinusOneWhenThePortIsUnknown) {
    Plug(3, CompositeDevice());
    Plug(5, With(CompositeDevice(), [](auto& s) { s.portUnknown = true; }));
    EXPECT_EQ(transport::GetHubPortNumber(m_nodes[3]), 3);
    EXPECT_EQ(transport::GetHubPortNumber(m_nodes[5]), transport::kPortNotFound);
}

}  // namespace
}  // namespace zel::coretest
