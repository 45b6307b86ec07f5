// The library's device list and its exported functions.
#include "ZelHidApi.h"

_ZEL_USB_DEV_ID_INFO* g_pKnownIDs_NormalMode = nullptr;
_ZEL_USB_DEV_INFO* g_pKnownDfuPatchInfos = nullptr;
_FLASH_INFO* g_pFlashInfo = nullptr;

namespace {
CZelUsbDeviceList g_DeviceList;
}

CZelUsbDeviceList* EnumZelUsbDevices(bool, const wchar_t*) { return &g_DeviceList; }
CZelUsbDevice* AddZelUsbDevice(const wchar_t*) { return nullptr; }
void ReleaseZelUsbDevices() {}
void ReleaseZelUsbDevice(const wchar_t*) {}
void ReleaseZelUsbDevice(CZelUsbDevice*) {}
