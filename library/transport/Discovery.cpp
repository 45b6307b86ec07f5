#include "transport/Discovery.h"

#include <algorithm>
#include <cwctype>

#include "transport/CommandInterface.h"
#include "transport/DeviceList.h"
#include "transport/HidDevice.h"

namespace zel::transport {

using zel::platform::DeviceTree;
using zel::platform::NodeId;

namespace {

// Vendor ID in the high 16 bits, product ID in the low 16 bits.
constexpr uint32_t kDfuIdentity = (static_cast<uint32_t>(kDfuVendorId) << 16) | kDfuProductId;

DeviceTree& Tree() { return zel::platform::Current().Tree(); }

std::wstring FirstInterfaceOf(NodeId hidNode) {
    std::vector<std::wstring> paths = Tree().HidInterfaces(hidNode);
    return paths.empty() ? std::wstring() : paths.front();
}

// A candidate is taken only when it can be a command interface of ours.
bool IsCandidate(NodeId node) { return node != 0 && Tree().IsHidNode(node) && IsCommandInterface(node); }

bool IsWanted(const std::wstring& hidPath, const wchar_t* path) {
    return path == nullptr || SamePath(hidPath, path);
}

// Makes a device object over a new handle on `hidPath` and lists it; the
// handle is given up when no object can be made. True when one was listed.
bool ListDevice(const std::wstring& hidPath, NodeId usbDevice) {
    CHidDevice* hid = CHidDevice::CreateInstance(hidPath.c_str());
    if (hid == nullptr) return false;
    CZelUsbDevice* device = CZelUsbDevice::CreateInstance(hid, usbDevice);
    if (device == nullptr) {
        hid->Release();
        return false;
    }
    g_DeviceList.Append(device);
    return true;
}

}  // namespace

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
    });
}

std::wstring GetHidInterfaceOfUsbDevice(NodeId usbDevice) {
    // Candidates, in order: the first child itself, then the first child of
    // each child (a composite device's HID nodes sit below its interface
    // nodes). A composite device may have other HID functions (a keyboard,
    // a security key) before the one that takes our commands: those are
    // passed over, never opened.
    const NodeId first = Tree().FirstChild(usbDevice);
    if (first == 0) return {};
    if (IsCandidate(first)) return FirstInterfaceOf(first);
    for (NodeId child = first; child != 0; child = Tree().NextSibling(child)) {
        const NodeId grandChild = Tree().FirstChild(child);
        if (IsCandidate(grandChild)) return FirstInterfaceOf(grandChild);
    }
    return {};
}

void EnumCompositeHidDevices(const wchar_t* path) {
    for (NodeId node : Tree().UsbDevices()) {
        if (!Tree().IsComposite(node)) continue;
        const std::wstring hidPath = GetHidInterfaceOfUsbDevice(node);
        if (hidPath.empty() || !IsWanted(hidPath, path)) continue;
        if (ListDevice(hidPath, node) && path != nullptr) return;
    }
}

NodeId UsbDeviceOfHidNode(NodeId hidNode) {
    // Between a HID node and its USB device there may be an interface node;
    // the USB device is the first ancestor that sits on a hub port or that
    // the tree lists as a USB device.
    const std::vector<NodeId> usbDevices = Tree().UsbDevices();
    for (NodeId node = Tree().Parent(hidNode); node != 0; node = Tree().Parent(node)) {
        if (std::find(usbDevices.begin(), usbDevices.end(), node) != usbDevices.end()) return node;
        if (Tree().HubPort(node) >= 1) return node;
    }
    return 0;
}

namespace {

// The DFU walk over the HID nodes of one USB device (at most one device
// listed), or of all (0).
void EnumDfuHidDevicesOf(NodeId only, const wchar_t* path) {
    for (NodeId hidNode : Tree().HidNodes()) {
        const NodeId usbDevice = UsbDeviceOfHidNode(hidNode);
        if (usbDevice == 0 || (only != 0 && usbDevice != only)) continue;
        if (Tree().HidIdentity(hidNode) != kDfuIdentity || !IsCommandInterface(hidNode)) continue;
        const std::wstring hidPath = FirstInterfaceOf(hidNode);
        if (hidPath.empty() || !IsWanted(hidPath, path)) continue;
        if (ListDevice(hidPath, usbDevice) && (path != nullptr || only != 0)) return;
    }
}

}  // namespace

void EnumDfuHidDevices(const wchar_t* path) { EnumDfuHidDevicesOf(0, path); }

std::wstring PortPath(NodeId hubNode, int port) {
    if (hubNode == 0 || port < 1) return {};
    std::wstring hub = Tree().InstanceId(hubNode);
    hub = hub.substr(hub.rfind(L'/') + 1);
    const std::wstring number = std::to_wstring(port);
    if (hub.rfind(L"usb", 0) == 0) return hub.substr(3) + L"-" + number;
    return hub + L"." + number;
}

void EnumDeviceOnPort(bool includeDfuMode, const std::wstring& portPath) {
    for (NodeId node : Tree().UsbDevices()) {
        if (PortPath(Tree().Parent(node), GetHubPortNumber(node)) != portPath) continue;
        const size_t before = static_cast<size_t>(g_DeviceList.GetCount());
        if (Tree().IsComposite(node)) {
            const std::wstring hidPath = GetHidInterfaceOfUsbDevice(node);
            if (!hidPath.empty()) ListDevice(hidPath, node);
        }
        if (includeDfuMode && static_cast<size_t>(g_DeviceList.GetCount()) == before) EnumDfuHidDevicesOf(node, nullptr);
        return;
    }
}

int GetHubPortNumber(NodeId usbDevice) {
    const int port = Tree().HubPort(usbDevice);
    return port >= 1 ? port : kPortNotFound;
}

bool EnumHidInterfaces(std::vector<CHidDevice*>& devices) {
    if (!devices.empty()) return false;
    // Interfaces are not opened here: the caller opens the one it keeps.
    for (const std::wstring& path : Tree().PresentHidInterfaces()) {
        CHidDevice* hid = CHidDevice::CreateInstance(path.c_str());
        if (hid != nullptr) devices.push_back(hid);
    }
    return !devices.empty();
}

CHidDevice* FindHidDeviceOnHubPort(NodeId hubNode, int port) {
    NodeId child = Tree().FirstChild(hubNode);
    while (child != 0 && GetHubPortNumber(child) != port) child = Tree().NextSibling(child);
    if (child == 0) return nullptr;
    const std::wstring hidPath = GetHidInterfaceOfUsbDevice(child);
    if (hidPath.empty()) return nullptr;

    std::vector<CHidDevice*> candidates;
    CHidDevice* found = nullptr;
    if (EnumHidInterfaces(candidates)) {
        auto match = std::find_if(candidates.begin(), candidates.end(), [&](const CHidDevice* hid) {
            return SamePath(hid->m_strDevicePath, hidPath);
        });
        if (match != candidates.end()) {
            found = *match;
            candidates.erase(match);
        }
    }
    // The candidates never had another holder.
    for (CHidDevice* hid : candidates) delete hid;
    return found;
}

}  // namespace zel::transport

std::vector<zel::HidInterfaceInfo> zel::ListHidInterfaces() {
    using zel::transport::Tree;
    std::vector<zel::HidInterfaceInfo> interfaces;
    for (zel::platform::NodeId hidNode : Tree().HidNodes()) {
        const uint32_t identity = Tree().HidIdentity(hidNode);
        const bool ours = zel::transport::IsCommandInterface(hidNode);
        for (const std::wstring& path : Tree().HidInterfaces(hidNode)) {
            zel::HidInterfaceInfo info;
            info.path = path;
            info.vendorId = static_cast<uint16_t>(identity >> 16);
            info.productId = static_cast<uint16_t>(identity & 0xFFFF);
            info.couldBeOurs = ours;
            interfaces.push_back(std::move(info));
        }
    }
    return interfaces;
}
