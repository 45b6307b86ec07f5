/*
 * Presents sysfs as a device tree of root hubs, USB devices, interfaces and HID nodes, each named
 * by a NodeId. IdOf maps a sysfs directory to an id that stays valid for the tree's lifetime, and
 * NodeDirectory maps the id back, checking the kind and that the directory still exists. Each
 * query that takes a NodeId starts from NodeDirectory and answers 0, -1, false or empty once the
 * node is gone. Children and siblings are found by listing directories afresh on each call, and
 * the bus listings give the starting points. lock_ guards the id table.
 */
#include "platform/linux/SysfsTree.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/linux/ReportDescriptor.h"
#include "platform/linux/SysfsFiles.h"

namespace zel::platform {
namespace {

constexpr const char* kUsbBusDevices = "bus/usb/devices";
constexpr const char* kHidBusDevices = "bus/hid/devices";
constexpr const char* kHidrawClass = "class/hidraw";
constexpr const char* kHidrawDirectory = "hidraw";
constexpr const char* kHidrawPrefix = "hidraw";
constexpr const char* kHidIdKey = "HID_ID=";

SysfsKind KindOfDirectory(const std::string& directory) { return KindOfName(BaseName(directory)); }

// Interfaces come before the devices on a hub's ports, so that the first
// child of a USB device is its first interface.
int ChildRank(SysfsKind kind) {
    switch (kind) {
        case SysfsKind::Interface: return 0;
        case SysfsKind::UsbDevice: return 1;
        case SysfsKind::HidNode: return 2;
        default: return 3;
    }
}

bool ChildLess(const std::string& a, const std::string& b) {
    // Interfaces rank before USB devices and HID nodes, and NaturalLess orders names of the same
    // rank, so 1-1:1.0 precedes 1-1.1 and 1-1.2 precedes 1-1.10.
    int rankA = ChildRank(KindOfName(a));
    int rankB = ChildRank(KindOfName(b));
    if (rankA != rankB) return rankA < rankB;
    return NaturalLess(a, b);
}

// hidrawN with N a number; -1 otherwise.
int HidrawNumber(const std::string& name) {
    std::string_view prefix = kHidrawPrefix;
    // "hidraw" alone gives -1; from_chars must consume every remaining character, so "hidraw3x"
    // gives -1 while "hidraw12" gives 12.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return -1;
    int number = -1;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [end, error] = std::from_chars(first, last, number);
    return error == std::errc() && end == last ? number : -1;
}

std::vector<std::string> HidrawNames(const std::vector<std::string>& names) {
    std::vector<std::string> hidraws;
    for (const std::string& name : names) {
        if (HidrawNumber(name) >= 0) hidraws.push_back(name);
    }
    // The sort is by number, not by text, so hidraw2 comes before hidraw10.
    std::sort(hidraws.begin(), hidraws.end(),
              [](const std::string& a, const std::string& b) { return HidrawNumber(a) < HidrawNumber(b); });
    return hidraws;
}

// The kernel numbers HID nodes in the order it creates them (the part after
// the dot), so that is the enumeration order.
uint32_t HidInstance(const std::string& name) {
    size_t dot = name.rfind('.');
    // Without a dot the whole name is parsed; a suffix that is not hex sorts last as UINT32_MAX.
    // ".000A" gives 10, which comes after ".0004".
    return ParseHex(name.substr(dot + 1)).value_or(UINT32_MAX);
}

// HID_ID=0003:0000040D:000037FF: bus, vendor, product.
uint32_t ParseHidId(const std::string& uevent) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(kHidIdKey)) continue;
        std::string value = line.substr(std::string_view(kHidIdKey).size());
        size_t first = value.find(':');
        size_t second = first == std::string::npos ? first : value.find(':', first + 1);
        // Fewer than two colons gives 0, which stands for no identity; any later HID_ID line is
        // never reached.
        if (second == std::string::npos) return 0;
        auto vendor = ParseHex(value.substr(first + 1, second - first - 1));
        auto product = ParseHex(value.substr(second + 1));
        if (!vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) return 0;
        // "0000040D" parses to 0x40D and "000037FF" to 0x37FF, so the result is 0x040D37FF; a part
        // wider than 16 bits gives 0.
        return *vendor << 16 | *product;
    }
    return 0;
}

}  // namespace

SysfsTree::SysfsTree(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

NodeId SysfsTree::IdOf(const std::string& directory) {
    // Id 0 means no node, so an empty directory maps to it.
    if (directory.empty()) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = ids_.find(directory);
    if (found != ids_.end()) return found->second;
    directories_.push_back(directory);
    // Ids are 1-based positions in directories_, which only grows, so a directory keeps its id
    // after its device is gone and gets the same id back if it reappears.
    NodeId id = static_cast<NodeId>(directories_.size());
    ids_.emplace(directory, id);
    return id;
}

std::string SysfsTree::NodeDirectory(NodeId node, SysfsKind kind) {
    std::string directory;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (node == 0 || node > directories_.size()) return {};
        directory = directories_[node - 1];
    }
    // The kind and existence checks run outside the lock; a removed device gives an empty
    // directory even though its id stays valid.
    if (kind != SysfsKind::None && KindOfDirectory(directory) != kind) return {};
    return IsDirectory(directory) ? directory : std::string();
}

std::vector<std::string> SysfsTree::ChildDirectories(const std::string& directory) {
    std::vector<std::string> names;
    // Links are left out and only names of a known kind remain, so power, driver and hidraw
    // directories never appear as children.
    for (std::string& name : ListDirectory(directory, true)) {
        if (KindOfName(name) != SysfsKind::None) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), ChildLess);
    std::vector<std::string> children;
    for (const std::string& name : names) children.push_back(JoinPath(directory, name));
    return children;
}

std::vector<std::string> SysfsTree::BusDirectories(const std::string& busDirectory, SysfsKind kind) {
    std::string bus = JoinPath(sysRoot_, busDirectory);
    std::vector<std::string> names;
    // Bus entries are links, so they are listed without the directories-only filter.
    for (std::string& name : ListDirectory(bus, false)) {
        if (KindOfName(name) == kind) names.push_back(std::move(name));
    }
    if (kind == SysfsKind::HidNode) {
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            uint32_t instanceA = HidInstance(a);
            uint32_t instanceB = HidInstance(b);
            // Equal instances, such as two unparsable suffixes, fall back to comparing full names,
            // which keeps the order total.
            return instanceA != instanceB ? instanceA < instanceB : a < b;
        });
    } else {
        std::sort(names.begin(), names.end(), NaturalLess);
    }
    std::vector<std::string> directories;
    for (const std::string& name : names) {
        // Canonicalizing turns each link into its real directory, so ids match those reached by
        // walking parents; a link that no longer resolves is dropped.
        std::string directory = CanonicalPath(JoinPath(bus, name));
        if (!directory.empty()) directories.push_back(std::move(directory));
    }
    return directories;
}

std::wstring SysfsTree::DevNode(const std::string& hidrawName) const {
    return FromUtf8(JoinPath(devRoot_, hidrawName));
}

NodeId SysfsTree::Parent(NodeId node) {
    std::string directory = NodeDirectory(node);
    if (directory.empty()) return 0;
    std::string parent = ParentDirectory(directory);
    // A parent whose name is of no known kind, such as the directory above usb1, ends the tree
    // with 0.
    return KindOfDirectory(parent) != SysfsKind::None ? IdOf(parent) : 0;
}

NodeId SysfsTree::FirstChild(NodeId node) {
    std::string directory = NodeDirectory(node);
    if (directory.empty()) return 0;
    std::vector<std::string> children = ChildDirectories(directory);
    return children.empty() ? 0 : IdOf(children.front());
}

NodeId SysfsTree::NextSibling(NodeId node) {
    std::string directory = NodeDirectory(node);
    if (directory.empty()) return 0;
    std::string parent = ParentDirectory(directory);
    if (KindOfDirectory(parent) == SysfsKind::None) return 0;
    std::vector<std::string> siblings = ChildDirectories(parent);
    // The sibling list is rebuilt from the parent on each call; a node missing from it, or the
    // last one in it, gives 0.
    auto self = std::find(siblings.begin(), siblings.end(), directory);
    if (self == siblings.end() || self + 1 == siblings.end()) return 0;
    return IdOf(*(self + 1));
}

std::wstring SysfsTree::InstanceId(NodeId node) { return FromUtf8(NodeDirectory(node)); }

std::vector<NodeId> SysfsTree::UsbDevices() {
    std::vector<NodeId> devices;
    for (const std::string& directory : BusDirectories(kUsbBusDevices, SysfsKind::UsbDevice)) {
        devices.push_back(IdOf(directory));
    }
    return devices;
}

bool SysfsTree::IsComposite(NodeId usbDevice) {
    std::string directory = NodeDirectory(usbDevice, SysfsKind::UsbDevice);
    if (directory.empty()) return false;
    std::optional<std::string> text = ReadAttribute(JoinPath(directory, "bNumInterfaces"));
    if (!text) return false;
    // The kernel writes the count right-aligned in two columns (" 2").
    std::string_view digits = *text;
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    int interfaces = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), interfaces);
    // Trailing text or a failed parse counts as not composite.
    return error == std::errc() && end == digits.data() + digits.size() && interfaces > 1;
}

bool SysfsTree::IsHidNode(NodeId node) { return !NodeDirectory(node, SysfsKind::HidNode).empty(); }

std::vector<NodeId> SysfsTree::HidNodes() {
    std::vector<NodeId> nodes;
    for (const std::string& directory : BusDirectories(kHidBusDevices, SysfsKind::HidNode)) {
        nodes.push_back(IdOf(directory));
    }
    return nodes;
}

std::vector<std::wstring> SysfsTree::HidInterfaces(NodeId hidNode) {
    std::string directory = NodeDirectory(hidNode, SysfsKind::HidNode);
    if (directory.empty()) return {};
    std::vector<std::wstring> paths;
    // Names come from the HID node's own hidraw subdirectory in numeric order, and each is mapped
    // to a path under devRoot without checking that the node exists there.
    for (const std::string& name : HidrawNames(ListDirectory(JoinPath(directory, kHidrawDirectory), true))) {
        paths.push_back(DevNode(name));
    }
    return paths;
}

uint32_t SysfsTree::HidIdentity(NodeId hidNode) {
    std::string directory = NodeDirectory(hidNode, SysfsKind::HidNode);
    if (directory.empty()) return 0;
    constexpr size_t kMaxUeventBytes = 4096;
    std::optional<std::string> uevent = ReadFileBytes(JoinPath(directory, "uevent"), kMaxUeventBytes);
    return uevent ? ParseHidId(*uevent) : 0;
}

// The descriptor file is readable without privileges and without opening
// the hidraw node, so this tells about a device that we never touch.
std::optional<HidReportLayout> SysfsTree::ReportLayout(NodeId hidNode) {
    return ReadReportLayout(NodeDirectory(hidNode, SysfsKind::HidNode));
}

int SysfsTree::HubPort(NodeId usbDevice) {
    std::string directory = NodeDirectory(usbDevice, SysfsKind::UsbDevice);
    // -1 when the node is not a USB device or its name has no valid port.
    return directory.empty() ? -1 : PortOfName(BaseName(directory));
}

std::vector<std::wstring> SysfsTree::PresentHidInterfaces() {
    std::vector<std::wstring> paths;
    // Class entries are links, listed without the directory filter; a name with no node under
    // devRoot yet, or one already removed, is left out.
    for (const std::string& name : HidrawNames(ListDirectory(JoinPath(sysRoot_, kHidrawClass), false))) {
        if (PathExists(JoinPath(devRoot_, name))) paths.push_back(DevNode(name));
    }
    return paths;
}

}  // namespace zel::platform
