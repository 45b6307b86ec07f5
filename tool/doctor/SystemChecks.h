// The checks of the system around the devices: udev, the kernel's change
// messages, the kernel's version, and a virtual machine or container in
// between.
#pragma once

#include <vector>

#include "core/UdevRule.h"
#include "doctor/Check.h"
#include "doctor/Host.h"

namespace zel::doctor {

// Whether udev runs (it makes the nodes and applies the rules).
Check CheckUdev(const Host& host);
// Whether the kernel's uevents reach this program, so that a device that
// re-enumerates is taken as soon as it is back.
Check CheckUevents(const Host& host);
// The input-report ioctl (HIDIOCGINPUT) needs Linux 5.11.
Check CheckKernel(const Host& host);
// A virtual machine or container: its USB filter must pass both identities
// of each device.
Check CheckVirtualisation(const Host& host, const std::vector<tool::UsbIdentity>& identities);

}  // namespace zel::doctor
