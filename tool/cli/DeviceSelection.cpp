/*
 * Resolves the device a command should act on from a device list and an optional name, and writes
 * to err why no single device was chosen. SelectDevice matches a name against each device's port
 * path, hidraw node (with or without the /dev/ prefix) or serial number. It falls back to devices
 * held by other processes only when no listed device matches. Without a name it picks the lone
 * candidate, and only when no device is busy. The returned Selection carries the device or null,
 * an exit code, and for a busy device the BusyDevice that blocked it.
 */
#include "cli/DeviceSelection.h"

#include "cli/CliOptions.h"
#include "core/Explain.h"
#include "core/PlantedFault.h"
#include "platform/Platform.h"

namespace zel::cli {

namespace {

// Prepended to a bare node name so that "hidraw0" also matches a path of "/dev/hidraw0".
constexpr char kDevPrefix[] = "/dev/";

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }

std::vector<CZelUsbDevice*> AllDevices(const CZelUsbDeviceList* list) {
    std::vector<CZelUsbDevice*> devices;
    // A null list yields an empty vector, so callers need no null check of their own.
    for (int i = 0; list != nullptr && i < list->GetCount(); ++i) devices.push_back(list->GetAt(i));
    return devices;
}

void ListOn(std::ostream& err, const std::vector<CZelUsbDevice*>& devices) {
    for (CZelUsbDevice* device : devices) {
        std::string serial = tool::Printable(device->GetSerialNumber());
        err << "  " << tool::DeviceName(*device) << (serial.empty() ? "" : ", serial " + serial) << "\n";
    }
}

// A busy device is named by its port path or its hidraw node: its serial
// number is not known, it was not opened.
bool NamesBusy(const zel::BusyDevice& busy, const std::string& name) {
    // Busy devices have no serial number, so only the port path and node forms can match.
    const std::string path = Utf8(busy.path);
    return name == Utf8(busy.portPath) || name == path || kDevPrefix + name == path;
}

// Another process holds the device.
int BusyCode() { return tool::Planted(tool::Plant::BusyIsNoDevice) ? kNoDevice : kBusy; }

}  // namespace

// Accepts digit runs joined by one dash, then by dots after the dash. For example, "1-2.3" passes,
// while "1.2-3" fails because a dot before the dash is rejected. "1-" and "-2" fail the dash
// checks, and "1-2..3" fails because a separator needs a digit before it.
bool IsPortPath(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
    bool digitBefore = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digitBefore) return false;
            digitBefore = false;
        } else {
            return false;
        }
    }
    // A trailing separator leaves digitBefore false, so "1-2." is rejected.
    return digitBefore;
}

std::string BusyText(const zel::BusyDevice& busy) {
    return Utf8(busy.portPath) + " (" + Utf8(busy.path) + "), busy: " +
           (busy.holder > 0 ? "process " + std::to_string(busy.holder) : "another process") + " is using it";
}

bool NamesDevice(CZelUsbDevice& device, const std::string& name) {
    // An empty name matches no device.
    if (name.empty()) return false;
    const std::string path = Utf8(device.GetDevicePath());
    return name == Utf8(device.GetPortPath()) || name == path || kDevPrefix + name == path ||
           name == Utf8(device.GetSerialNumber());
}

std::vector<CZelUsbDevice*> UpdatableDevices(const CZelUsbDeviceList* list) {
    std::vector<CZelUsbDevice*> devices;
    for (CZelUsbDevice* device : AllDevices(list))
        if (device->IsHidDfuSupported()) devices.push_back(device);
    return devices;
}

Selection SelectDevice(const CZelUsbDeviceList* list, const std::string& name, bool updatableOnly,
                       std::ostream& err, const std::vector<zel::BusyDevice>& busy, bool offerAll) {
    const std::vector<CZelUsbDevice*> all = AllDevices(list);
    if (!name.empty()) {
        std::vector<CZelUsbDevice*> named;
        for (CZelUsbDevice* device : all)
            if (NamesDevice(*device, name)) named.push_back(device);
        // Two units may carry one serial number, and a serial number may look
        // like another device's port path: never a guess.
        constexpr bool kTakeFirst = tool::Planted(tool::Plant::AmbiguousSerialTakesFirst);
        // Several matches are all listed and none is chosen. The user must then pick one by port
        // path.
        if (named.size() > 1 && !kTakeFirst) {
            err << "zel-fwtool: " << named.size() << " devices match '" << tool::Printable(name)
                << "'; name one by its port path:\n";
            ListOn(err, named);
            return {nullptr, kSeveralDevices};
        }
        if (named.size() == 1 || (kTakeFirst && !named.empty())) {
            CZelUsbDevice* device = named.front();
            if (updatableOnly && !device->IsHidDfuSupported()) {
                err << "zel-fwtool: " << tool::DeviceName(*device)
                    << " does not support a firmware update over HID (support word 0x"
                    << tool::Hex(device->GetDfuSupportWord(), 4) << ")\n";
                return {nullptr, kNoDevice};
            }
            return {device, kOk};
        }
        // Busy devices are consulted only after no openable device matched the name.
        for (const zel::BusyDevice& held : busy)
            if (NamesBusy(held, name)) return {nullptr, BusyCode(), held};
        err << "zel-fwtool: no device matches '" << tool::Printable(name)
            << "' (a port path, hidraw node or serial number)\n";
        // With no devices at all, the explanation lines replace an empty list.
        if (all.empty()) {
            for (const std::string& line : tool::ExplainNoDevice(list)) err << "zel-fwtool: " << line << "\n";
        } else {
            err << "devices found:\n";
            ListOn(err, all);
        }
        return {nullptr, kNoDevice};
    }
    const std::vector<CZelUsbDevice*> candidates = updatableOnly ? UpdatableDevices(list) : all;
    // A lone candidate is taken only when nothing is busy, since a busy device could be the one
    // meant.
    if (candidates.size() == 1 && busy.empty()) return {candidates.front(), kOk};
    // No candidates and exactly one busy device reports that device as busy rather than as
    // missing.
    if (candidates.empty() && busy.size() == 1) return {nullptr, BusyCode(), busy.front()};
    if (candidates.empty() && busy.empty()) {
        err << "zel-fwtool: no device " << (updatableOnly ? "that supports a firmware update over HID " : "")
            << "was found\n";
        for (const std::string& line : tool::ExplainNoDevice(list)) err << "zel-fwtool: " << line << "\n";
        return {nullptr, kNoDevice};
    }
    // The count covers candidates plus busy devices, and both kinds are listed below.
    err << "zel-fwtool: " << candidates.size() + busy.size()
        << " devices qualify; name one with --device" << (offerAll ? " (or use download --all)" : "") << ":\n";
    ListOn(err, candidates);
    for (const zel::BusyDevice& held : busy) err << "  " << BusyText(held) << "\n";
    return {nullptr, kSeveralDevices};
}

}  // namespace zel::cli
