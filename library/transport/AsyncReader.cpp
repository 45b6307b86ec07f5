#include "transport/AsyncReader.h"

#include "transport/HidDevice.h"

namespace zel::transport {

void StopAsyncReader(CHidDevice&) {}

}  // namespace zel::transport

bool CZelUsbDevice::StartAsyncRead(zel::CNotifyTarget*, uint32_t) { return false; }
bool CZelUsbDevice::StartAsyncRead(PFN_ZEL_READ_CALLBACK, void*) { return false; }
