// What the USB front end needs of a device that talks in HID reports: who it
// is on the bus, whether it is on the bus at all, and its two report
// transfers. The front end turns these into a real USB device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::redir {

// How the device shows itself while it is attached.
struct UsbPersona {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0x0100;  // bcdDevice
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    // A composite device has a second, vendor-class interface beside HID.
    bool composite = true;
    // The HID report descriptor; empty for ours (vendor page, 64-byte input
    // and output reports without report ID).
    std::vector<uint8_t> reportDescriptor;
};

class ReportDevice {
public:
    virtual ~ReportDevice() = default;

    // Whether the device is on the bus now. A device that drops off (to change
    // its identity, or because it was unplugged) answers false until it comes
    // back; the front end asks again as time passes.
    virtual bool Attached() = 0;
    virtual UsbPersona Persona() = 0;

    // SET_REPORT(output) and GET_REPORT(input) on the HID interface. Reports
    // have no report ID; false stalls the transfer.
    virtual bool SetOutputReport(const uint8_t* report, size_t length) = 0;
    virtual bool GetInputReport(uint8_t* report, size_t length) = 0;

    // Lets time pass on the device's side; called from the front end's loop.
    virtual void Tick() {}
};

}  // namespace zel::redir
