/*
 * Describes other makers' devices for the simulated bus and plays their firmware. ForeignShape
 * builds a SimUsbDeviceSpec for each kind through Shape, which fills the identity and the report
 * shape of the first HID function; the kinds that have a second HID function get it as an extra
 * node. ForeignDevice accepts every report, counts it, and fills input requests with a support
 * word that claims both ways into DFU mode, so any report the library sends to it shows in
 * ReportsReceived.
 */
#include "sim/ForeignDevice.h"

namespace zel::sim {

namespace {

// HID usage pages of the first and extra functions.
constexpr uint16_t kGenericDesktopPage = 0x0001;
constexpr uint16_t kConsumerPage = 0x000C;
constexpr uint16_t kFidoPage = 0xF1D0;

// Keyboard reports: 8 bytes in, 1 byte of LEDs out, each after its ID byte.
constexpr SimHidReports kKeyboard{9, 2, kGenericDesktopPage, true};
// Mouse reports: buttons and movement in, nothing out.
constexpr SimHidReports kMouse{4, 0, kGenericDesktopPage, false};

// Where the answer to a query carries its support word, as our devices place it.
constexpr size_t kSupportWordLow = 5;
// Bytes 5 and 6 of an input report hold the low and high byte of the support word.
constexpr size_t kSupportWordHigh = 6;
// The value written to the high byte; the low byte is written as 0.
constexpr uint8_t kBothWaysIntoDfu = 0x03;

// Every kind gets release 0x0100, the same serial number and two interfaces with HID on interface
// 0; `first` gives that interface its report lengths, usage page and numbered flag.
SimUsbDeviceSpec Shape(uint16_t productId, const wchar_t* product, const SimHidReports& first) {
    SimUsbDeviceSpec shape;
    shape.vendorId = kForeignVendorId;
    shape.productId = productId;
    shape.release = 0x0100;
    shape.productString = product;
    shape.serialNumber = L"F055-0001";
    shape.interfaceCount = 2;
    shape.hidInterface = 0;
    shape.inputReportLength = first.inputReportLength;
    shape.outputReportLength = first.outputReportLength;
    shape.usagePage = first.usagePage;
    shape.numberedReports = first.numbered;
    return shape;
}

}  // namespace

SimUsbDeviceSpec ForeignShape(ForeignKind kind) {
    switch (kind) {
        case ForeignKind::KeyboardReceiver: {
            SimUsbDeviceSpec shape = Shape(0x0C0C, L"Wireless Receiver", kKeyboard);
            // The second HID function sits on interface 1: default report lengths on the consumer
            // page, without report IDs.
            shape.extraHidNodes = {{1, {kSimDefaultReportLength, kSimDefaultReportLength, kConsumerPage, false}}};
            return shape;
        }
        case ForeignKind::SecurityKey:
            return Shape(0xF1D0, L"Security Key", {kSimDefaultReportLength, kSimDefaultReportLength, kFidoPage, false});
        case ForeignKind::Mouse: {
            SimUsbDeviceSpec shape = Shape(0x3000, L"Gaming Mouse", kMouse);
            // The mouse's second function reuses the keyboard shape, so it has numbered reports.
            shape.extraHidNodes = {{1, kKeyboard}};
            return shape;
        }
        case ForeignKind::VendorPageNumbered:
            return Shape(0x4000, L"Headset",
                         {kSimDefaultReportLength, kSimDefaultReportLength, kSimVendorUsagePage, true});
        case ForeignKind::VendorPageShort:
            return Shape(0x5000, L"UPS", {33, 33, kSimVendorUsagePage, false});
    }
    // A value outside the enumerators yields a default spec.
    return {};
}

const char* ToString(ForeignKind kind) {
    switch (kind) {
        case ForeignKind::KeyboardReceiver: return "KeyboardReceiver";
        case ForeignKind::SecurityKey: return "SecurityKey";
        case ForeignKind::Mouse: return "Mouse";
        case ForeignKind::VendorPageNumbered: return "VendorPageNumbered";
        case ForeignKind::VendorPageShort: return "VendorPageShort";
    }
    return "?";
}

// Content is not looked at; any output report counts and is accepted.
bool ForeignDevice::SetOutputReport(const uint8_t*, size_t) {
    ++reports_;
    return true;
}

bool ForeignDevice::GetInputReport(uint8_t* report, size_t length) {
    ++reports_;
    // Only a buffer longer than 6 bytes has room for bytes 5 and 6; a shorter one is counted and
    // left as the caller gave it, as are all other bytes.
    if (length > kSupportWordHigh) {
        report[kSupportWordLow] = 0x00;
        report[kSupportWordHigh] = kBothWaysIntoDfu;
    }
    return true;
}

}  // namespace zel::sim
