// UART tunnel, interrupt-transfer trigger and touch matrix: a few vendor
// command reports each, with no state kept in the library.
#include <algorithm>
#include <cstring>

#include "ZelHidApi.h"
#include "protocol/CommandReport.h"
#include "transport/HidDevice.h"

using namespace zel::protocol;

namespace {

constexpr int kUartMaxBytes = 8;
constexpr size_t kUartSendCountAt = 2;
constexpr size_t kUartSendDataAt = 3;
constexpr size_t kUartReceiveCountAt = 5;
constexpr size_t kUartReceiveDataAt = 6;

constexpr int kTouchMaxFirst = 32;
constexpr int kTouchMaxSecond = 28;
constexpr size_t kTouchFirstAt = 2;
constexpr size_t kTouchSecondAt = 3;

// Each touch answer carries a count at byte 1 and up to 63 frame bytes after
// it; a full chunk means that more follow.
constexpr size_t kFrameCountAt = 1;
constexpr size_t kFrameDataAt = 2;
constexpr int kFrameChunkBytes = static_cast<int>(kLen65 - kFrameDataAt);

static_assert(ZEL_CTOUCH_MAX_FRAME_BYTES == kTouchMaxFirst * kTouchMaxSecond * 2);

// A zeroed request of `length` bytes (at most 65) with its command code set.
struct Request {
    Request(uint8_t code, uint32_t length) : length(length) {
        bytes[0] = kReportId;
        bytes[1] = code;
    }
    uint8_t bytes[kLen65] = {};
    uint32_t length;
};

bool Send(CHidDevice* hid, const Request& request) {
    return SendRequest(hid, request.bytes, request.length);
}

}  // namespace

void CZelUsbDevice::TriggerIntTransfer() {
    // The outcome is not reported: the caller has no use for it.
    Send(m_pHidDevice, Request(kCmdTriggerIntTransfer, kLen8));
}

bool CZelUsbDevice::UartSendData(int count, const unsigned char* data) {
    // Taken as unsigned, a negative count is above the limit as well.
    if (static_cast<unsigned>(count) > kUartMaxBytes || data == nullptr) return false;
    Request request(kCmdUartSendData, kLen32);
    request.bytes[kUartSendCountAt] = static_cast<uint8_t>(count);
    std::memcpy(request.bytes + kUartSendDataAt, data, static_cast<size_t>(count));
    return Send(m_pHidDevice, request);
}

bool CZelUsbDevice::UartStartReceive() {
    return Send(m_pHidDevice, Request(kCmdUartStartReceive, kLen8));
}

bool CZelUsbDevice::UartReceiveData(int* count, unsigned char* buffer) {
    if (count == nullptr || buffer == nullptr) return false;
    uint8_t answer[kLen32];
    if (!ReadAnswer(m_pHidDevice, answer, kLen32)) return false;
    int received = std::min<int>(answer[kUartReceiveCountAt], kUartMaxBytes);
    *count = received;
    std::memcpy(buffer, answer + kUartReceiveDataAt, static_cast<size_t>(received));
    return true;
}

bool CZelUsbDevice::SetCTouchMatrix(int first, int second) {
    if (first < 1 || first > kTouchMaxFirst || second < 1 || second > kTouchMaxSecond) return false;
    Request request(kCmdSetCTouchMatrix, kLen8);
    request.bytes[kTouchFirstAt] = static_cast<uint8_t>(first);
    request.bytes[kTouchSecondAt] = static_cast<uint8_t>(second);
    return Send(m_pHidDevice, request);
}

// The destination has no stated capacity, so the frame is cut at the largest
// one the matrix limits allow; a count above what one answer carries is taken
// as a full chunk.
int CZelUsbDevice::ReadCTouchFrame(unsigned short* frame) {
    if (frame == nullptr || !CanSend(m_pHidDevice, kLen65)) return 0;
    if (!Send(m_pHidDevice, Request(kCmdReadCTouchFrame, kLen65))) return 0;
    auto* out = reinterpret_cast<uint8_t*>(frame);
    int total = 0;
    while (total < ZEL_CTOUCH_MAX_FRAME_BYTES) {
        uint8_t answer[kLen65];
        if (!ReadAnswer(m_pHidDevice, answer, kLen65)) break;
        int chunk = std::min<int>(answer[kFrameCountAt], kFrameChunkBytes);
        int kept = std::min(chunk, ZEL_CTOUCH_MAX_FRAME_BYTES - total);
        std::memcpy(out + total, answer + kFrameDataAt, static_cast<size_t>(kept));
        total += kept;
        if (chunk < kFrameChunkBytes) break;
    }
    return total;
}
