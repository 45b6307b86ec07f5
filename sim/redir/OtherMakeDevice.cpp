#include "sim/redir/OtherMakeDevice.h"

#include <cstdio>

#include "sim/redir/UsbDescriptors.h"

namespace zel::redir {

namespace {

constexpr uint16_t kOtherVendor = 0xF055;
constexpr uint16_t kReceiverProduct = 0x0C0C;
constexpr uint16_t kSecurityKeyProduct = 0xF1D0;

// Where our devices answer a support query (counted here without the report
// ID byte, which unnumbered reports lack on the wire); 0x0300 claims both
// ways into DFU mode.
constexpr size_t kSupportWordHigh = 5;
constexpr uint8_t kBothWaysIntoDfu = 0x03;

// One collection on `page` (two bytes, low first) with 64-byte input and
// output reports without report ID.
std::vector<uint8_t> Collection64(uint8_t pageLow, uint8_t pageHigh, uint8_t inUsage, uint8_t outUsage) {
    constexpr uint8_t n = kReportLength;
    return {0x06, pageLow, pageHigh, 0x09, 0x01, 0xA1, 0x01,
            0x09, inUsage, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, n, 0x81, 0x02,
            0x09, outUsage, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, n, 0x91, 0x02,
            0xC0};
}

}  // namespace

OtherMakeDevice::OtherMakeDevice(OtherMake kind) {
    if (kind == OtherMake::Receiver) {
        m_persona = {kOtherVendor, kReceiverProduct, 0x0100, "Other Make", "Wireless Receiver", "RCV00001", true,
                     Collection64(0x0C, 0x00, 0x01, 0x01)};
    } else {
        m_persona = {kOtherVendor, kSecurityKeyProduct, 0x0100, "Other Make", "Security Key", "KEY00001", true,
                     Collection64(0xD0, 0xF1, 0x20, 0x21)};
    }
}

bool OtherMakeDevice::SetOutputReport(const uint8_t*, size_t length) {
    std::fprintf(stderr, "other make: output report of %zu bytes\n", length);
    return true;
}

bool OtherMakeDevice::GetInputReport(uint8_t* report, size_t length) {
    std::fprintf(stderr, "other make: input report of %zu bytes asked for\n", length);
    if (length > kSupportWordHigh) report[kSupportWordHigh] = kBothWaysIntoDfu;
    return true;
}

}  // namespace zel::redir
