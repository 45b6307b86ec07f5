// zel-vm-query: runs in the guest and lists what the library finds, one line
// per device, for the scenarios to check:
//   ZELVM-DEVICE 1209:0001 mode=0 subversion=00010203 chipset=0300 port=1 path=/dev/hidraw0
// No tables are published: devices are identified by their own answers.
#include <cstdio>
#include <cwchar>

#include "ZelHidApi.h"

int main() {
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    for (int i = 0; i < list->GetCount(); ++i) {
        CZelUsbDevice* d = list->GetAt(i);
        std::printf("ZELVM-DEVICE %04x:%04x mode=%d subversion=%08x chipset=%04x dfu=%d path=%ls\n",
                    d->GetVendorID(), d->GetProductID(), d->GetCurrentMode(), d->GetSubVersion(),
                    d->GetChipsetType(), d->IsHidDfuSupported() ? 1 : 0,
                    d->IsDeviceAvailable() ? d->GetDevicePath() : L"");
    }
    std::printf("ZELVM-DEVICES %d\n", list->GetCount());
    ReleaseZelUsbDevices();
    return 0;
}
