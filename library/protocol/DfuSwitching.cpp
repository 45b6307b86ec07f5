// Switching between normal and DFU mode, RAM patch loaders, and the search
// for the device on its hub port after it re-enumerates.
#include "ZelHidApi.h"

bool CZelUsbDevice::SwitchToHidDfuModeDirectly() { return false; }
bool CZelUsbDevice::SwitchToHidDfuMode(const unsigned char*, int) { return false; }
bool CZelUsbDevice::SwitchToNormalMode() { return false; }
bool CZelUsbDevice::EnumHidDeviceWithTheSameHubPortUntilTimeOut() { return false; }
bool CZelUsbDevice::GotoDfuMode() { return false; }
bool CZelUsbDevice::GotoNormalMode() { return false; }
bool CZelUsbDevice::RamCopyStart() { return false; }
bool CZelUsbDevice::RamCopyData(const unsigned char*, int) { return false; }
bool CZelUsbDevice::CopyDfuToRamViaHid(const unsigned char*, int) { return false; }
bool CZelUsbDevice::CopyDfuToRamViaRegister(const unsigned char*, int) { return false; }
bool CZelUsbDevice::CopyDfuToRamViaRegister_KR7120(const unsigned char*, int) { return false; }
bool CZelUsbDevice::CopyDfuToRamViaRegister_KR7126(const unsigned char*, int) { return false; }
bool CZelUsbDevice::IsRamCorrect(const unsigned char*, int) { return false; }
