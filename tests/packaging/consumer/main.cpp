// Uses the installed library the way a program of another project would:
// publishes a table of known devices, adds a device by a path that names
// none (so no device is touched), and releases the list.
#include <ZelHidApi.h>

#include <cstdio>

int main() {
    _ZEL_USB_DEV_ID_INFO knownIds[2] = {{0x1234, 0x5678, 0x0100, 0}, {}};
    g_pKnownIDs_NormalMode = knownIds;
    CZelUsbDevice* device = AddZelUsbDevice(L"/nonexistent/hidraw-of-no-device");
    ReleaseZelUsbDevices();
    g_pKnownIDs_NormalMode = nullptr;
    if (device != nullptr) {
        std::puts("a device was added for a path that names none");
        return 1;
    }
    std::puts("ZelHidApi linked and answered");
    return 0;
}
