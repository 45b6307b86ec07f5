// Other makers' USB devices on the simulated bus: HID functions that the
// library must leave alone, in the shapes they take on a desk (a keyboard
// receiver with a 64-byte function on the consumer page, a security key, a
// mouse, vendor-page devices of another make). Their firmware takes every
// report and claims both ways into DFU mode to every request, as a device
// whose command codes mean something else may well do; a test that sees
// ReportsReceived() above 0 has caught the library talking to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sim/SimBus.h"
#include "platform/sim/SimDeviceModel.h"

namespace zel::sim {

enum class ForeignKind {
    KeyboardReceiver,    // keyboard (numbered reports), then 64-byte reports on the consumer page
    SecurityKey,         // 64-byte reports on the FIDO page 0xF1D0, beside a smart-card interface
    Mouse,               // mouse (input only), then a keyboard (numbered reports)
    VendorPageNumbered,  // 64-byte reports on a vendor page, with report IDs
    VendorPageShort,     // 32-byte reports on a vendor page, without report IDs
};

inline constexpr uint16_t kForeignVendorId = 0xF055;

// How a device of that kind shows on the bus; each kind has a product ID of
// its own under kForeignVendorId.
SimUsbDeviceSpec ForeignShape(ForeignKind kind);

// "KeyboardReceiver", "SecurityKey"...: for readable test names.
const char* ToString(ForeignKind kind);

class ForeignDevice : public SimDeviceModel {
public:
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

    // Output and input reports of either direction that reached the device.
    size_t ReportsReceived() const { return reports_.load(); }

private:
    std::atomic<size_t> reports_{0};
};

}  // namespace zel::sim
