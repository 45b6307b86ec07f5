// Explanations for people: why no device was found, why an open or a
// transfer failed, and what to do next. Both programs print them on
// standard error; ZelFwTool's standard output stays as it is.
#pragma once

#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::tool {

// The udev rule that gives the user at the seat access to the devices.
inline constexpr char kUdevRulePath[] = "/usr/lib/udev/rules.d/70-zel-hid.rules";

// What to do after a download was stopped part-way: the image flag is not
// committed, so the device keeps starting its boot loader until a download
// finishes.
inline constexpr char kHowToFinishAfterStop[] =
    "to finish the update, run the same download again, or zel-fwtool resume";

// What a failed operating-system call means and what to do about it; empty
// when the error says nothing a person can act on. "No access" names
// zel-fwtool doctor.
std::string ExplainPlatformError(const zel::PlatformError& error);

// Why no device that supports a firmware update over HID was found, from
// what the library listed (devices of ours, none of them updatable), the HID
// interfaces present and the last platform error. One line each; the last
// one names zel-fwtool doctor.
std::vector<std::string> ExplainNoDevice(const CZelUsbDeviceList* list);

// A device's identity in one line: "1-1.3 (/dev/hidraw4, 1209:0002)".
std::string DeviceName(const CZelUsbDevice& device);

// Text from a device (a product string, a serial number) made safe to
// print: control characters, C0 and C1 alike, become \xNN escapes, so
// that a device cannot move the cursor, clear the screen or break a line.
// Text that holds none comes back as it is, so escaping twice changes
// nothing more.
std::string Printable(const std::string& utf8);
std::string Printable(const std::wstring& text);

// Hex with a fixed width: Hex(0x1209, 4) is "1209".
std::string Hex(uint32_t value, int width);

}  // namespace zel::tool
