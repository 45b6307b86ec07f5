/*
 * Turns platform errors and an empty device search into sentences for the user.
 * ExplainPlatformError matches the failed call and errno against a few known cases and returns an
 * empty string otherwise. Those cases are a denied open, a kernel without the hidraw report
 * ioctls, and a device that stopped answering or refused a transfer. ExplainNoDevice builds lines
 * from the last platform error, the listed devices that cannot be updated and the HID interfaces
 * present. It then adds the doctor hint unless a line already holds it. Hex and DeviceName give
 * the identifiers these lines use.
 */
#include "core/Explain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Platform.h"

namespace zel::tool {

namespace {

// Every "no device" and "no access" explanation ends with it.
constexpr char kDoctorHint[] =
    "'zel-fwtool doctor' checks the configuration, the udev rule, access to the devices, the kernel and "
    "what lies between the device and this program, and says what to fix";

// These two ioctl names are the report transfers whose failures get explanations of their own.
bool IsReportTransfer(const std::string& call) { return call == "HIDIOCSOUTPUT" || call == "HIDIOCGINPUT"; }

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }

std::string InterfaceName(const zel::HidInterfaceInfo& info) {
    return Utf8(info.path) + " (" + Hex(info.vendorId, 4) + ":" + Hex(info.productId, 4) + ")";
}

}  // namespace

std::string Printable(const std::string& utf8) {
    constexpr unsigned char kDelete = 0x7F;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    constexpr unsigned char kC1Lead = 0xC2;
    constexpr unsigned char kC1First = 0x80;
    constexpr unsigned char kC1Last = 0x9F;
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // A C1 control is the lead 0xC2 followed by 0x80 to 0x9F. Only the second byte is written
        // as the escape, and the lead is consumed with it: U+0085 (C2 85) becomes \x85.
        const bool c1 = byte == kC1Lead && i + 1 < utf8.size() &&
                        static_cast<unsigned char>(utf8[i + 1]) >= kC1First &&
                        static_cast<unsigned char>(utf8[i + 1]) <= kC1Last;
        if (c1) {
            out += "\\x" + Hex(static_cast<unsigned char>(utf8[++i]), 2);
        } else if (byte < 0x20 || byte == kDelete) {
            out += "\\x" + Hex(byte, 2);
        } else {
            // All other bytes, multi-byte UTF-8 sequences included, are copied unchanged.
            out += utf8[i];
        }
    }
    return out;
}

std::string Printable(const std::wstring& text) { return Printable(Utf8(text)); }

std::string Hex(uint32_t value, int width) {
    char text[16];
    // %0*x takes the width as an argument: Hex(0xab, 4) is "00ab", and a wider value is not cut.
    std::snprintf(text, sizeof(text), "%0*x", width, value);
    return text;
}

std::string DeviceName(const CZelUsbDevice& device) {
    std::string name = Utf8(device.GetPortPath());
    std::string path = Utf8(device.GetDevicePath());
    // The device path and its comma are left out when the path is empty, e.g. "1-1.3 (1209:0002)".
    return name + " (" + (path.empty() ? "" : path + ", ") + Hex(device.GetVendorID(), 4) + ":" +
           Hex(device.GetProductID(), 4) + ")";
}

std::string ExplainPlatformError(const zel::PlatformError& error) {
    // A code of 0 means there is no failure to explain.
    if (error.code == 0) return {};
    const std::string path = Utf8(error.path);
    const std::string what = error.call + " on " + path + ": " + std::strerror(error.code);
    // Only a denied open points the user at the udev rule and the doctor hint.
    if (error.call == "open" && (error.code == EACCES || error.code == EPERM)) {
        return "cannot open " + path + ": permission denied. Give your user access to the device with the udev rule (" +
               std::string(kUdevRulePath) +
               "; zel-fwtool udev-rules makes it from the configuration), then run "
               "'sudo udevadm trigger --subsystem-match=hidraw' and plug the device in again; " +
               kDoctorHint;
    }
    // ENOTTY or EINVAL from a report ioctl is taken as a kernel that lacks it.
    if (IsReportTransfer(error.call) && (error.code == ENOTTY || error.code == EINVAL)) {
        return "the kernel does not know " + error.call + " (" + what +
               "): HID report transfers through hidraw need Linux 5.11 or later";
    }
    if (IsReportTransfer(error.call) &&
        (error.code == ENODEV || error.code == ETIMEDOUT || error.code == EIO || error.code == ESHUTDOWN)) {
        return "the device stopped answering (" + what + "); check the cable and the hub, then try again";
    }
    if (IsReportTransfer(error.call) && error.code == EPIPE) return "the device refused a transfer (" + what + ")";
    // Any other call or code gives an empty text, so callers print nothing extra.
    return {};
}

namespace {

std::vector<std::string> ExplainNoDeviceSeen(const CZelUsbDeviceList* list) {
    std::vector<std::string> lines;
    // Only what keeps every device away counts here: no access, or a kernel
    // without the report ioctls. A device that merely refused one command
    // during identification is explained by what follows.
    const zel::PlatformError error = zel::GetLastPlatformError();
    // Only an open failure or ENOTTY/EINVAL counts as blocking; other errors are left out of this
    // explanation.
    const bool blocking = error.call == "open" || error.code == ENOTTY || error.code == EINVAL;
    const std::string platformHint = blocking ? ExplainPlatformError(error) : std::string();
    if (!platformHint.empty()) lines.push_back(platformHint);
    // A null list counts as no devices.
    const int listed = list != nullptr ? list->GetCount() : 0;
    for (int i = 0; i < listed; ++i) {
        CZelUsbDevice* device = list->GetAt(i);
        lines.push_back(DeviceName(*device) + " does not support a firmware update over HID (support word 0x" +
                        Hex(device->GetDfuSupportWord(), 4) + ")");
    }
    // Devices of ours were found but none is updatable, so the interface listing is skipped.
    if (listed > 0) return lines;
    std::vector<std::string> others;
    std::vector<std::string> ours;
    // couldBeOurs splits the interfaces into candidates and those of other devices.
    for (const zel::HidInterfaceInfo& info : zel::ListHidInterfaces())
        (info.couldBeOurs ? ours : others).push_back(InterfaceName(info));
    if (ours.empty() && others.empty()) {
        lines.push_back("no HID device is attached (no hidraw interface at all)");
        return lines;
    }
    if (!others.empty()) {
        std::string seen = std::to_string(others.size()) + " HID interface(s) of other devices, left alone:";
        for (const std::string& name : others) seen += " " + name;
        lines.push_back(seen);
    }
    // Silent candidates are listed only when no blocking error already explains them.
    if (!ours.empty() && platformHint.empty()) {
        std::string seen = "interface(s) that could be ours but did not answer as one:";
        for (const std::string& name : ours) seen += " " + name;
        lines.push_back(seen);
    }
    if (ours.empty()) lines.push_back("none of them is a device of ours; is it plugged in and powered?");
    return lines;
}

}  // namespace

std::vector<std::string> ExplainNoDevice(const CZelUsbDeviceList* list) {
    std::vector<std::string> lines = ExplainNoDeviceSeen(list);
    // The hint is appended only when no line holds it; an access-denied line already does, so the
    // hint appears once.
    const bool told = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.find(kDoctorHint) != std::string::npos; });
    if (!told) lines.push_back(kDoctorHint);
    return lines;
}

}  // namespace zel::tool
