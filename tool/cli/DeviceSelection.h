// Which device a command works on: the one --device names (port path,
// hidraw node or serial number), or the only one that qualifies. With
// several and none named, the tool refuses and lists them: it never guesses.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::cli {

struct Selection {
    CZelUsbDevice* device = nullptr;
    int code = 0;  // exit code when no device was selected
};

// Whether `name` names the device: its port path, its hidraw node (with or
// without "/dev/") or its serial number.
bool NamesDevice(CZelUsbDevice& device, const std::string& name);

// The devices of the list that can be updated over HID.
std::vector<CZelUsbDevice*> UpdatableDevices(const CZelUsbDeviceList* list);

// updatableOnly: download and upload need a device that supports the
// firmware update; info takes any device. Explains a refusal on err.
Selection SelectDevice(const CZelUsbDeviceList* list, const std::string& name, bool updatableOnly,
                       std::ostream& err);

}  // namespace zel::cli
