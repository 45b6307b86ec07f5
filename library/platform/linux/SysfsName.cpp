/*
 * Classifies sysfs directory names with small scanners. The Take helpers advance a position
 * through the name and report whether they matched, and each Is predicate also requires the whole
 * name to be consumed. KindOfName tries root hub, USB device, interface and HID node in turn.
 * PortOfName reuses the USB device scanner, and NaturalLess orders names, comparing runs of digits
 * by value.
 */
#include "platform/linux/SysfsName.h"

#include <cctype>
#include <cstddef>

namespace zel::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Consumes a run of at least one character that `accept` takes.
template <typename Accept>
bool TakeRun(std::string_view text, size_t& at, Accept accept) {
    size_t start = at;
    while (at < text.size() && accept(text[at])) ++at;
    // When nothing matched, at is left where it was and the result is false.
    return at > start;
}

bool TakeChar(std::string_view text, size_t& at, char wanted) {
    if (at >= text.size() || text[at] != wanted) return false;
    ++at;
    return true;
}

// <bus>-<port>[.<port>...]
bool TakeUsbDevice(std::string_view text, size_t& at) {
    // For "1-1.3" this takes "1", then "-", then "1", and the loop takes ".3"; "1-" and "1-1."
    // both fail.
    if (!TakeRun(text, at, IsDigit) || !TakeChar(text, at, '-') || !TakeRun(text, at, IsDigit)) {
        return false;
    }
    while (at < text.size() && text[at] == '.') {
        ++at;
        if (!TakeRun(text, at, IsDigit)) return false;
    }
    return true;
}

bool IsRootHub(std::string_view name) {
    if (!name.starts_with("usb")) return false;
    size_t at = 3;
    // "usb1" and "usb12" match; "usb" and "usb1a" do not.
    return TakeRun(name, at, IsDigit) && at == name.size();
}

bool IsUsbDevice(std::string_view name) {
    size_t at = 0;
    return TakeUsbDevice(name, at) && at == name.size();
}

// <usb device>:<configuration>.<interface>; the root hub's own interface
// is 1-0:1.0.
bool IsInterface(std::string_view name) {
    size_t at = 0;
    return TakeUsbDevice(name, at) && TakeChar(name, at, ':') && TakeRun(name, at, IsDigit) &&
           TakeChar(name, at, '.') && TakeRun(name, at, IsDigit) && at == name.size();
}

bool TakeHexField(std::string_view text, size_t& at, size_t width) {
    size_t start = at;
    if (!TakeRun(text, at, IsHexDigit)) return false;
    // The width is a minimum: "00003" passes where four digits are needed, while "003" fails.
    return at - start >= width;
}

// <bus>:<vendor>:<product>.<instance>, each at least four hex digits.
bool IsHidNode(std::string_view name) {
    size_t at = 0;
    return TakeHexField(name, at, 4) && TakeChar(name, at, ':') && TakeHexField(name, at, 4) &&
           TakeChar(name, at, ':') && TakeHexField(name, at, 4) && TakeChar(name, at, '.') &&
           TakeHexField(name, at, 4) && at == name.size();
}

}  // namespace

SysfsKind KindOfName(std::string_view name) {
    if (IsRootHub(name)) return SysfsKind::RootHub;
    if (IsUsbDevice(name)) return SysfsKind::UsbDevice;
    if (IsInterface(name)) return SysfsKind::Interface;
    if (IsHidNode(name)) return SysfsKind::HidNode;
    return SysfsKind::None;
}

int PortOfName(std::string_view name) {
    if (!IsUsbDevice(name)) return -1;
    // The port is the run of digits after the last '-' or '.': for "1-1.3" the scan starts at the
    // "3".
    size_t start = name.find_last_of("-.") + 1;
    int port = 0;
    for (size_t i = start; i < name.size(); ++i) {
        port = port * 10 + (name[i] - '0');
        // Checking inside the loop also stops a long run of digits from overflowing int.
        if (port > 255) return -1;  // a hub has at most 255 ports
    }
    // Port 0, as in the root hub's "1-0", is not a hub port and gives -1.
    return port >= 1 ? port : -1;
}

bool NaturalLess(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            TakeRun(a, endA, IsDigit);
            TakeRun(b, endB, IsDigit);
            std::string_view numberA = a.substr(i, endA - i);
            std::string_view numberB = b.substr(j, endB - j);
            while (numberA.size() > 1 && numberA.front() == '0') numberA.remove_prefix(1);
            while (numberB.size() > 1 && numberB.front() == '0') numberB.remove_prefix(1);
            // Without leading zeros, the longer run is the larger number: "2" against "10" is one
            // digit against two, so "2" is less.
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one name runs out, the one with fewer characters left is less, so "1-1" comes before
    // "1-1.2"; equal names give false.
    return a.size() - i < b.size() - j;
}

}  // namespace zel::platform
