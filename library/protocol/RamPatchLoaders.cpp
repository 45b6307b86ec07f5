// Loading the boot file (a RAM patch) into the device, either streamed
// through HID commands or written byte by byte into a register-mapped RAM
// window. Once the patch is in place the device drops off the bus and comes
// back in DFU mode.
#include <algorithm>
#include <string>
#include <cstring>
#include <span>

#include "ZelHidApi.h"
#include "protocol/CommandReport.h"
#include "protocol/DeviceModes.h"

using namespace zel::protocol;

namespace {

// RamCopyData (0x83): [2] count, [3..] data. An empty one ends the copy.
constexpr int kRamCopyCountPos = 2;
constexpr int kRamCopyDataPos = 3;
constexpr unsigned kRamCopyMaxData = 61;
constexpr int kRamCopyChunk = 60;

// Byte i of the boot file lives at register kRamWindow + i; the window ends
// with the 16-bit register address space.
constexpr uint16_t kRamWindow = 0x4000;
constexpr int kRamWindowSize = 0x10000 - kRamWindow;
// Both loaders read back this many bytes from the start of the window, so a
// boot file must be at least this long.
constexpr int kRamCheckLength = 16;

// Chip families behind the chipset type's high byte.
constexpr uint8_t kKr7120HighFirst = 0;
constexpr uint8_t kKr7120HighLast = 1;
constexpr uint8_t kKr7126HighFirst = 2;
constexpr uint8_t kKr7126HighLast = 3;
// KR7120 parts wait for 0x0524 when their high byte is 0, or 1 with a low
// byte from 0x80 on.
constexpr uint8_t kKr7120AlwaysWaitsHigh = 0;
constexpr uint8_t kKr7120SometimesWaitsHigh = 1;
constexpr uint8_t kKr7120WaitingLowFirst = 0x80;

// Masks of bits kept when bits are cleared.
constexpr uint8_t kClearBits0And1 = 0xFC;
constexpr uint8_t kClearBit1 = 0xFD;
constexpr uint8_t kClearBit0 = 0xFE;
constexpr uint8_t kReadyBit = 0x01;

// Registers both families prepare: a ready bit to wait for, and a bit 0 to
// clear once it is set.
constexpr uint16_t kSharedReady = 0x0524;
constexpr uint16_t kSharedBit0 = 0x0520;

// Preparation of the KR7120 family.
constexpr uint16_t kKr7120Bits0And1[] = {0x0228, 0x022C};
constexpr uint16_t kKr7120Bit1[] = {0x0F60, 0x0F50};
constexpr uint16_t kKr7120Bit0[] = {kSharedBit0, 0x0528};
constexpr uint16_t kKr7120Start = 0x000C;

// Preparation of the KR7126 family.
constexpr uint16_t kKr7126Bits0And1[] = {0x0260, 0x026D, 0x0294, 0x02B6, 0x02CE};
constexpr uint16_t kKr7126Ready[] = {kSharedReady, 0x1124, 0x1424};
constexpr uint16_t kKr7126Bit0[] = {kSharedBit0, 0x1120, 0x1420, 0x1128, 0x1428};
constexpr uint16_t kKr7126Start = 0x0005;

// Writing this to a family's start register runs the patch.
constexpr uint8_t kStartPatch = 0x01;

// Known normal-mode devices of chipset high byte 0 get bit 5 of this register
// pulsed (cleared, then set) once the RAM copy has started.
constexpr uint8_t kPulseChipsetHigh = 0;
constexpr uint16_t kPulseRegister = 0x0276;
constexpr uint8_t kPulseBit = 0x20;

// How many reads a loader spends waiting for a ready bit before it gives up.
// A read is one command with an answer, so this bounds the wait to a few
// seconds on a real bus whatever the device does.
constexpr int kReadyBitMaxReads = 1000;

bool IsLongEnough(const unsigned char* image, int length) {
    return image != nullptr && length >= kRamCheckLength;
}

bool FitsRamWindow(const unsigned char* image, int length) {
    return IsLongEnough(image, length) && length <= kRamWindowSize;
}

uint16_t RamAddress(int index) { return static_cast<uint16_t>(kRamWindow + index); }

// Reads the register into `value` (a failed read leaves it as it was) and
// writes it back with only the bits of `keep` left.
void ClearBits(CZelUsbDevice& device, uint16_t address, uint8_t keep, uint8_t& value) {
    device.ReadRegister(address, &value);
    device.WriteRegister(address, static_cast<uint8_t>(value & keep));
}

// The KR7126 loader starts every read from 0, so a failed read writes 0.
void ClearBitsFromZero(CZelUsbDevice& device, std::span<const uint16_t> addresses, uint8_t keep) {
    for (uint16_t address : addresses) {
        uint8_t value = 0;
        ClearBits(device, address, keep, value);
    }
}

// Reads into `value` like ClearBits; only a read that succeeds can show the
// bit, a failed one counts as "not ready yet".
bool WaitForReadyBit(CZelUsbDevice& device, uint16_t address, uint8_t& value) {
    for (int read = 0; read < kReadyBitMaxReads; ++read) {
        if (device.ReadRegister(address, &value) && (value & kReadyBit) != 0) return true;
    }
    return false;
}

void WriteRamWindow(CZelUsbDevice& device, const unsigned char* image, int length) {
    for (int i = 0; i < length; ++i) device.WriteRegister(RamAddress(i), image[i]);
}

}  // namespace

bool CZelUsbDevice::RamCopyStart() {
    const uint8_t request[kLen8] = {kReportId, kCmdRamCopyStart};
    return SendRequest(m_pHidDevice, request, kLen8);
}

bool CZelUsbDevice::RamCopyData(const unsigned char* data, int count) {
    if (data == nullptr || static_cast<unsigned>(count) > kRamCopyMaxData) return false;
    uint8_t request[kLen65] = {kReportId, kCmdRamCopyData};
    request[kRamCopyCountPos] = static_cast<uint8_t>(count);
    std::memcpy(request + kRamCopyDataPos, data, static_cast<size_t>(count));
    return SendRequest(m_pHidDevice, request, kLen65);
}

bool CZelUsbDevice::IsRamCorrect(const unsigned char* data, int length) {
    if (length <= 0) return true;
    if (data == nullptr) return false;
    uint8_t value = 0;
    for (int i = 0; i < length; ++i) {
        ReadRegister(RamAddress(i), &value);
        if (value != data[i]) {
            RecordBadAnswer(m_pHidDevice, kCmdReadRegister,
                            "the boot file read back from RAM differs at byte " + std::to_string(i));
            return false;
        }
    }
    return true;
}

bool CZelUsbDevice::CopyDfuToRamViaHid(const unsigned char* image, int length) {
    if (!IsLongEnough(image, length)) return false;
    if ((GetDfuSupportMode() & kSupportHidDfu) == 0) return false;
    if (!RamCopyStart()) return false;
    if (IsKnownId() && m_byChipsetTypeHigh == kPulseChipsetHigh) {
        uint8_t value = 0;
        ReadRegister(kPulseRegister, &value);
        WriteRegister(kPulseRegister, static_cast<uint8_t>(value & ~kPulseBit));
        WriteRegister(kPulseRegister, static_cast<uint8_t>(value | kPulseBit));
    }
    for (int done = 0; done < length;) {
        const int count = std::min(length - done, kRamCopyChunk);
        if (!RamCopyData(image + done, count)) return false;
        done += count;
    }
    if (!IsRamCorrect(image, kRamCheckLength)) return false;
    RamCopyData(image, 0);
    return true;
}

bool CZelUsbDevice::CopyDfuToRamViaRegister(const unsigned char* image, int length) {
    if (m_byChipsetTypeHigh >= kKr7120HighFirst && m_byChipsetTypeHigh <= kKr7120HighLast)
        return CopyDfuToRamViaRegister_KR7120(image, length);
    if (m_byChipsetTypeHigh >= kKr7126HighFirst && m_byChipsetTypeHigh <= kKr7126HighLast)
        return CopyDfuToRamViaRegister_KR7126(image, length);
    return false;
}

bool CZelUsbDevice::CopyDfuToRamViaRegister_KR7120(const unsigned char* image, int length) {
    if (!FitsRamWindow(image, length)) return false;
    // One value byte runs through the whole preparation: a failed read masks
    // and writes back whatever the previous read left in it.
    uint8_t value = 0;
    for (uint16_t address : kKr7120Bits0And1) ClearBits(*this, address, kClearBits0And1, value);
    for (uint16_t address : kKr7120Bit1) ClearBits(*this, address, kClearBit1, value);
    const bool waits = m_byChipsetTypeHigh == kKr7120AlwaysWaitsHigh ||
                       (m_byChipsetTypeHigh == kKr7120SometimesWaitsHigh && m_byChipsetTypeLow >= kKr7120WaitingLowFirst);
    if (waits) {
        if (!WaitForReadyBit(*this, kSharedReady, value)) return false;
        for (uint16_t address : kKr7120Bit0) ClearBits(*this, address, kClearBit0, value);
    }
    WriteRamWindow(*this, image, length);
    if (!IsRamCorrect(image, kRamCheckLength)) return false;
    WriteRegister(kKr7120Start, kStartPatch);
    return true;
}

bool CZelUsbDevice::CopyDfuToRamViaRegister_KR7126(const unsigned char* image, int length) {
    if (!FitsRamWindow(image, length)) return false;
    ClearBitsFromZero(*this, kKr7126Bits0And1, kClearBits0And1);
    for (uint16_t address : kKr7126Ready) {
        uint8_t value = 0;
        if (!WaitForReadyBit(*this, address, value)) return false;
    }
    ClearBitsFromZero(*this, kKr7126Bit0, kClearBit0);
    WriteRamWindow(*this, image, length);
    if (!IsRamCorrect(image, kRamCheckLength)) return false;
    WriteRegister(kKr7126Start, kStartPatch);
    return true;
}
