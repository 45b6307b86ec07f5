// A simulated USB bus: root hubs and external hubs with numbered ports (from
// 1), devices plugged into ports, and below each device the nodes that the
// library's walks expect. It is the device tree of the simulated platform.
//
//   composite device:  USB device -> interface nodes -> HID node (on one
//                      interface) -> one or more HID interface paths
//   plain HID device:  USB device -> HID node -> HID interface paths
//
// Node IDs are small integers that are never reused, and interface paths are
// "/sim/hidrawN" with N never reused, so that every enumeration of a device
// gets new nodes and paths, as on Linux. Every report that crosses a HID
// interface goes through the bus, which records it in the report log.
// All members are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimDeviceModel.h"
#include "platform/sim/SimReportLog.h"

namespace zel::sim {

using platform::NodeId;

inline constexpr uint32_t kSimDefaultReportLength = 65;
inline constexpr wchar_t kSimEnglishLanguageId = 0x0409;
inline constexpr uint16_t kSimVendorUsagePage = 0xFF00;

// The reports of one HID node, as its report descriptor would describe them.
struct SimHidReports {
    // Lengths with the report ID byte counted; 0 for none.
    uint32_t inputReportLength = kSimDefaultReportLength;
    uint32_t outputReportLength = kSimDefaultReportLength;
    // Usage page of the top-level collection that holds the reports.
    uint16_t usagePage = kSimVendorUsagePage;
    // Whether the reports carry a report ID.
    bool numbered = false;
};

// A further HID node of a composite device, on an interface of its own.
struct SimExtraHidNode {
    int interface = 1;  // 0-based interface node that carries it
    SimHidReports reports;
};

// How a device looks on the bus while it is plugged in.
struct SimUsbDeviceSpec {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;
    std::optional<std::wstring> productString;
    std::optional<std::wstring> serialNumber;
    // String descriptor 0 read as text: the language IDs.
    std::wstring languageList = std::wstring(1, kSimEnglishLanguageId);
    // Interface nodes of the device. 0 makes a plain HID device whose HID
    // node hangs directly below the USB device node; more than 1 makes a
    // composite device.
    int interfaceCount = 2;
    // The interface node (0-based) that carries the HID node; -1 for none.
    int hidInterface = 0;
    // Interface paths of the HID node (top-level collections).
    int hidPathCount = 1;
    // Reports of that HID node: lengths with the report ID byte counted (0
    // for none), the usage page of their collection, and whether they are
    // numbered.
    uint32_t inputReportLength = kSimDefaultReportLength;
    uint32_t outputReportLength = kSimDefaultReportLength;
    uint16_t usagePage = kSimVendorUsagePage;
    bool numberedReports = false;
    // Further HID nodes (one path each), all driven by the same model.
    std::vector<SimExtraHidNode> extraHidNodes;
    // The hub cannot tell on which port the device is: HubPort gives -1.
    bool portUnknown = false;
    // Opening its interfaces fails with this error number (EACCES: a node
    // the user may not open); 0 opens.
    int openError = 0;
    // Opening its interfaces fails with EACCES for this long after the
    // device appeared on the bus: a node that udev has not yet given its
    // access rule.
    uint32_t openRefusedForMs = 0;
    // Every report transfer fails with this error number (ENOTTY: a kernel
    // without the report ioctls); 0 transfers.
    int reportError = 0;
};

class SimHidHandle;

class SimBus : public platform::DeviceTree {
public:
    explicit SimBus(SimClock& clock);
    ~SimBus() override;
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    SimClock& Clock() { return clock_; }
    SimReportLog& Log() { return log_; }
    const SimReportLog& Log() const { return log_; }

    // Topology. A hub is named by its node; ports count from 1.
    NodeId AddRootHub(int portCount);
    NodeId PlugHub(NodeId hub, int port, int portCount);
    // Plugs a device into a free port and returns its USB device node (0 when
    // the hub or port does not exist or the port is taken). The model gets
    // every report of the device's HID interfaces; it is not owned and must
    // stay alive while the device is plugged in.
    NodeId Plug(NodeId hub, int port, const SimUsbDeviceSpec& shape, SimDeviceModel* model);
    // Removes the device on the port and everything below it; open handles
    // fail from then on. False when the port was empty.
    bool Unplug(NodeId hub, int port);
    // The USB device node on a port, or 0.
    NodeId DeviceOnPort(NodeId hub, int port) const;
    // The interface paths of a plugged USB device, in order.
    std::vector<std::wstring> PathsOfDevice(NodeId usbDevice) const;

    // Plugs and unplugs so far, of devices and hubs.
    uint64_t Changes() const { return changes_.load(); }
    // A watch on this bus: a wait ends at the next plug or unplug, or at its
    // deadline, with the virtual clock moved to that time; the clock's other
    // events due on the way run as a sleep runs them.
    std::unique_ptr<platform::TreeWatch> Watch();

    // Sends an interrupt IN report from the device's HID interfaces to every
    // handle open on them; recorded once per interface path.
    void SendInterruptReport(NodeId usbDevice, const std::vector<uint8_t>& report);

    // Time charged to the virtual clock for every report transfer (for
    // example 1000 us at full speed, 125 us at high speed). 0 by default.
    void SetTransferLatencyUs(uint64_t microseconds);

    // Where failed opens and transfers are told, with the error number the
    // kernel would give (the platform installs the library's record).
    using ErrorRecorder = void (*)(int code, const char* call, const std::wstring& path);
    void SetErrorRecorder(ErrorRecorder recorder);

    // Opens a HID interface by its path; null when no such interface is
    // present or it refuses, with the error number in `error`.
    std::unique_ptr<platform::HidHandle> Open(const std::wstring& path, int* error = nullptr);
    // How long ago the interface appeared on the bus; nullopt when it is not
    // present.
    std::optional<uint64_t> InterfaceAgeMs(const std::wstring& path) const;
    // The port path ("1-1.3") of the device that an interface path belongs
    // or belonged to (paths are never reused); empty when unknown.
    std::wstring PortPathOf(const std::wstring& path) const;
    // Every interface path opened so far, in order (a HID interface opens
    // for reading and writing only).
    std::vector<std::wstring> OpenedPaths() const;

    // platform::DeviceTree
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
    std::optional<platform::HidReportLayout> ReportLayout(NodeId hidNode) override;
    int HubPort(NodeId usbDevice) override;
    std::vector<std::wstring> PresentHidInterfaces() override;

private:
    friend class SimHidHandle;
    enum class NodeKind { RootHub, Hub, Device, Interface, Hid };
    // One HID interface path of a plugged device.
    struct Interface {
        std::wstring path;
        NodeId device = 0;
        SimDeviceModel* model = nullptr;
        SimUsbDeviceSpec shape;
        SimHidReports reports;
        uint64_t pluggedUs = 0;
        bool present = true;
        std::vector<SimHidHandle*> handles;  // open handles, under mutex_
    };
    struct Node {
        Node() = default;
        explicit Node(const SimUsbDeviceSpec& deviceShape) : shape(deviceShape) {}

        NodeKind kind = NodeKind::Device;
        NodeId parent = 0;
        std::vector<NodeId> children;
        std::wstring name;
        int port = 0;                           // on the parent hub
        std::map<int, NodeId> ports;            // hubs: port -> device
        int portCount = 0;                      // hubs
        SimUsbDeviceSpec shape;                  // devices
        SimDeviceModel* model = nullptr;        // devices
        std::vector<std::shared_ptr<Interface>> paths;  // HID nodes
        SimHidReports reports;                  // HID nodes
        NodeId device = 0;                      // HID nodes: their USB device
    };

    NodeId NewNode(Node node);
    NodeId AddChild(NodeId parent, Node node);
    void RemoveTree(NodeId node);
    const Node* Find(NodeId node) const;
    Node* Find(NodeId node);
    std::wstring DeviceName(NodeId hub, int port) const;
    void BuildDeviceNodes(NodeId device);
    std::shared_ptr<Interface> FindInterface(const std::wstring& path) const;
    void ChargeLatency();

    bool Usable(const Interface& interface, const char* call);
    void RecordFailedTransfer(const Interface& interface, const char* call);
    void RecordError(int code, const char* call, const std::wstring& path) const;
    // Transfers of SimHidHandle.
    bool TransferOut(const std::shared_ptr<Interface>& interface, const uint8_t* report, size_t length);
    bool TransferIn(const std::shared_ptr<Interface>& interface, uint8_t* report, size_t length);

    // The lock and the wake-up of waiting reads, shared with open handles so
    // that a handle that outlives the bus fails instead of touching it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<ErrorRecorder> recorder{nullptr};
    };

    SimClock& clock_;
    SimReportLog log_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex& mutex_ = shared_->mutex;
    std::condition_variable& changed_ = shared_->changed;
    std::map<NodeId, Node> nodes_;
    std::vector<NodeId> rootHubs_;
    std::vector<std::wstring> opened_;
    std::map<std::wstring, std::wstring> portPaths_;  // every interface path ever made
    NodeId nextNode_ = 1;
    int nextHidraw_ = 0;
    int nextHidNumber_ = 1;
    std::atomic<uint64_t> latencyUs_{0};
    std::atomic<uint64_t> changes_{0};
};

}  // namespace zel::sim
