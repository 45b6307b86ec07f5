// The device tree read from sysfs: root hubs, USB devices, their interfaces
// and the HID nodes below those, as the kernel lays them out under
// /sys/devices. HID interfaces are the /dev/hidrawN nodes of the HID nodes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/SysfsName.h"

namespace zel::platform {

class SysfsTree : public DeviceTree {
public:
    SysfsTree(std::string sysRoot, std::string devRoot);

    NodeId Parent(NodeId node) override;
    NodeId FirstChild(NodeId node) override;
    NodeId NextSibling(NodeId node) override;
    std::wstring InstanceId(NodeId node) override;

    std::vector<NodeId> UsbDevices() override;
    bool IsComposite(NodeId usbDevice) override;
    bool IsHidNode(NodeId node) override;
    std::vector<NodeId> HidNodes() override;
    std::vector<std::wstring> HidInterfaces(NodeId hidNode) override;
    uint32_t HidIdentity(NodeId hidNode) override;
    std::optional<HidReportLayout> ReportLayout(NodeId hidNode) override;
    int HubPort(NodeId usbDevice) override;
    std::vector<std::wstring> PresentHidInterfaces() override;

private:
    // A node is named by its directory below /sys/devices with every link
    // resolved; the number stays with that directory for the life of the
    // tree, so a device that leaves and comes back on the same port keeps it.
    NodeId IdOf(const std::string& directory);
    // Directory of a present node of the wanted kind; empty otherwise.
    std::string NodeDirectory(NodeId node, SysfsKind kind = SysfsKind::None);
    std::vector<std::string> ChildDirectories(const std::string& directory);
    // Canonical directories of the bus entries of one kind, in listing order.
    std::vector<std::string> BusDirectories(const std::string& busDirectory, SysfsKind kind);
    std::wstring DevNode(const std::string& hidrawName) const;

    const std::string sysRoot_;
    const std::string devRoot_;
    std::mutex lock_;
    std::map<std::string, NodeId> ids_;
    std::vector<std::string> directories_;  // by node number - 1
};

}  // namespace zel::platform
