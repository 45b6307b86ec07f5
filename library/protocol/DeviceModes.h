// The two modes a device runs in and the DFU support word that tells how it
// can be brought from one to the other.
#pragma once

#include <cstdint>

namespace zel::protocol {

// Values of CZelUsbDevice::m_nCurrentMode.
constexpr int32_t kModeNormal = 0;
constexpr int32_t kModeDfu = 1;

// Chipset type given to a device found in DFU mode.
constexpr uint16_t kChipsetTypeDfuMode = 0xFFFF;

// Bits of the DFU support word (command 0x06).
constexpr uint16_t kSupportHidDfu = 0x0100;     // RAM patch loaded through HID commands
constexpr uint16_t kSupportBootLoader = 0x0200; // boot loader entered with command 0x07
// What a device already in DFU mode is taken to support, without asking it.
constexpr uint16_t kDfuModeSupportWord = kSupportHidDfu | kSupportBootLoader;

}  // namespace zel::protocol
