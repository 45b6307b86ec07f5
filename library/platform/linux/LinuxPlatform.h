// The Linux backend: the device tree from sysfs, reports through hidraw.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"

namespace zel::platform {

// sysRoot and devRoot are "/sys" and "/dev" on a real system; tests pass
// fabricated trees.
ZEL_API std::unique_ptr<Platform> CreateLinuxPlatform(const std::string& sysRoot,
                                                      const std::string& devRoot);

}  // namespace zel::platform
