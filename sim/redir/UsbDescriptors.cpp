/*
 * Builds the byte images of the USB descriptors the front end gives the host, all from one
 * UsbPersona. The configuration descriptor embeds the HID descriptor, whose length field is taken
 * from the same report descriptor that ReportDescriptor(persona) serves, so the two always agree.
 * String indices 1 to 3 are the ones the device descriptor advertises for non-empty texts, and
 * StringDescriptor resolves the same indices. Every 16-bit field is written little-endian through
 * Low and High.
 */
#include "sim/redir/UsbDescriptors.h"

#include <algorithm>
#include <string>

namespace zel::redir {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint16_t kEnglishUs = 0x0409;

// These fixed indices are shared by DeviceDescriptor, which advertises them, and StringDescriptor,
// which resolves them.
enum StringIndex : uint8_t { kManufacturer = 1, kProduct = 2, kSerialNumber = 3 };

uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// A device without a text names no string for it.
uint8_t IndexOf(const std::string& text, StringIndex index) { return text.empty() ? 0 : index; }

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& what) {
    to.insert(to.end(), what.begin(), what.end());
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const UsbPersona& p) {
    // Follows the 18-byte standard device descriptor layout; vendor 0x1209, for example, is stored
    // as 09 12, and endpoint 0 takes packets of kControlPacketSize bytes.
    return {18, kDeviceType, 0x00, 0x02,  // USB 2.0
            0, 0, 0,                      // class given per interface
            kControlPacketSize,
            Low(p.vendorId), High(p.vendorId), Low(p.productId), High(p.productId),
            Low(p.release), High(p.release),
            IndexOf(p.manufacturer, kManufacturer), IndexOf(p.product, kProduct),
            IndexOf(p.serialNumber, kSerialNumber),
            1};  // one configuration
}

std::vector<uint8_t> HidDescriptor(const UsbPersona& p) {
    // Computed from the same selection the host will fetch; the default report descriptor is 34
    // bytes, giving a length of 22 00.
    const auto report = ReportDescriptor(p);
    const auto length = static_cast<uint16_t>(report.size());
    return {9, kHidType, 0x11, 0x01,  // HID 1.11
            0,                        // no country
            1, kReportType, Low(length), High(length)};
}

std::vector<uint8_t> ConfigurationDescriptor(const UsbPersona& p) {
    const uint8_t interfaces = p.composite ? 2 : 1;
    // wTotalLength at bytes 2 and 3 starts at zero and is filled in after everything is appended;
    // 1 is the configuration value, and no configuration string is named.
    std::vector<uint8_t> d = {9, kConfigurationType, 0, 0, interfaces, 1, 0,
                              0x80,  // bus powered
                              50};   // 100 mA
    // The HID descriptor must come directly after its interface descriptor and before that
    // interface's endpoint, which is the order appended here.
    Append(d, {9, kInterfaceType, kHidInterface, 0, 1, kHidClass, 0, 0, 0});
    Append(d, HidDescriptor(p));
    // 0x81 is endpoint 1 in the IN direction, with a 64-byte maximum packet.
    Append(d, {7, kEndpointType, kInterruptInEndpoint, kInterruptTransfer,
               Low(kReportLength), High(kReportLength), kInterruptInterval});
    if (p.composite) {
        Append(d, {9, kInterfaceType, kVendorInterface, 0, 0, kVendorClass, 0, 0, 0});
    }
    // A non-composite device totals 9+9+9+7 = 34 bytes; the composite one adds 9, giving 43.
    d[2] = Low(static_cast<uint16_t>(d.size()));
    d[3] = High(static_cast<uint16_t>(d.size()));
    return d;
}

std::vector<uint8_t> ReportDescriptor() {
    // Report count n with a report size of 8 bits and logical range 0 to 255 gives 64-byte input
    // and output reports. No Report ID item is present, which matches reports carried without an
    // ID.
    constexpr uint8_t n = kReportLength;
    return {
        0x06, 0x00, 0xFF,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, n,
        0x81, 0x02,        // input: n bytes
        0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, n,
        0x91, 0x02,        // output: n bytes
        0xC0,              // end collection
    };
}

std::vector<uint8_t> ReportDescriptor(const UsbPersona& p) {
    // A non-empty persona descriptor is served exactly as given.
    return p.reportDescriptor.empty() ? ReportDescriptor() : p.reportDescriptor;
}

std::vector<uint8_t> StringDescriptor(const UsbPersona& p, uint8_t index) {
    if (index == 0) {
        // Only US English is offered, so the host asks for every string in language 0x0409.
        return {4, kStringType, Low(kEnglishUs), High(kEnglishUs)};
    }
    const std::string* text = index == kManufacturer ? &p.manufacturer
                              : index == kProduct    ? &p.product
                              : index == kSerialNumber ? &p.serialNumber
                                                       : nullptr;
    // An index other than 1, 2 or 3 yields no descriptor.
    if (text == nullptr) {
        return {};
    }
    // ASCII texts only: each byte becomes one UTF-16 code unit; a descriptor
    // holds at most 126 of them.
    const size_t count = std::min<size_t>(text->size(), 126);
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * count), kStringType};
    for (size_t i = 0; i < count; ++i) {
        // Low byte first, high byte zero: 'A' becomes 41 00.
        d.push_back(static_cast<uint8_t>((*text)[i]));
        d.push_back(0);
    }
    return d;
}

}  // namespace zel::redir
