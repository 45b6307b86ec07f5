// The port locks that device objects hold, kept beside the objects (their
// layout is part of the library's interface and stays as it is), and the
// devices that an enumeration passed over because another process holds
// them.
#pragma once

#include <memory>
#include <string>

#include "ZelHidApi.h"
#include "platform/Platform.h"

namespace zel::transport {

// The device object holds the lock until ReleasePortLock.
void KeepPortLock(const CZelUsbDevice* device, std::shared_ptr<zel::platform::PortLock> lock);
void ReleasePortLock(const CZelUsbDevice* device);

void NoteBusyDevice(const zel::BusyDevice& device);
void ClearBusyDevices();

}  // namespace zel::transport
