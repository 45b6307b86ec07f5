/*
 * Simulates a USB bus on a virtual clock: root hubs, hubs, devices, interface nodes and HID nodes
 * with hidraw-style paths, all kept in nodes_ under mutex_. Plug builds a device's whole subtree
 * at once, and Unplug removes it; both bump the change count that BusWatch polls. Each path is an
 * Interface shared by pointer with the handles opened on it, so clearing its present flag on
 * unplug or destruction makes later transfers fail with ENODEV. Transfers first charge latency to
 * the clock, then go to the device's model with mutex_ released, and are logged and reported
 * through the error recorder. Root hubs must be added before anything can be plugged into them.
 */
#include "platform/sim/SimBus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "platform/sim/SimHidHandle.h"

namespace zel::sim {

namespace {
// First field of every HID node name.
constexpr uint16_t kUsbBusType = 0x0003;

// Four hex fields, each at least four digits: vendor 0x1234, product 0x5678, number 7 gives
// "0003:1234:5678.0007".
std::wstring HidNodeName(const SimUsbDeviceSpec& shape, int number) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%04X:%04X:%04X.%04X", kUsbBusType, shape.vendorId, shape.productId, number);
    return text;
}

// The main HID node takes its report sizes from the shape's own fields; extra HID nodes bring
// their own reports.
SimHidReports MainReports(const SimUsbDeviceSpec& shape) {
    return SimHidReports{shape.inputReportLength, shape.outputReportLength, shape.usagePage, shape.numberedReports};
}

constexpr uint64_t kUsPerMs = 1000;

// Wakes when the bus's change count differs from the last value it saw. The count is seeded at
// construction, so changes made before Watch() do not wake it.
class BusWatch : public platform::TreeWatch {
public:
    explicit BusWatch(SimBus& bus) : bus_(bus), seen_(bus.Changes()) {}

    // Time is virtual: instead of sleeping, the loop has the clock advance toward its next event,
    // passing the deadline. Events that run may plug or unplug devices. A 5 ms timeout taken at
    // 2000 us gives a deadline of 7000 us.
    bool WaitMs(uint32_t timeoutMs) override {
        SimClock& clock = bus_.Clock();
        const uint64_t deadline = clock.NowUs() + uint64_t{timeoutMs} * kUsPerMs;
        for (;;) {
            if (Changed()) return true;
            if (clock.NowUs() >= deadline) return false;
            clock.AdvanceToNextEventUs(deadline);
        }
    }

private:
    // Seeing a change consumes it, so the next wait only wakes on a later one.
    bool Changed() {
        const uint64_t changes = bus_.Changes();
        if (changes == seen_) return false;
        seen_ = changes;
        return true;
    }

    SimBus& bus_;
    uint64_t seen_;
};
}  // namespace

std::unique_ptr<platform::TreeWatch> SimBus::Watch() { return std::make_unique<BusWatch>(*this); }

// The listener holds its own copy of shared_, and locks that state's mutex rather than mutex_.
SimBus::SimBus(SimClock& clock) : clock_(clock) {
    // Reads that wait for a virtual deadline wake when time moves.
    clock_.AddAdvanceListener([shared = shared_] {
        std::lock_guard lock(shared->mutex);
        shared->changed.notify_all();
    });
}

// Handles can outlive the bus through their Interface pointers. Marking every interface absent
// makes their transfers fail with ENODEV, and the notify wakes any reader still waiting.
SimBus::~SimBus() {
    std::lock_guard lock(mutex_);
    for (auto& [id, node] : nodes_) {
        for (auto& interface : node.paths) interface->present = false;
    }
    changed_.notify_all();
}

// Numbers come from nextNode_ and are not reused within a bus; 0 is what the lookups return for no
// node.
NodeId SimBus::NewNode(Node node) {
    NodeId id = nextNode_++;
    nodes_.emplace(id, std::move(node));
    return id;
}

// The parent must exist: nodes_.at throws otherwise.
NodeId SimBus::AddChild(NodeId parent, Node node) {
    node.parent = parent;
    NodeId id = NewNode(std::move(node));
    nodes_.at(parent).children.push_back(id);
    return id;
}

const SimBus::Node* SimBus::Find(NodeId node) const {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
}

SimBus::Node* SimBus::Find(NodeId node) {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
}

NodeId SimBus::AddRootHub(int portCount) {
    std::lock_guard lock(mutex_);
    Node hub;
    hub.kind = NodeKind::RootHub;
    hub.portCount = portCount;
    // Named usb1, usb2 and so on, in order of addition; DeviceName drops the first three
    // characters of this name.
    hub.name = L"usb" + std::to_wstring(rootHubs_.size() + 1);
    NodeId id = NewNode(std::move(hub));
    rootHubs_.push_back(id);
    return id;
}

// Names follow sysfs: "1-3" on a root hub port, "1-3.2" below an external hub.
std::wstring SimBus::DeviceName(NodeId hub, int port) const {
    const Node& parent = nodes_.at(hub);
    // Root hub "usb1", port 3 gives "1-3"; hub "1-3", port 2 gives "1-3.2".
    if (parent.kind == NodeKind::RootHub) return parent.name.substr(3) + L"-" + std::to_wstring(port);
    return parent.name + L"." + std::to_wstring(port);
}

NodeId SimBus::PlugHub(NodeId hub, int port, int portCount) {
    std::lock_guard lock(mutex_);
    Node* parent = Find(hub);
    // Plugging returns 0 when the hub is unknown, has no ports (plain devices have portCount 0),
    // the port is outside 1..portCount, or the port is already taken.
    if (parent == nullptr || parent->portCount == 0 || port < 1 || port > parent->portCount ||
        parent->ports.count(port) != 0) {
        return 0;
    }
    Node node;
    node.kind = NodeKind::Hub;
    node.port = port;
    node.portCount = portCount;
    node.name = DeviceName(hub, port);
    NodeId id = AddChild(hub, std::move(node));
    nodes_.at(hub).ports[port] = id;
    ++changes_;
    return id;
}

NodeId SimBus::Plug(NodeId hub, int port, const SimUsbDeviceSpec& shape, SimDeviceModel* model) {
    NodeId id = 0;
    {
        std::lock_guard lock(mutex_);
        Node* parent = Find(hub);
        if (parent == nullptr || parent->portCount == 0 || port < 1 || port > parent->portCount ||
            parent->ports.count(port) != 0) {
            return 0;
        }
        // The shape is copied in at construction: GCC 12 under ASan takes an
        // assigned one for one that may be used uninitialised.
        Node node(shape);
        node.kind = NodeKind::Device;
        node.port = port;
        node.model = model;
        node.name = DeviceName(hub, port);
        id = AddChild(hub, std::move(node));
        nodes_.at(hub).ports[port] = id;
        // The subtree is built before the count moves, so a watch that wakes on it finds the HID
        // nodes already in place.
        BuildDeviceNodes(id);
        ++changes_;
        changed_.notify_all();
    }
    return id;
}

// With interfaceCount 0, one HID node hangs directly under the device and extra HID nodes are
// never built. Otherwise device "1-3" with interfaceCount 2 and hidInterface 1 gets "1-3:1.0" and
// "1-3:1.1", and the main HID node goes under "1-3:1.1". Each extra node gets one path under its
// own interface; an extra whose interface number is out of range is never built.
void SimBus::BuildDeviceNodes(NodeId device) {
    const SimUsbDeviceSpec shape = nodes_.at(device).shape;
    const std::wstring deviceName = nodes_.at(device).name;
    auto addHid = [&](NodeId parent, const SimHidReports& reports, int pathCount) {
        Node hid;
        hid.kind = NodeKind::Hid;
        hid.device = device;
        // HID numbers and hidraw numbers are counted bus-wide and never reused, so a device
        // plugged again gets new names and new paths.
        hid.name = HidNodeName(shape, nextHidNumber_++);
        hid.reports = reports;
        for (int i = 0; i < pathCount; ++i) {
            auto interface = std::make_shared<Interface>();
            interface->path = L"/sim/hidraw" + std::to_wstring(nextHidraw_++);
            interface->device = device;
            interface->model = nodes_.at(device).model;
            interface->shape = shape;
            interface->reports = reports;
            // Open's refusal window and InterfaceAgeMs both measure from this time.
            interface->pluggedUs = clock_.NowUs();
            // RemoveTree leaves this entry in place, so PortPathOf still answers for the path of a
            // device that has gone.
            portPaths_[interface->path] = deviceName;
            hid.paths.push_back(interface);
        }
        AddChild(parent, std::move(hid));
    };
    if (shape.interfaceCount == 0) {
        addHid(device, MainReports(shape), shape.hidPathCount);
        return;
    }
    for (int i = 0; i < shape.interfaceCount; ++i) {
        Node interface;
        interface.kind = NodeKind::Interface;
        interface.name = deviceName + L":1." + std::to_wstring(i);
        NodeId id = AddChild(device, std::move(interface));
        if (i == shape.hidInterface) addHid(id, MainReports(shape), shape.hidPathCount);
        for (const SimExtraHidNode& extra : shape.extraHidNodes) {
            if (extra.interface == i) addHid(id, extra.reports, 1);
        }
    }
}

// Returns false for an unknown hub or an empty port. Otherwise the whole subtree leaves the map,
// and its interfaces are marked absent for the handles that still hold them.
bool SimBus::Unplug(NodeId hub, int port) {
    std::lock_guard lock(mutex_);
    Node* parent = Find(hub);
    if (parent == nullptr) return false;
    auto it = parent->ports.find(port);
    if (it == parent->ports.end()) return false;
    NodeId device = it->second;
    parent->ports.erase(it);
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), device), siblings.end());
    RemoveTree(device);
    ++changes_;
    changed_.notify_all();
    return true;
}

void SimBus::RemoveTree(NodeId node) {
    Node* found = Find(node);
    if (found == nullptr) return;
    for (NodeId child : std::vector<NodeId>(found->children)) RemoveTree(child);
    for (auto& interface : found->paths) interface->present = false;
    nodes_.erase(node);
}

NodeId SimBus::DeviceOnPort(NodeId hub, int port) const {
    std::lock_guard lock(mutex_);
    const Node* parent = Find(hub);
    if (parent == nullptr) return 0;
    auto it = parent->ports.find(port);
    return it == parent->ports.end() ? 0 : it->second;
}

std::vector<std::wstring> SimBus::PathsOfDevice(NodeId usbDevice) const {
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> paths;
    for (const auto& [id, node] : nodes_) {
        if (node.kind != NodeKind::Hid || node.device != usbDevice) continue;
        for (const auto& interface : node.paths) paths.push_back(interface->path);
    }
    return paths;
}

// Each interface gets the report padded with zeros or cut to its input length. With a length of 8,
// 3 bytes become 8 and 10 bytes become 8. The report is queued on each open handle and logged once
// per interface, even when no handle is open.
void SimBus::SendInterruptReport(NodeId usbDevice, const std::vector<uint8_t>& report) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, node] : nodes_) {
        if (node.kind != NodeKind::Hid || node.device != usbDevice) continue;
        for (const auto& interface : node.paths) {
            std::vector<uint8_t> bytes = report;
            bytes.resize(interface->reports.inputReportLength, 0);
            for (SimHidHandle* handle : interface->handles) handle->interruptReports_.push_back(bytes);
            log_.Add({clock_.NowUs(), interface->path, ReportDirection::InterruptIn, bytes, true});
        }
    }
    changed_.notify_all();
}

void SimBus::SetTransferLatencyUs(uint64_t microseconds) { latencyUs_.store(microseconds); }

// Applied before the usability check, so time passes even for a transfer that then fails.
void SimBus::ChargeLatency() {
    uint64_t latency = latencyUs_.load();
    if (latency != 0) clock_.AdvanceUs(latency);
}

// The caller holds mutex_. Only nodes still in the map are searched, so the path of an unplugged
// device gives null.
std::shared_ptr<SimBus::Interface> SimBus::FindInterface(const std::wstring& path) const {
    for (const auto& [id, node] : nodes_) {
        for (const auto& interface : node.paths) {
            if (interface->path == path) return interface;
        }
    }
    return nullptr;
}

std::unique_ptr<platform::HidHandle> SimBus::Open(const std::wstring& path, int* error) {
    std::shared_ptr<Interface> interface;
    int refusal = 0;
    {
        std::lock_guard lock(mutex_);
        interface = FindInterface(path);
        refusal = interface == nullptr ? ENOENT : interface->shape.openError;
        // With openRefusedForMs 50, a device plugged at 1,000,000 us and opened at 1,030,000 us is
        // 30,000 us old, below 50,000, so the open is refused with EACCES.
        if (refusal == 0 && clock_.NowUs() - interface->pluggedUs < uint64_t{interface->shape.openRefusedForMs} * kUsPerMs)
            refusal = EACCES;
        // Only successful opens are recorded.
        if (refusal == 0) opened_.push_back(path);
    }
    if (refusal != 0) {
        if (error != nullptr) *error = refusal;
        RecordError(refusal, "open", path);
        return nullptr;
    }
    return std::make_unique<SimHidHandle>(*this, interface);
}

std::optional<uint64_t> SimBus::InterfaceAgeMs(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Interface> interface = FindInterface(path);
    if (interface == nullptr) return std::nullopt;
    // Integer division: 1,999 us counts as 1 ms.
    return (clock_.NowUs() - interface->pluggedUs) / kUsPerMs;
}

std::wstring SimBus::PortPathOf(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    auto found = portPaths_.find(path);
    return found == portPaths_.end() ? std::wstring() : found->second;
}

std::vector<std::wstring> SimBus::OpenedPaths() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// The recorder sits in the shared state and is read atomically, so RecordError needs no mutex_.
void SimBus::SetErrorRecorder(ErrorRecorder recorder) { shared_->recorder.store(recorder); }

void SimBus::RecordError(int code, const char* call, const std::wstring& path) const {
    if (ErrorRecorder recorder = shared_->recorder.load()) recorder(code, call, path);
}

// A transfer the device did not take: a stall (EPIPE), or the device left
// the bus during it (ENODEV), as the kernel tells them.
void SimBus::RecordFailedTransfer(const Interface& interface, const char* call) {
    bool present = false;
    {
        std::lock_guard lock(mutex_);
        present = interface.present;
    }
    RecordError(present ? EPIPE : ENODEV, call, interface.path);
}

// A transfer on a device that left the bus fails as the kernel's does.
bool SimBus::Usable(const Interface& interface, const char* call) {
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        // A departed device reports ENODEV even when the shape also names a reportError.
        error = !interface.present ? ENODEV : interface.shape.reportError;
    }
    if (error != 0) RecordError(error, call, interface.path);
    return error == 0;
}

bool SimBus::TransferOut(const std::shared_ptr<Interface>& interface, const uint8_t* report, size_t length) {
    ChargeLatency();
    if (!Usable(*interface, "HIDIOCSOUTPUT")) return false;
    // Logged before the device acts, so that what it sends in answer (an
    // interrupt report, say) comes after the request in the log.
    size_t index = log_.Add({clock_.NowUs(), interface->path, ReportDirection::SetOutput,
                             std::vector<uint8_t>(report, report + length), true});
    // The model runs with mutex_ released, so it can call bus methods that take the lock, such as
    // SendInterruptReport.
    bool ok = interface->model->SetOutputReport(report, length);
    if (!ok) {
        log_.SetOk(index, false);
        RecordFailedTransfer(*interface, "HIDIOCSOUTPUT");
    }
    return ok;
}

bool SimBus::TransferIn(const std::shared_ptr<Interface>& interface, uint8_t* report, size_t length) {
    ChargeLatency();
    if (!Usable(*interface, "HIDIOCGINPUT")) return false;
    std::vector<uint8_t> bytes(report, report + length);
    // Byte 0, the report number, is kept; with a length of 9, bytes 1 to 8 are zeroed before the
    // model fills them. The caller's buffer is overwritten only on success, and the call is logged
    // either way.
    std::fill(bytes.begin() + (length > 0 ? 1 : 0), bytes.end(), 0);
    bool ok = interface->model->GetInputReport(bytes.data(), bytes.size());
    log_.Add({clock_.NowUs(), interface->path, ReportDirection::GetInput, bytes, ok});
    if (!ok) RecordFailedTransfer(*interface, "HIDIOCGINPUT");
    if (ok) std::copy(bytes.begin(), bytes.end(), report);
    return ok;
}

NodeId SimBus::Parent(NodeId node) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(node);
    return found == nullptr ? 0 : found->parent;
}

NodeId SimBus::FirstChild(NodeId node) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(node);
    return found == nullptr || found->children.empty() ? 0 : found->children.front();
}

NodeId SimBus::NextSibling(NodeId node) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(node);
    // A root hub has no parent and so no siblings; the last child also gives 0.
    if (found == nullptr || found->parent == 0) return 0;
    const auto& siblings = nodes_.at(found->parent).children;
    auto it = std::find(siblings.begin(), siblings.end(), node);
    return it == siblings.end() || it + 1 == siblings.end() ? 0 : *(it + 1);
}

std::wstring SimBus::InstanceId(NodeId node) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(node);
    return found == nullptr ? std::wstring() : found->name;
}

// Hubs and devices only: root hubs are not listed.
std::vector<NodeId> SimBus::UsbDevices() {
    std::lock_guard lock(mutex_);
    std::vector<NodeId> devices;
    for (const auto& [id, node] : nodes_) {
        if (node.kind == NodeKind::Hub || node.kind == NodeKind::Device) devices.push_back(id);
    }
    return devices;
}

bool SimBus::IsComposite(NodeId usbDevice) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(usbDevice);
    // A device with a single interface does not count as composite.
    return found != nullptr && found->kind == NodeKind::Device && found->shape.interfaceCount > 1;
}

bool SimBus::IsHidNode(NodeId node) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(node);
    return found != nullptr && found->kind == NodeKind::Hid;
}

std::vector<NodeId> SimBus::HidNodes() {
    std::lock_guard lock(mutex_);
    std::vector<NodeId> hids;
    for (const auto& [id, node] : nodes_) {
        if (node.kind == NodeKind::Hid) hids.push_back(id);
    }
    return hids;
}

std::vector<std::wstring> SimBus::HidInterfaces(NodeId hidNode) {
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> paths;
    const Node* found = Find(hidNode);
    if (found == nullptr) return paths;
    for (const auto& interface : found->paths) paths.push_back(interface->path);
    return paths;
}

// The vendor goes in the high 16 bits and the product in the low 16: 0x1234 and 0x5678 give
// 0x12345678. The values come from the owning device, so its extra HID nodes share them.
uint32_t SimBus::HidIdentity(NodeId hidNode) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(hidNode);
    if (found == nullptr || found->kind != NodeKind::Hid) return 0;
    const SimUsbDeviceSpec& shape = nodes_.at(found->device).shape;
    return (uint32_t{shape.vendorId} << 16) | shape.productId;
}

std::optional<platform::HidReportLayout> SimBus::ReportLayout(NodeId hidNode) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(hidNode);
    if (found == nullptr || found->kind != NodeKind::Hid) return std::nullopt;
    const SimHidReports& reports = found->reports;
    platform::HidReportLayout layout{reports.inputReportLength, reports.outputReportLength, reports.numbered, {}};
    // The usage page is listed only when the node has an input or an output report; with both
    // lengths 0 the list stays empty.
    if (layout.inputLength != 0 || layout.outputLength != 0) layout.reportPages.push_back(reports.usagePage);
    return layout;
}

int SimBus::HubPort(NodeId usbDevice) {
    std::lock_guard lock(mutex_);
    const Node* found = Find(usbDevice);
    // Gives -1 for an unknown node, a root hub, an interface or HID node, or a shape that marks
    // its port unknown.
    if (found == nullptr || (found->kind != NodeKind::Device && found->kind != NodeKind::Hub)) return -1;
    if (found->shape.portUnknown) return -1;
    return found->port;
}

// Unplugged nodes are erased, so every path of every node still in the tree is listed and no
// others.
std::vector<std::wstring> SimBus::PresentHidInterfaces() {
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> paths;
    for (const auto& [id, node] : nodes_) {
        for (const auto& interface : node.paths) paths.push_back(interface->path);
    }
    return paths;
}

}  // namespace zel::sim
