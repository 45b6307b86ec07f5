// The device tree read from fabricated sysfs trees: the shape every walk of
// the library relies on (USB device, its interfaces, the HID node below one
// of them), hub ports, identities and the present /dev nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeSysfs.h"
#include "platform/linux/LinuxPlatform.h"

namespace zel::test {
namespace {

using platform::DeviceTree;
using platform::NodeId;

constexpr uint16_t kDfuVendor = 0x040D;
constexpr uint16_t kDfuProduct = 0x37FF;
// Vendor in the high 16 bits, product in the low: 0x040D << 16 | 0x37FF = 0x040D37FF.
constexpr uint32_t kDfuIdentity = 0x040D37FF;

// Last component of the instance ID, so a USB device prints as "1-1.3" and an interface as
// "1-1.3:1.0".
std::string NameOf(DeviceTree& tree, NodeId node) {
    std::string path = platform::ToUtf8(tree.InstanceId(node));
    return path.substr(path.rfind('/') + 1);
}

// Joins with single spaces. No names give an empty string, which the expected texts rely on.
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string NamesOf(DeviceTree& tree, const std::vector<NodeId>& nodes) {
    std::vector<std::string> names;
    for (NodeId node : nodes) names.push_back(NameOf(tree, node));
    return Joined(names);
}

// Paths below the fake /dev shown as <dev>/hidrawN.
std::string PathsOf(const std::vector<std::wstring>& paths, const std::string& devRoot) {
    std::vector<std::string> names;
    for (const std::wstring& path : paths) {
        std::string text = platform::ToUtf8(path);
        // A path outside devRoot is kept whole, so a node under the wrong root shows up in the
        // expected text instead of matching.
        names.push_back(text.starts_with(devRoot) ? "<dev>" + text.substr(devRoot.size()) : text);
    }
    return Joined(names);
}

// One line per node, children indented below their parent, with what the
// tree tells about each: hub port, composite, HID identity and interfaces.
void Render(DeviceTree& tree, NodeId node, int depth, const std::string& devRoot, std::string& out) {
    // Two spaces per level of depth, matching the indentation of the expected trees.
    out += std::string(2 * depth, ' ') + NameOf(tree, node);
    // -1 means no port, so root hubs, interfaces and HID nodes print none.
    if (tree.HubPort(node) != -1) out += " port " + std::to_string(tree.HubPort(node));
    if (tree.IsComposite(node)) out += " composite";
    if (tree.IsHidNode(node)) {
        char identity[16];
        // %08X pads to eight hex digits, so identity 0x040D37FF prints " 040D37FF". The buffer
        // holds the space, eight digits and the terminator.
        std::snprintf(identity, sizeof(identity), " %08X", tree.HidIdentity(node));
        out += identity;
        std::string interfaces = PathsOf(tree.HidInterfaces(node), devRoot);
        if (!interfaces.empty()) out += " " + interfaces;
    }
    out += "\n";
    // A child list ends at NodeId 0. Checking each child's Parent makes the rendering also prove
    // that downward and upward links agree.
    for (NodeId child = tree.FirstChild(node); child != 0; child = tree.NextSibling(child)) {
        EXPECT_EQ(tree.Parent(child), node) << NameOf(tree, child);
        Render(tree, child, depth + 1, devRoot, out);
    }
}

// The whole tree from its root hubs down.
std::string Rendered(DeviceTree& tree, const std::string& devRoot) {
    // UsbDevices does not list the root hubs, so roots are found by climbing from each device.
    // Deduplication keeps them in the order first reached, which puts usb1 before usb2 in the
    // expected text.
    std::vector<NodeId> roots;
    for (NodeId node : tree.UsbDevices()) {
        while (tree.Parent(node) != 0) node = tree.Parent(node);
        if (std::find(roots.begin(), roots.end(), node) == roots.end()) roots.push_back(node);
    }
    std::string out;
    for (NodeId root : roots) Render(tree, root, 0, devRoot, out);
    return out;
}

// Returns 0, the no-node value used throughout the tree, when no USB device has that name.
NodeId UsbDeviceNamed(DeviceTree& tree, const std::string& name) {
    for (NodeId node : tree.UsbDevices()) {
        if (NameOf(tree, node) == name) return node;
    }
    return 0;
}

// Returns 0 when no child of the hub reports that port.
NodeId ChildOnPort(DeviceTree& tree, NodeId hub, int port) {
    for (NodeId child = tree.FirstChild(hub); child != 0; child = tree.NextSibling(child)) {
        if (tree.HubPort(child) == port) return child;
    }
    return 0;
}

// Two interfaces. Only such devices print "composite" in the expected trees; Hub and PlainHid have
// one interface each.
FakeUsbDevice Composite() { return FakeUsbDevice{.interfaces = 2}; }
FakeUsbDevice Hub() { return FakeUsbDevice{.interfaces = 1, .product = "USB2.0 Hub"}; }
FakeUsbDevice PlainHid() { return FakeUsbDevice{.interfaces = 1}; }

struct TreeCase {
    const char* name;
    std::function<void(FakeSysfs&)> build;
    const char* tree;
    const char* usbDevices;
    const char* hidNodes;
    const char* present;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class SysfsTreeShapes : public testing::TestWithParam<TreeCase> {};

TEST_P(SysfsTreeShapes, ShowsEveryNodeWhereTheWalksLook) {
    FakeSysfs sysfs;
    GetParam().build(sysfs);
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot());
    DeviceTree& tree = backend->Tree();

    EXPECT_EQ(Rendered(tree, sysfs.DevRoot()), GetParam().tree);
    EXPECT_EQ(NamesOf(tree, tree.UsbDevices()), GetParam().usbDevices);
    EXPECT_EQ(NamesOf(tree, tree.HidNodes()), GetParam().hidNodes);
    EXPECT_EQ(PathsOf(tree.PresentHidInterfaces(), sysfs.DevRoot()), GetParam().present);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, SysfsTreeShapes,
    testing::Values(
        TreeCase{"CompositeOnHubPort",
                 [](FakeSysfs& s) {
                     s.AddRootHub(1);
                     s.AddUsbDevice("1-1", Hub());
                     s.AddUsbDevice("1-1.3", Composite());
                     // Instance 1 becomes the ".0001" suffix of the node name, and vendor 0x1234
                     // with product 0x5678 gives identity 12345678.
                     s.AddHidNode("1-1.3:1.0", {.vendor = 0x1234, .product = 0x5678, .instance = 1, .hidraw = 0});
                 },
                 "usb1\n"
                 "  1-0:1.0\n"
                 "  1-1 port 1\n"
                 "    1-1:1.0\n"
                 "    1-1.3 port 3 composite\n"
                 "      1-1.3:1.0\n"
                 "        0003:1234:5678.0001 12345678 <dev>/hidraw0\n"
                 "      1-1.3:1.1\n",
                 "1-1 1-1.3", "0003:1234:5678.0001", "<dev>/hidraw0"},
        TreeCase{"HidNodeBelowSecondInterface",
                 [](FakeSysfs& s) {
                     s.AddRootHub(1);
                     s.AddUsbDevice("1-2", Composite());
                     // The HID node sits below interface 1.1, not 1.0, and is still expected under
                     // that interface.
                     s.AddHidNode("1-2:1.1", {.vendor = 0x1234, .product = 0x5678, .instance = 4, .hidraw = 3});
                 },
                 "usb1\n"
                 "  1-0:1.0\n"
                 "  1-2 port 2 composite\n"
                 "    1-2:1.0\n"
                 "    1-2:1.1\n"
                 "      0003:1234:5678.0004 12345678 <dev>/hidraw3\n",
                 "1-2", "0003:1234:5678.0004", "<dev>/hidraw3"},
        // Ports in numeric order (10 after 2), a hub behind a hub, a second bus.
        TreeCase{"HubWithSeveralPorts",
                 [](FakeSysfs& s) {
                     s.AddRootHub(1);
                     s.AddRootHub(2);
                     s.AddUsbDevice("1-1", Hub());
                     // Added out of order (1.10, then 1.2 and 1.1), yet expected as ports 1, 2,
                     // 10. The sort is numeric, not by text, where "10" would come before "2".
                     s.AddUsbDevice("1-1.10", Hub());
                     s.AddUsbDevice("1-1.2", Composite());
                     s.AddUsbDevice("1-1.1", PlainHid());
                     s.AddUsbDevice("1-1.10.4", Composite());
                     s.AddUsbDevice("2-4", Composite());
                     s.AddHidNode("1-1.2:1.0", {.vendor = 0x1234, .product = 0x0001, .instance = 2, .hidraw = 1});
                     // Added second, yet its node is expected first in HidNodes.
                     s.AddHidNode("1-1.1:1.0", {.vendor = 0x1234, .product = 0x0002, .instance = 1, .hidraw = 0});
                 },
                 "usb1\n"
                 "  1-0:1.0\n"
                 "  1-1 port 1\n"
                 "    1-1:1.0\n"
                 "    1-1.1 port 1\n"
                 "      1-1.1:1.0\n"
                 "        0003:1234:0002.0001 12340002 <dev>/hidraw0\n"
                 "    1-1.2 port 2 composite\n"
                 "      1-1.2:1.0\n"
                 "        0003:1234:0001.0002 12340001 <dev>/hidraw1\n"
                 "      1-1.2:1.1\n"
                 "    1-1.10 port 10\n"
                 "      1-1.10:1.0\n"
                 "      1-1.10.4 port 4 composite\n"
                 "        1-1.10.4:1.0\n"
                 "        1-1.10.4:1.1\n"
                 "usb2\n"
                 "  2-0:1.0\n"
                 "  2-4 port 4 composite\n"
                 "    2-4:1.0\n"
                 "    2-4:1.1\n",
                 "1-1 1-1.1 1-1.2 1-1.10 1-1.10.4 2-4", "0003:1234:0002.0001 0003:1234:0001.0002",
                 "<dev>/hidraw0 <dev>/hidraw1"},
        // A device in DFU mode: one interface, so the normal-mode walk passes it by.
        TreeCase{"PlainHidDeviceIsNotComposite",
                 [](FakeSysfs& s) {
                     // One interface, so the device is expected without "composite" even though it
                     // carries a HID node.
                     s.AddRootHub(1);
                     s.AddUsbDevice("1-4", PlainHid());
                     s.AddHidNode("1-4:1.0",
                                  {.vendor = kDfuVendor, .product = kDfuProduct, .instance = 7, .hidraw = 2});
                 },
                 "usb1\n"
                 "  1-0:1.0\n"
                 "  1-4 port 4\n"
                 "    1-4:1.0\n"
                 "      0003:040D:37FF.0007 040D37FF <dev>/hidraw2\n",
                 "1-4", "0003:040D:37FF.0007", "<dev>/hidraw2"}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// hidraw10 comes after hidraw2; a node whose /dev file is missing is not present.
TEST(SysfsTree, ListsPresentHidrawNodesInNumericOrder) {
    FakeSysfs sysfs;
    sysfs.AddRootHub(1);
    sysfs.AddUsbDevice("1-1", Composite());
    sysfs.AddUsbDevice("1-2", Composite());
    sysfs.AddUsbDevice("1-3", Composite());
    sysfs.AddHidNode("1-1:1.0", {.vendor = 1, .product = 1, .instance = 1, .hidraw = 10});
    sysfs.AddHidNode("1-2:1.0", {.vendor = 1, .product = 2, .instance = 2, .hidraw = 2});
    // devNode = false makes the sysfs entry without a /dev file, so hidraw5 stays out of the
    // present list although its node is in the tree.
    sysfs.AddHidNode("1-3:1.0", {.vendor = 1, .product = 3, .instance = 3, .hidraw = 5, .devNode = false});
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot());

    // In numeric order 2 comes before 10; by text, "hidraw10" would sort before "hidraw2".
    EXPECT_EQ(PathsOf(backend->Tree().PresentHidInterfaces(), sysfs.DevRoot()), "<dev>/hidraw2 <dev>/hidraw10");
}

TEST(SysfsTree, EmptyDevRootHasNoPresentHidInterfaces) {
    FakeSysfs sysfs;
    sysfs.AddRootHub(1);
    sysfs.AddUsbDevice("1-1", Composite());
    // The only HID node lacks its /dev file, so nothing is present even though the tree has a HID
    // node.
    sysfs.AddHidNode("1-1:1.0", {.vendor = kDfuVendor, .product = kDfuProduct, .hidraw = 0, .devNode = false});
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot());
    EXPECT_TRUE(backend->Tree().PresentHidInterfaces().empty());

    // Nor on a system with no USB or HID devices at all.
    FakeSysfs empty;
    // A fake tree with nothing added, expected to give empty lists.
    auto bare = platform::CreateLinuxPlatform(empty.SysRoot(), empty.DevRoot());
    EXPECT_TRUE(bare->Tree().UsbDevices().empty());
    EXPECT_TRUE(bare->Tree().HidNodes().empty());
    EXPECT_TRUE(bare->Tree().PresentHidInterfaces().empty());
}

// The device drops off the bus and comes back on the same port in DFU mode:
// same sysfs name, new device number, new HID node. Its hidraw number is the
// old one when nobody kept the old node open, else a new one. The hub and
// port recorded before the switch find it again.
class DeviceBackOnTheSamePort : public testing::TestWithParam<int> {};

TEST_P(DeviceBackOnTheSamePort, IsFoundByHubAndPortAndByIdentity) {
    const int newHidraw = GetParam();
    FakeSysfs sysfs;
    sysfs.AddRootHub(1);
    sysfs.AddUsbDevice("1-1", Hub());
    // Device number 5 now, 6 after it comes back, with the same sysfs name 1-1.3.
    sysfs.AddUsbDevice("1-1.3", FakeUsbDevice{.interfaces = 2, .devnum = 5});
    sysfs.AddHidNode("1-1.3:1.0", {.vendor = 0x1234, .product = 0x5678, .instance = 1, .hidraw = 0});
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot());
    DeviceTree& tree = backend->Tree();
    NodeId device = UsbDeviceNamed(tree, "1-1.3");
    NodeId hub = tree.Parent(device);
    int port = tree.HubPort(device);
    // The device's first child is interface 1.0, and that interface's first child is the HID node
    // added on it.
    NodeId oldHidNode = tree.FirstChild(tree.FirstChild(device));
    ASSERT_EQ(port, 3);
    ASSERT_TRUE(tree.IsHidNode(oldHidNode));

    // The same tree object is queried after removal, with no new backend. The hub has nothing on
    // port 3, the old HID node no longer counts as one, and the device has lost its port.
    sysfs.RemoveUsbDevice("1-1.3");
    EXPECT_EQ(ChildOnPort(tree, hub, port), 0u);
    EXPECT_FALSE(tree.IsHidNode(oldHidNode));
    EXPECT_TRUE(tree.HidInterfaces(oldHidNode).empty());
    EXPECT_EQ(tree.HubPort(device), -1);
    EXPECT_TRUE(tree.PresentHidInterfaces().empty());

    // Back with one interface and instance 2. The test expects the same NodeId for the device as
    // before, and a new one for its HID node.
    sysfs.AddUsbDevice("1-1.3", FakeUsbDevice{.interfaces = 1, .devnum = 6});
    sysfs.AddHidNode("1-1.3:1.0",
                     {.vendor = kDfuVendor, .product = kDfuProduct, .instance = 2, .hidraw = newHidraw});

    // Found by port on the hub recorded before the switch.
    NodeId back = ChildOnPort(tree, hub, port);
    EXPECT_EQ(back, device);
    NodeId hidNode = tree.FirstChild(tree.FirstChild(back));
    EXPECT_TRUE(tree.IsHidNode(hidNode));
    EXPECT_NE(hidNode, oldHidNode);
    EXPECT_FALSE(tree.IsHidNode(oldHidNode));
    // The /dev path of whichever hidraw number the device got back, 0 when reused or 1 when new.
    const std::vector<std::wstring> dfuInterface = {platform::FromUtf8(sysfs.DevNode(newHidraw))};
    EXPECT_EQ(tree.HidInterfaces(hidNode), dfuInterface);
    EXPECT_EQ(tree.PresentHidInterfaces(), dfuInterface);

    // Found by the DFU identity, two levels above its HID node the same device.
    std::vector<NodeId> hidNodes = tree.HidNodes();
    ASSERT_EQ(hidNodes.size(), 1u);
    EXPECT_EQ(hidNodes[0], hidNode);
    EXPECT_EQ(tree.HidIdentity(hidNode), kDfuIdentity);
    NodeId usbDevice = tree.Parent(tree.Parent(hidNode));
    EXPECT_EQ(usbDevice, device);
    EXPECT_EQ(tree.Parent(usbDevice), hub);
    EXPECT_EQ(tree.HubPort(usbDevice), port);
    // One interface now, so the device that was composite before the switch is not any more.
    EXPECT_FALSE(tree.IsComposite(usbDevice));
}

INSTANTIATE_TEST_SUITE_P(Linux, DeviceBackOnTheSamePort, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             // Parameter 0 reuses the old hidraw number; 1 gives a new one.
                             return info.param == 0 ? "HidrawReused" : "NewHidraw";
                         });

TEST(SysfsTree, PortIsMinusOneWhereNoneCanBeRead) {
    FakeSysfs sysfs;
    sysfs.AddRootHub(2);
    sysfs.AddUsbDevice("2-1", Composite());
    sysfs.AddUsbDevice("2-2", PlainHid());
    sysfs.AddHidNode("2-1:1.0", {.vendor = 1, .product = 2, .hidraw = 0});
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot());
    DeviceTree& tree = backend->Tree();
    NodeId device = UsbDeviceNamed(tree, "2-1");
    // Taken before removal, so gone is a NodeId that was valid until the device left.
    NodeId gone = UsbDeviceNamed(tree, "2-2");
    NodeId interface = tree.FirstChild(device);
    NodeId hidNode = tree.FirstChild(interface);
    NodeId rootHub = tree.Parent(device);
    sysfs.RemoveUsbDevice("2-2");

    struct PortCase {
        const char* what;
        NodeId node;
    };
    // Every case expects -1. A root hub has no port, interfaces and HID nodes are not USB devices,
    // the unplugged device lost its port, and 0 and 9999 name no node.
    for (const PortCase& c : {PortCase{"root hub", rootHub}, PortCase{"interface", interface},
                              PortCase{"HID node", hidNode}, PortCase{"unplugged device", gone},
                              PortCase{"no node", 0}, PortCase{"unknown node", 9999}}) {
        EXPECT_EQ(tree.HubPort(c.node), -1) << c.what;
    }
    // A root hub has no parent, and the removed device loses its parent link too.
    EXPECT_EQ(tree.Parent(rootHub), 0u);
    EXPECT_EQ(tree.Parent(gone), 0u);
    // Unknown nodes give 0 for a child and 0 as identity. An interface is never composite.
    EXPECT_EQ(tree.FirstChild(9999), 0u);
    EXPECT_EQ(tree.HidIdentity(device), 0u);
    EXPECT_FALSE(tree.IsComposite(interface));
}

}  // namespace
}  // namespace zel::test
