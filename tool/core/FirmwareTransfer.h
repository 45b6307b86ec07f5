// The download and upload procedures the tool runs on the device it picked:
// into DFU mode, the transfer with retries, and back to normal mode.
#pragma once

#include <cstdint>
#include <string>

#include "ZelHidApi.h"
#include "core/DfuToolConfig.h"

namespace zel::tool {

// A block mask whose low 16 bits are all set asks for the mask computed from
// the configuration; a flag offset of 0 for the configured offset.
inline constexpr uint32_t kComputeBlockMask = 0xFFFFFFFF;
inline constexpr uint32_t kConfiguredFlagOffset = 0;

// A boot file is the controller's name with this suffix, in the program
// directory.
inline constexpr wchar_t kBootFileSuffix[] = L".bin";

// Sets bootPath to the boot file named after the device's controller, or
// empties it when the configuration names none.
bool ChooseBootFile(CZelUsbDevice* device, const CDfuToolConfig& config, std::wstring& bootPath);

// Switches the device into DFU mode: directly when it has a DFU boot loader,
// otherwise by loading the boot file into its RAM and configuring its flash.
bool EnterDfuMode(CZelUsbDevice* device, const CDfuToolConfig& config, const std::wstring& bootPath);

// Finds the device again on its hub port and configures its flash.
bool ReconnectDevice(CZelUsbDevice* device, const CDfuToolConfig& config);

// One try at writing the image: flag invalidated, selected blocks, flag last.
bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset);

// The block mask the configuration gives for the device (normal mode): the
// image mask without the boot loader's blocks and the serial number's block.
uint32_t ComputeBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config,
                          uint16_t chipsetType);

bool DownloadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                      const std::wstring& bootPath, const std::wstring& imagePath,
                      uint32_t flagOffset, uint32_t blockMask);

// Reads up to 64 KiB of flash from address 0 into the file at outputPath.
bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath);

}  // namespace zel::tool
