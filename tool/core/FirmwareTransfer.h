// The download and upload procedures the tool runs on the device it picked:
// into DFU mode, the transfer with retries, and back to normal mode.
#pragma once

#include <cstdint>
#include <string>

#include "ZelHidApi.h"
#include "core/DfuToolConfig.h"

namespace zel::tool {

// The mask has 32 bits of 4 KiB blocks: bytes from 128 KiB on are never
// written.
inline constexpr uint64_t kMaskedImageBytes = 32 * 4096;

// A block mask whose low 16 bits are all set asks for the mask computed from
// the configuration; a flag offset of 0 for the configured offset.
inline constexpr uint32_t kComputeBlockMask = 0xFFFFFFFF;
inline constexpr uint32_t kConfiguredFlagOffset = 0;

// What a download does beyond writing the selected blocks and the flag.
struct DownloadOptions {
    // Every block written is read back after the last one and before the
    // flag is committed; a difference fails the try. Off, the transfer is
    // exactly the flag, the blocks and the flag again.
    bool verify = false;
    // Each selected block is read first and written only when the flash
    // holds other bytes there. Whenever a block is written, the flag is
    // invalidated first and committed last, and the flag's block is
    // rewritten with it when the mask selects it (invalidating the flag may
    // erase that block). When every block holds the image already and the
    // flag is valid, nothing is written at all.
    bool skipUnchanged = false;
};

// What a download did, for the caller to tell the user: the counts are those
// of the try that succeeded.
struct DownloadOutcome {
    // The flash held every selected block of the image already, under a
    // valid flag for a flagged image: nothing was written.
    bool upToDate = false;
    // Selected blocks written, and left alone because they held the image.
    uint32_t blocksWritten = 0;
    uint32_t blocksSkipped = 0;
    // Bytes sent to the flash, the flag's writes included.
    uint64_t bytesWritten = 0;
};

// The way into DFU mode, chosen once per procedure: directly when the device
// has a DFU boot loader, otherwise through the boot file. A device found back
// in normal mode between tries is taken into DFU mode again the same way.
struct DfuEntry {
    bool direct = false;
    std::wstring bootPath;
};

// A boot file is the controller's name with this suffix, in the program
// directory.
inline constexpr wchar_t kBootFileSuffix[] = L".bin";

// Sets bootPath to the boot file named after the device's controller, or
// empties it when the configuration names none.
bool ChooseBootFile(CZelUsbDevice* device, const CDfuToolConfig& config, std::wstring& bootPath);

// Asks the device whether it has a DFU boot loader (a device command).
DfuEntry ChooseDfuEntry(CZelUsbDevice* device, const std::wstring& bootPath);

// Switches the device into DFU mode: directly, or by loading the boot file
// into its RAM and configuring its flash.
bool EnterDfuMode(CZelUsbDevice* device, const DfuEntry& entry);

// Finds the device again on its hub port, in whichever mode it shows, and
// makes it ready for the next try: a device in DFU mode gets its flash
// configured, a device back in normal mode is taken into DFU mode again.
bool ReconnectDevice(CZelUsbDevice* device, const CDfuToolConfig& config, const DfuEntry& entry);

// One try at writing the image: (blocks compared,) flag invalidated,
// selected blocks, (read back,) flag last.
bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset, const DownloadOptions& options = {},
                       DownloadOutcome* outcome = nullptr);

// The block mask the configuration gives for the device (normal mode): the
// image mask without the boot loader's blocks and the serial number's block.
uint32_t ComputeBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config,
                          uint16_t chipsetType);

bool DownloadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                      const std::wstring& bootPath, const std::wstring& imagePath,
                      uint32_t flagOffset, uint32_t blockMask, const DownloadOptions& options = {},
                      DownloadOutcome* outcome = nullptr);

// Reads up to 64 KiB of flash from address 0 into the file at outputPath.
bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath);

}  // namespace zel::tool
