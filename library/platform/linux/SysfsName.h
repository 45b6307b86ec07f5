// What a sysfs directory name says about the device node it holds.
#pragma once

#include <string_view>

namespace zel::platform {

// Only these directories are nodes of our device tree; anything else below
// /sys/devices (ports, power, endpoints, hidraw) is not.
enum class SysfsKind {
    None,
    RootHub,    // usb1
    UsbDevice,  // 1-1, 1-1.3
    Interface,  // 1-1.3:1.0
    HidNode,    // 0003:040D:37FF.0004
};

SysfsKind KindOfName(std::string_view name);

// 1-based hub port of a USB device name: its last number (1-1.3 -> 3,
// 2-4 -> 4); -1 when the name is not a USB device's.
int PortOfName(std::string_view name);

// Order in which names are listed: numbers compare by value, so 1-1.2 comes
// before 1-1.10.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace zel::platform
