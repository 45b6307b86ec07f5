// The descriptors of the device that the front end presents: interface 0 is
// HID with one interrupt IN endpoint and no interrupt OUT endpoint, so the
// host sends output reports as SET_REPORT control transfers; a composite
// device adds interface 1 of vendor class with no endpoints.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/redir/ReportDevice.h"

namespace zel::redir {

// Input and output reports: 64 bytes, no report ID.
constexpr uint16_t kReportLength = 64;
constexpr uint8_t kInterruptInEndpoint = 0x81;
// In high-speed units of 125 us * 2^(n-1): 4 gives 1 ms.
constexpr uint8_t kInterruptInterval = 4;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint8_t kHidInterface = 0;
constexpr uint8_t kVendorInterface = 1;

// Descriptor types that the host asks for.
constexpr uint8_t kDeviceType = 0x01;
constexpr uint8_t kConfigurationType = 0x02;
constexpr uint8_t kStringType = 0x03;
constexpr uint8_t kHidType = 0x21;
constexpr uint8_t kReportType = 0x22;

constexpr uint8_t kHidClass = 0x03;
constexpr uint8_t kVendorClass = 0xFF;

std::vector<uint8_t> DeviceDescriptor(const UsbPersona& persona);
std::vector<uint8_t> ConfigurationDescriptor(const UsbPersona& persona);
std::vector<uint8_t> HidDescriptor(const UsbPersona& persona);
// The persona's own report descriptor, or ours when it names none.
std::vector<uint8_t> ReportDescriptor(const UsbPersona& persona);
std::vector<uint8_t> ReportDescriptor();
// Index 0 is the language list; an unknown index gives an empty result.
std::vector<uint8_t> StringDescriptor(const UsbPersona& persona, uint8_t index);

}  // namespace zel::redir
