// The small operating-system interface that the portable library code calls.
// Each backend (linux/, sim/) implements it; nothing above platform/ touches
// the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::platform {

// A node of the device tree; 0 means "no node". Node numbers are stable while
// the node exists and are never reused for another node during a process.
using NodeId = uint32_t;

// What a HID node's report descriptor says about its reports: enough to tell,
// before the node is opened, whether it can be a command interface of ours.
struct HidReportLayout {
    // The longest report of each kind, report ID byte counted; 0 for none.
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    // Whether the reports carry a report ID on the wire.
    bool numbered = false;
    // The usage page of each top-level collection that holds input or output
    // reports, in descriptor order; 0 for such reports outside a collection.
    std::vector<uint16_t> reportPages;

    bool operator==(const HidReportLayout&) const = default;
};

class ZEL_API DeviceTree {
public:
    virtual ~DeviceTree() = default;

    virtual NodeId Parent(NodeId node) = 0;
    virtual NodeId FirstChild(NodeId node) = 0;
    virtual NodeId NextSibling(NodeId node) = 0;
    // Stable text that names the node, for diagnostics.
    virtual std::wstring InstanceId(NodeId node) = 0;

    // Present whole USB devices (not interfaces, not root hubs), in
    // enumeration order. Hubs are included: they are USB devices too.
    virtual std::vector<NodeId> UsbDevices() = 0;
    // Whether a USB device node is a composite device (more than one interface).
    virtual bool IsComposite(NodeId usbDevice) = 0;
    // Whether a node is a HID device node (a HID function with interfaces).
    virtual bool IsHidNode(NodeId node) = 0;
    // Present HID device nodes, in enumeration order.
    virtual std::vector<NodeId> HidNodes() = 0;
    // Interface paths of a HID node, in order; empty when it has none.
    virtual std::vector<std::wstring> HidInterfaces(NodeId hidNode) = 0;
    // Vendor ID in the high 16 bits and product ID in the low 16 bits of a
    // HID node, or 0 when it cannot be told.
    virtual uint32_t HidIdentity(NodeId hidNode) = 0;
    // The report layout of a HID node, read without opening any of its
    // interfaces; nullopt when it cannot be read or makes no sense.
    virtual std::optional<HidReportLayout> ReportLayout(NodeId hidNode) = 0;
    // 1-based port of a USB device on its parent hub, or -1.
    virtual int HubPort(NodeId usbDevice) = 0;
    // Every present HID interface path, in enumeration order.
    virtual std::vector<std::wstring> PresentHidInterfaces() = 0;
};

struct HidAttributes {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
};

enum class ReadStatus { Ok, TimedOut, Cancelled, Failed };

// An open HID interface. Report buffers carry the report ID in byte 0 and
// have the full report length, report ID byte included.
class ZEL_API HidHandle {
public:
    virtual ~HidHandle() = default;

    virtual bool GetAttributes(HidAttributes& attributes) = 0;
    virtual bool GetProductString(std::wstring& text) = 0;
    virtual bool GetSerialNumberString(std::wstring& text) = 0;
    // String descriptor `index` read as text; index 0 is the language list.
    virtual bool GetIndexedString(int index, std::wstring& text) = 0;
    // Lengths with the report ID byte counted, 0 for none.
    virtual bool GetReportLengths(uint32_t& inputLength, uint32_t& outputLength) = 0;
    // Whether the interface's reports carry a report ID; true when that
    // cannot be told, so that a caller never takes an unknown layout for an
    // unnumbered one.
    virtual bool ReportsNumbered() = 0;

    virtual bool SetOutputReport(const uint8_t* report, size_t length) = 0;
    virtual bool GetInputReport(uint8_t* report, size_t length) = 0;

    // Waits for the next interrupt input report, at most timeoutMs (on the
    // platform's clock). CancelRead, from another thread, ends a waiting or
    // later read with Cancelled until ResetCancel is called.
    virtual ReadStatus ReadInputReport(uint8_t* report, size_t length, int timeoutMs) = 0;
    virtual void CancelRead() = 0;
    virtual void ResetCancel() = 0;
};

class ZEL_API Clock {
public:
    virtual ~Clock() = default;
    virtual void SleepMs(uint32_t milliseconds) = 0;
    // Milliseconds since an arbitrary start.
    virtual uint64_t NowMs() = 0;
};

// Tells a waiting caller that the device tree may have changed: a device
// came or went. It says nothing about what changed; the caller looks at the
// tree itself. A change that comes after the watch was made and before a
// wait is kept for that wait, so a caller that makes the watch, looks at the
// tree and then waits misses nothing.
class ZEL_API TreeWatch {
public:
    virtual ~TreeWatch() = default;
    // Waits until the tree may have changed since the watch was made or the
    // last wait returned, or until timeoutMs have passed on the platform's
    // clock. True when a change ended the wait.
    virtual bool WaitMs(uint32_t timeoutMs) = 0;
};

// Holds the port of a device for this process while it lives: no other
// process of ours opens the device on that port meanwhile.
class ZEL_API PortLock {
public:
    virtual ~PortLock() = default;
};

struct PortLockResult {
    // Null when another process holds the port.
    std::shared_ptr<PortLock> lock;
    // That process's ID; 0 when it cannot be told.
    int holder = 0;
};

class ZEL_API Platform {
public:
    virtual ~Platform() = default;
    virtual DeviceTree& Tree() = 0;
    virtual Clock& GetClock() = 0;
    // Opens a HID interface by its path; null when it cannot be opened.
    virtual std::unique_ptr<HidHandle> OpenHid(const std::wstring& path) = 0;
    // Starts watching the device tree for changes; null when this platform
    // cannot tell (the caller then looks at intervals of its own).
    virtual std::unique_ptr<TreeWatch> WatchTree() { return nullptr; }
    // Takes the lock of the device on a port ("1-2.3") for this process;
    // every holder in the process shares it. This default never refuses:
    // the lock of a test world that lives inside one process.
    virtual PortLockResult LockPort(const std::wstring&) { return {std::make_shared<PortLock>(), 0}; }
    // The folder where this platform keeps the lock files of ports; empty
    // when it keeps its locks in memory.
    virtual std::wstring LockFolder() { return {}; }
};

// The platform the library uses. The Linux backend unless a program (or a
// test) installs another one; the caller keeps ownership and keeps it alive
// while the library uses it. Passing null restores the Linux backend.
ZEL_API Platform& Current();
ZEL_API void SetCurrent(Platform* platform);

// Directory of the running program, ending with '/', or empty.
ZEL_API std::wstring ProgramDirectory();

// Backends record every failed operating-system call here, so that a
// caller can tell why an open or a transfer failed (zel::GetLastPlatformError).
ZEL_API void RecordPlatformError(int code, const char* call, const std::wstring& path);
// How many errors this thread has recorded: a caller that reads it before a
// call can tell whether the call recorded one.
ZEL_API uint64_t PlatformErrorCount();

// Text conversion at the operating-system boundary. ToUtf8 turns the code
// points U+DC80..U+DCFF into the single bytes 0x80..0xFF.
ZEL_API std::string ToUtf8(const std::wstring& text);
// Names from sysfs or a device: bytes that are not UTF-8 become U+FFFD.
ZEL_API std::wstring FromUtf8(const std::string& text);
// File names and command-line arguments, which are bytes on Linux: bytes
// that are not UTF-8 become U+DC80..U+DCFF, so that ToUtf8 gives back the
// very bytes, and only the byte 00 ever becomes U+0000.
ZEL_API std::wstring FromUtf8Lossless(const std::string& bytes);

}  // namespace zel::platform
