// Which device a command works on: the one --device names (port path,
// hidraw node or serial number), or the only one that qualifies. With
// several and none named, the tool refuses and lists them: it never guesses.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::cli {

struct Selection {
    Selection(CZelUsbDevice* selected = nullptr, int exitCode = 0, std::optional<zel::BusyDevice> held = {})
        : device(selected), code(exitCode), busy(std::move(held)) {}

    CZelUsbDevice* device = nullptr;
    int code = 0;  // exit code when no device was selected
    // With code kBusy: the device, which another process is using.
    std::optional<zel::BusyDevice> busy;
};

// Whether a --device value is a port path, "1-2" or "1-2.3.4".
bool IsPortPath(const std::string& name);

// "1-1.4 (/dev/hidraw3), busy: process 1234 is using it".
std::string BusyText(const zel::BusyDevice& busy);

// Whether `name` names the device: its port path, its hidraw node (with or
// without "/dev/") or its serial number.
bool NamesDevice(CZelUsbDevice& device, const std::string& name);

// The devices of the list that can be updated over HID.
std::vector<CZelUsbDevice*> UpdatableDevices(const CZelUsbDeviceList* list);

// updatableOnly: download and upload need a device that supports the
// firmware update; info takes any device. Explains a refusal on err. The
// busy devices (which the enumeration did not open) count as candidates; a
// busy one selected gives code kBusy without a message. offerAll: the
// refusal of several devices mentions download --all (for download only).
Selection SelectDevice(const CZelUsbDeviceList* list, const std::string& name, bool updatableOnly,
                       std::ostream& err, const std::vector<zel::BusyDevice>& busy = {}, bool offerAll = false);

}  // namespace zel::cli
