// The library's device list and its exported functions.
#include "transport/DeviceList.h"

#include "transport/DeviceLocks.h"
#include "transport/Discovery.h"

_ZEL_USB_DEV_ID_INFO* g_pKnownIDs_NormalMode = nullptr;
_ZEL_USB_DEV_INFO* g_pKnownDfuPatchInfos = nullptr;
_FLASH_INFO* g_pFlashInfo = nullptr;

namespace zel::transport {

CZelUsbDeviceList g_DeviceList;

namespace {

// Index of the first listed device whose interface is `path`, or -1. A device
// that has lost its HID handle has no path and matches nothing.
int FindByPath(const wchar_t* path) {
    for (int index = 0; index < g_DeviceList.GetCount(); ++index) {
        const CZelUsbDevice* device = g_DeviceList.GetAt(index);
        if (device->IsDeviceAvailable() && SamePath(device->GetDevicePath(), path)) return index;
    }
    return -1;
}

void DestroyAt(int index) {
    CZelUsbDevice* device = g_DeviceList.GetAt(index);
    g_DeviceList.RemoveAt(index);
    delete device;
}

}  // namespace

}  // namespace zel::transport

using namespace zel::transport;

CZelUsbDeviceList* EnumZelUsbDevices(bool includeDfuMode, const wchar_t* path) {
    if (path == nullptr) ReleaseZelUsbDevices();
    ClearBusyDevices();
    const int before = g_DeviceList.GetCount();
    EnumCompositeHidDevices(path);
    // With a path, the DFU walk is only the fallback for a device that the
    // normal-mode walk did not find.
    if (includeDfuMode && (path == nullptr || g_DeviceList.GetCount() == before)) {
        EnumDfuHidDevices(path);
    }
    return &g_DeviceList;
}

CZelUsbDeviceList* EnumZelUsbDevicesOnPort(bool includeDfuMode, const wchar_t* portPath) {
    ReleaseZelUsbDevices();
    ClearBusyDevices();
    if (portPath != nullptr) EnumDeviceOnPort(includeDfuMode, portPath);
    return &g_DeviceList;
}

CZelUsbDevice* AddZelUsbDevice(const wchar_t* path) {
    if (path == nullptr || FindByPath(path) >= 0) return nullptr;
    const int before = g_DeviceList.GetCount();
    EnumCompositeHidDevices(path);
    if (g_DeviceList.GetCount() == before) EnumDfuHidDevices(path);
    if (g_DeviceList.GetCount() == before) return nullptr;
    // A device that cannot be updated stays listed but is not handed out.
    CZelUsbDevice* device = g_DeviceList.GetAt(before);
    return device->IsHidDfuSupported() ? device : nullptr;
}

void ReleaseZelUsbDevices() {
    while (g_DeviceList.GetCount() > 0) DestroyAt(0);
}

void ReleaseZelUsbDevice(const wchar_t* path) {
    if (path == nullptr) return;
    const int index = FindByPath(path);
    if (index >= 0) DestroyAt(index);
}

void ReleaseZelUsbDevice(CZelUsbDevice* device) {
    if (device == nullptr) return;
    for (int index = 0; index < g_DeviceList.GetCount(); ++index) {
        if (g_DeviceList.GetAt(index) == device) {
            DestroyAt(index);
            return;
        }
    }
}
