// The library's one device list, which the walks append to.
#pragma once

#include "ZelHidApi.h"

namespace zel::transport {

extern CZelUsbDeviceList g_DeviceList;

}  // namespace zel::transport
