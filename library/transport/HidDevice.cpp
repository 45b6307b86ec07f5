#include "transport/HidDevice.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/AsyncReader.h"

namespace {

// The string queries fill buffers of this many wide characters, the last of
// which always stays 0.
constexpr size_t kStringBufferChars = 128;

// What a fixed, zero-filled string buffer would hold: the text up to its
// first 0, cut to the buffer.
std::wstring AsBufferText(const std::wstring& text) {
    std::wstring result = text.substr(0, text.find(L'\0'));
    if (result.size() > kStringBufferChars - 1) result.resize(kStringBufferChars - 1);
    return result;
}

bool IsFixedDfuProduct(uint16_t vendorId, uint16_t productId, uint16_t version) {
    return vendorId == kDfuVendorId && productId == kDfuProductId &&
           version <= kDfuFixedProductMaxVersion;
}

}  // namespace

CHidDevice* CHidDevice::CreateInstance(const wchar_t* path) {
    if (path == nullptr) return nullptr;
    CHidDevice* device = new (std::nothrow) CHidDevice();
    if (device == nullptr) return nullptr;
    device->m_strDevicePath = path;
    device->m_nRefCount = 1;
    return device;
}

CHidDevice::~CHidDevice() { Close(); }

bool CHidDevice::Open() {
    if (m_strDevicePath.empty()) return false;
    // A second Open starts from a closed handle; the buffers of the first are
    // replaced, never leaked.
    Close();
    m_hDevice = zel::platform::Current().OpenHid(m_strDevicePath);
    if (!m_hDevice) return false;

    zel::platform::HidAttributes attributes;
    if (!m_hDevice->GetAttributes(attributes)) attributes = {};
    m_wVendorID = attributes.vendorId;
    m_wProductID = attributes.productId;
    m_wVersion = attributes.version;

    if (!ReadProductString()) return false;
    ReadSerialNumber();  // a device without a serial number opens all the same
    if (!InitReportBuffers()) {
        Close();
        return false;
    }
    return true;
}

bool CHidDevice::ReadProductString() {
    std::wstring text;
    if (IsFixedDfuProduct(m_wVendorID, m_wProductID, m_wVersion)) {
        text = kDfuProductText;
    } else if (!m_hDevice->GetProductString(text)) {
        return false;
    }
    text = AsBufferText(text);
    if (text.empty()) return false;
    m_strProductString = text;
    return true;
}

bool CHidDevice::ReadSerialNumber() {
    std::wstring serial;
    if (!m_hDevice->GetSerialNumberString(serial)) return false;
    std::wstring languages;
    if (!m_hDevice->GetIndexedString(0, languages)) return false;
    serial = AsBufferText(serial);
    // Some devices answer the serial-number query with string descriptor 0,
    // their language list: they have no serial number.
    if (serial == AsBufferText(languages)) return false;
    if (serial.empty()) return false;
    m_strSerialNumber = serial;
    return true;
}

bool CHidDevice::InitReportBuffers() {
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    if (!m_hDevice->GetReportLengths(inputLength, outputLength)) return false;
    if (inputLength == 0 || outputLength == 0) return false;

    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[inputLength]());
    std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[outputLength]());
    if (!input || !output) {
        m_pInputReport.reset();
        m_pOutputReport.reset();
        m_nInputReportLength = 0;
        m_nOutputReportLength = 0;
        return false;
    }
    m_pInputReport = std::move(input);
    m_pOutputReport = std::move(output);
    m_nInputReportLength = inputLength;
    m_nOutputReportLength = outputLength;
    m_bNumberedReports = m_hDevice->ReportsNumbered();
    return true;
}

void CHidDevice::Close() {
    // The reader reads through the handle and the input buffer: it ends first.
    zel::transport::StopAsyncReader(*this);
    m_hDevice.reset();
}

bool CHidDevice::SetOutputReport(const unsigned char* data, uint32_t length) {
    if (length > m_nOutputReportLength) return false;
    if (!m_hDevice || !m_pOutputReport || (data == nullptr && length > 0)) return false;
    if (!MayUseReportId(length > 0 ? data[0] : 0)) return false;
    std::memset(m_pOutputReport.get(), 0, m_nOutputReportLength);
    if (length > 0) std::memcpy(m_pOutputReport.get(), data, length);
    return m_hDevice->SetOutputReport(m_pOutputReport.get(), m_nOutputReportLength);
}

bool CHidDevice::GetInputReport(unsigned char* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return false;
    if (!m_hDevice || !m_pInputReport || !MayUseReportId(buffer[0])) return false;
    const uint32_t count = std::min(length, m_nInputReportLength);
    std::memset(m_pInputReport.get(), 0, m_nInputReportLength);
    m_pInputReport[0] = buffer[0];
    if (!m_hDevice->GetInputReport(m_pInputReport.get(), m_nInputReportLength)) return false;
    std::memcpy(buffer, m_pInputReport.get(), count);
    return true;
}

void CHidDevice::Release() {
    if (--m_nRefCount <= 0) delete this;
}
