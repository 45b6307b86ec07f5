// The Linux backend: the device tree from sysfs, reports through hidraw.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/linux/HidrawSyscalls.h"
#include "platform/linux/UeventWatch.h"

namespace zel::platform {

// sysRoot and devRoot are "/sys" and "/dev" on a real system; tests pass
// fabricated trees, and with them a recorder for the hidraw calls and a
// source of change messages, which must outlive the platform, its handles
// and its watches.
ZEL_API std::unique_ptr<Platform> CreateLinuxPlatform(const std::string& sysRoot, const std::string& devRoot,
                                                      HidrawSyscalls& syscalls = SystemHidrawSyscalls(),
                                                      UeventSource& uevents = SystemUeventSource());

}  // namespace zel::platform
