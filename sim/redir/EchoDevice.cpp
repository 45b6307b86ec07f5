/*
 * Answers each output report on the next input request with the stored report, first byte
 * incremented. A report starting with kRenumerate switches persona and sets m_backAt, so Attached
 * reports false for kAwayTime; m_backAt starts at the clock's epoch, so the device begins
 * attached.
 */
#include "sim/redir/EchoDevice.h"

#include <algorithm>
#include <cstring>

namespace zel::redir {

namespace {
constexpr char kRenumerate[] = "RENUM!";
constexpr auto kAwayTime = std::chrono::milliseconds(50);
}  // namespace

EchoDevice::EchoDevice(UsbPersona first, UsbPersona second)
    : m_first(std::move(first)), m_second(std::move(second)) {}

bool EchoDevice::Attached() { return std::chrono::steady_clock::now() >= m_backAt; }

bool EchoDevice::SetOutputReport(const uint8_t* report, size_t length) {
    // Longer reports are cut to the buffer and shorter ones zero-padded: {5,6,7} later reads back
    // as {6,6,7,0,...}.
    const size_t n = std::min(length, m_last.size());
    m_last.fill(0);
    std::memcpy(m_last.data(), report, n);
    // The -1 drops the literal's NUL, so only the six marker characters are compared.
    if (n >= sizeof kRenumerate - 1 && std::memcmp(report, kRenumerate, sizeof kRenumerate - 1) == 0) {
        m_useSecond = !m_useSecond;
        m_backAt = std::chrono::steady_clock::now() + kAwayTime;
    }
    return true;
}

bool EchoDevice::GetInputReport(uint8_t* report, size_t length) {
    const size_t n = std::min(length, m_last.size());
    std::memcpy(report, m_last.data(), n);
    if (n > 0) {
        ++report[0];
    }
    return true;
}

}  // namespace zel::redir
