// Register and query commands. Each sends one request and, when it answers,
// reads one input report; data in status-block answers begin at byte 5.
#include <algorithm>
#include <array>
#include <cstring>

#include "ZelHidApi.h"
#include "protocol/CommandReport.h"
#include "protocol/DeviceModes.h"
#include "transport/HidDevice.h"

using namespace zel::protocol;

namespace {

constexpr size_t kStatusDataAt = 5;  // first data byte of a status-block answer

// GetCustomInfo: at most this many bytes per request, delivered from byte 6.
constexpr unsigned char kMaxCustomInfoCount = 58;
constexpr size_t kCustomInfoCountAt = 5;
constexpr size_t kCustomInfoDataAt = 6;

// The array is zero-filled, with the report ID in byte 0 and the command code in byte 1. Every
// other byte stays 0 unless the caller sets it.
template <size_t N>
std::array<uint8_t, N> NewRequest(uint8_t code) {
    std::array<uint8_t, N> request{};
    request[0] = kReportId;
    request[1] = code;
    return request;
}

// Sends a request and reads its answer of the same size.
template <size_t N>
bool Exchange(CHidDevice* hid, const std::array<uint8_t, N>& request, std::array<uint8_t, N>& answer) {
    // The answer is read only if the send succeeded.
    return SendRequest(hid, request.data(), N) && ReadAnswer(hid, answer.data(), N);
}

// Bytes {0x34, 0x12} give 0x1234.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

uint32_t Le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

bool CZelUsbDevice::ReadRegister(unsigned short address, unsigned char* value) {
    if (value == nullptr) return false;
    auto request = NewRequest<kLen8>(kCmdReadRegister);
    // The address goes low byte first, so 0x0524 is sent as 0x24 at byte 2 and 0x05 at byte 3.
    request[2] = static_cast<uint8_t>(address & 0xFF);
    request[3] = static_cast<uint8_t>(address >> 8);
    std::array<uint8_t, kLen8> answer{};
    // On a failed exchange *value is left untouched, so callers that pass in an old value keep it.
    if (!Exchange(m_pHidDevice, request, answer)) return false;
    *value = answer[kStatusDataAt];
    return true;
}

bool CZelUsbDevice::WriteRegister(unsigned short address, unsigned char value) {
    auto request = NewRequest<kLen8>(kCmdWriteRegister);
    request[2] = static_cast<uint8_t>(address & 0xFF);
    request[3] = static_cast<uint8_t>(address >> 8);
    // No answer is read, so true means only that the request was sent.
    request[4] = value;
    return SendRequest(m_pHidDevice, request.data(), kLen8);
}

bool CZelUsbDevice::GetSubVersion(uint32_t* subVersion) {
    if (subVersion == nullptr) return false;
    auto request = NewRequest<kLen16>(kCmdGetSubVersion);
    std::array<uint8_t, kLen16> answer{};
    if (!Exchange(m_pHidDevice, request, answer)) return false;
    *subVersion = Le32(&answer[kStatusDataAt]);
    return true;
}

bool CZelUsbDevice::QuerySoundEffect(unsigned short* value) {
    if (value == nullptr) return false;
    auto request = NewRequest<kLen8>(kCmdQuerySoundEffect);
    std::array<uint8_t, kLen8> answer{};
    if (!Exchange(m_pHidDevice, request, answer)) return false;
    *value = Le16(&answer[kStatusDataAt]);
    return true;
}

bool CZelUsbDevice::QueryDfuSupport(unsigned short* supportWord) {
    if (supportWord == nullptr) return false;
    // The DFU-mode firmware does not know the query; its support is fixed.
    if (m_nCurrentMode == kModeDfu) {
        *supportWord = kDfuModeSupportWord;
        // In DFU mode no request is sent at all.
        return true;
    }
    auto request = NewRequest<kLen8>(kCmdQueryDfuSupport);
    std::array<uint8_t, kLen8> answer{};
    if (!Exchange(m_pHidDevice, request, answer)) return false;
    *supportWord = Le16(&answer[kStatusDataAt]);
    return true;
}

bool CZelUsbDevice::GetCustomInfo(unsigned char* buffer, unsigned short offset, unsigned char* count) {
    if (buffer == nullptr || count == nullptr) return false;
    const unsigned char wanted = *count;
    // Counts of 0 or above 58 are refused before anything is sent. At most 58 bytes start at byte
    // 6, so the data ends by byte 63 of the 65-byte answer.
    if (wanted < 1 || wanted > kMaxCustomInfoCount) return false;
    auto request = NewRequest<kLen65>(kCmdGetCustomInfo);
    request[2] = 0x00;
    request[3] = static_cast<uint8_t>(offset & 0xFF);
    request[4] = static_cast<uint8_t>(offset >> 8);
    request[5] = wanted;
    std::array<uint8_t, kLen65> answer{};
    if (!Exchange(m_pHidDevice, request, answer)) return false;
    // The caller's buffer holds only what it asked for, whatever the device
    // claims to have delivered.
    const unsigned char delivered = std::min(answer[kCustomInfoCountAt], wanted);
    // A device reporting 0 delivered bytes copies nothing, sets *count to 0 and still returns
    // true.
    std::memcpy(buffer, &answer[kCustomInfoDataAt], delivered);
    *count = delivered;
    return true;
}

unsigned short CZelUsbDevice::GetSerialNumberAddress() {
    auto request = NewRequest<kLen16>(kCmdGetSerialNumberAddress);
    std::array<uint8_t, kLen16> answer{};
    if (!Exchange(m_pHidDevice, request, answer)) return 0;
    // A zero at byte 5 means no address is given. The returned 0 is then the same value as a
    // failed exchange, so callers cannot tell the two apart.
    if (answer[kStatusDataAt] == 0) return 0;
    // The address is read little-endian from bytes 6 and 7.
    return Le16(&answer[kStatusDataAt + 1]);
}
