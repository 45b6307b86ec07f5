// Register and query commands.
#include "ZelHidApi.h"

bool CZelUsbDevice::GetSubVersion(uint32_t*) { return false; }
bool CZelUsbDevice::ReadRegister(unsigned short, unsigned char*) { return false; }
bool CZelUsbDevice::WriteRegister(unsigned short, unsigned char) { return false; }
bool CZelUsbDevice::QuerySoundEffect(unsigned short*) { return false; }
bool CZelUsbDevice::QueryDfuSupport(unsigned short*) { return false; }
bool CZelUsbDevice::GetCustomInfo(unsigned char*, unsigned short, unsigned char*) { return false; }
unsigned short CZelUsbDevice::GetSerialNumberAddress() { return 0; }
