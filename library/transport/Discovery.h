// Walks over the device tree that find the library's devices, and the
// hub-port lookup that lets a device be found again after it re-enumerates.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

class CHidDevice;

namespace zel::transport {

// Returned by GetHubPortNumber when the port cannot be determined.
constexpr int kPortNotFound = -1;

// Normal-mode walk: every composite USB device with a HID node below it that
// can be a command interface of ours.
// With a path, only that interface is taken and at most one device appended.
void EnumCompositeHidDevices(const wchar_t* path);

// DFU walk: every present HID node with the DFU identity whose reports can
// carry commands. With a path, only that interface is taken and at most one
// device appended.
void EnumDfuHidDevices(const wchar_t* path);

// 1-based port of a USB device node on its parent hub, or kPortNotFound.
int GetHubPortNumber(zel::platform::NodeId usbDevice);

// The USB device node that a HID node belongs to, or 0.
zel::platform::NodeId UsbDeviceOfHidNode(zel::platform::NodeId hidNode);

// First HID interface path of the first HID node below a USB device node
// that can be a command interface of ours (IsCommandInterface); empty when
// there is none.
std::wstring GetHidInterfaceOfUsbDevice(zel::platform::NodeId usbDevice);

// Fills an empty array with one unopened CHidDevice per present HID
// interface. False (array untouched) when the array is not empty; otherwise
// whether it holds anything afterwards.
bool EnumHidInterfaces(std::vector<CHidDevice*>& devices);

// The HID interface of the device on `port` of the hub `hubNode`: a new,
// unopened CHidDevice with reference count 1, or null. A device there
// without a command interface of ours is not found.
CHidDevice* FindHidDeviceOnHubPort(zel::platform::NodeId hubNode, int port);

// Paths compare without regard to letter case.
bool SamePath(const std::wstring& a, const std::wstring& b);

// The kernel's name of a hub port: port 2 of root hub "usb1" is "1-2", port
// 3 of the hub "1-2" is "1-2.3". Empty when the hub or the port is unknown.
std::wstring PortPath(zel::platform::NodeId hubNode, int port);

// Both walks, limited to the device on one hub port: the normal-mode walk
// first, the DFU walk (with includeDfuMode) when it found nothing. At most
// one device is appended; no other device is opened.
void EnumDeviceOnPort(bool includeDfuMode, const std::wstring& portPath);

}  // namespace zel::transport
