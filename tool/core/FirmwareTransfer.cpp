#include "core/FirmwareTransfer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>

#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// The image is written in blocks of 4 KiB, one bit of the 32-bit mask each,
// so bytes from 128 KiB on are never written.
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kMaskBits = 32;
constexpr uint64_t kMaskedImageSize = uint64_t{kBlockSize} * kMaskBits;
constexpr uint32_t kMaskSelectsComputed = 0xFFFF;

// Two bytes of the image, 0xAA 0xAA while the image is valid.
constexpr uint32_t kFlagLength = 2;
constexpr uint8_t kFlagValid = 0xAA;
constexpr uint8_t kFlagErased = 0xFF;
constexpr uint32_t kDefaultFlagOffset = 0x3000;
constexpr uint32_t kDefaultImageMask = 0xFFFFFFFF;

constexpr int kUploadSize = 0x10000;

// Failed tries are followed by pauses of 0, 5, ... 45 s: ten tries.
constexpr uint32_t kPauseStepMs = 5000;
constexpr uint32_t kPauseLimitMs = 50000;

constexpr wchar_t kImageMaskSection[] = L"ImageMask";
constexpr wchar_t kBootLoaderMaskSection[] = L"BootLoaderMask";
constexpr wchar_t kFlagOffsetSection[] = L"FlagOffset";

void Sleep(uint32_t milliseconds) { platform::Current().GetClock().SleepMs(milliseconds); }

// The flag offset is taken as an unsigned offset into the image: only an
// offset whose two bytes lie inside the image can make it flagged.
bool IsFlagged(const WholeFile& image, uint32_t flagOffset) {
    return flagOffset != 0 && flagOffset % kBlockSize == 0 &&
           image.length > uint64_t{flagOffset} + kFlagLength &&
           image.bytes[flagOffset] == kFlagValid && image.bytes[flagOffset + 1] == kFlagValid;
}

void SetFlag(WholeFile& image, uint32_t flagOffset, uint8_t value) {
    image.bytes[flagOffset] = value;
    image.bytes[flagOffset + 1] = value;
}

// The block that holds the serial number is left out of the download: a
// non-zero block-aligned address below 128 KiB names block address / 4 KiB.
uint32_t SerialNumberMask(uint32_t address) {
    if (address == 0 || address % kBlockSize != 0 || address >= kMaskedImageSize) return 0;
    return 1u << (address / kBlockSize);
}

// Runs tries of a transfer until one succeeds, the device is lost, or ten
// have failed; a pause and a reconnection follow each failed try.
template <typename Transfer>
bool TransferWithRetries(CZelUsbDevice* device, const CDfuToolConfig& config, Transfer tryOnce) {
    for (uint32_t pause = 0; pause < kPauseLimitMs; pause += kPauseStepMs) {
        if (!device->IsDeviceAvailable()) return false;
        if (tryOnce()) return true;
        Sleep(pause);
        ReconnectDevice(device, config);
    }
    return false;
}

}  // namespace

bool ChooseBootFile(CZelUsbDevice* device, const CDfuToolConfig& config, std::wstring& bootPath) {
    size_t index = config.ResolveChipsetType(device) >> 8;
    const CNameList* names = config.m_pControllerNames.get();
    if (names == nullptr || index >= names->names.size()) {
        bootPath.clear();
        return false;
    }
    bootPath = config.m_strAppDir + names->names[index] + kBootFileSuffix;
    return true;
}

bool EnterDfuMode(CZelUsbDevice* device, const CDfuToolConfig&, const std::wstring& bootPath) {
    if (device->IsHidDfuBootLoaderSupported()) return device->SwitchToHidDfuModeDirectly();
    WholeFile boot = ReadWholeFile(bootPath);
    if (boot.length == 0 || boot.length > INT_MAX) return false;
    if (!device->SwitchToHidDfuMode(boot.data(), static_cast<int>(boot.length))) return false;
    if (device->ConfigFlash()) return true;
    device->SwitchToNormalMode();
    return false;
}

bool ReconnectDevice(CZelUsbDevice* device, const CDfuToolConfig& config) {
    if (!device->EnumHidDeviceWithTheSameHubPortUntilTimeOut()) return false;
    if (config.m_pFlashInfo && !device->ConfigFlash()) return false;
    return true;
}

bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset) {
    WholeFile image = ReadWholeFile(imagePath);
    if (image.length == 0) return false;
    bool flagged = IsFlagged(image, flagOffset);
    // The flag is invalidated first and written last, so the image is valid
    // on the device only once every selected block has been written.
    if (flagged) {
        SetFlag(image, flagOffset, kFlagErased);
        if (!device->FlashDownload(flagOffset, kFlagLength, image.data() + flagOffset, false))
            return false;
    }
    uint32_t bits = blockMask;
    for (size_t offset = 0; offset < image.length && bits != 0; offset += kBlockSize, bits >>= 1) {
        if ((bits & 1) == 0) continue;
        auto length = static_cast<int>(std::min<size_t>(kBlockSize, image.length - offset));
        if (!device->FlashDownload(static_cast<uint32_t>(offset), length, image.data() + offset, false))
            return false;
    }
    if (!flagged) return true;
    SetFlag(image, flagOffset, kFlagValid);
    return device->FlashProgram(flagOffset, kFlagLength, image.data() + flagOffset, false);
}

uint32_t ComputeBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config,
                          uint16_t chipsetType) {
    uint32_t subVersion = device->GetSubVersion();
    uint32_t imageMask =
        config.GetChipSetting(kImageMaskSection, chipsetType, subVersion, kDefaultImageMask);
    uint32_t bootLoaderMask = config.GetChipSetting(kBootLoaderMaskSection, chipsetType, subVersion,
                                                    device->IsHidDfuBootLoaderSupported() ? 1 : 0);
    uint32_t serialMask = SerialNumberMask(config.ResolveSerialNumberAddr(device));
    return imageMask & ~bootLoaderMask & ~serialMask;
}

bool DownloadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                      const std::wstring& bootPath, const std::wstring& imagePath,
                      uint32_t flagOffset, uint32_t blockMask) {
    // Every configuration lookup and device query happens in normal mode.
    uint16_t chipsetType = config.ResolveChipsetType(device);
    if ((blockMask & kMaskSelectsComputed) == kMaskSelectsComputed)
        blockMask = ComputeBlockMask(device, config, chipsetType);
    if (flagOffset == kConfiguredFlagOffset) {
        flagOffset = config.GetChipSetting(kFlagOffsetSection, chipsetType, device->GetSubVersion(),
                                           kDefaultFlagOffset);
    }
    if (blockMask == 0) return true;
    if (!EnterDfuMode(device, config, bootPath)) return false;
    bool result = TransferWithRetries(device, config, [&] {
        return DownloadImageOnce(device, imagePath, blockMask, flagOffset);
    });
    device->SwitchToNormalMode();
    return result;
}

bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath) {
    // One buffer for the whole run.
    static std::array<unsigned char, kUploadSize> buffer;
    std::ofstream file(platform::ToUtf8(outputPath), std::ios::binary | std::ios::trunc);
    if (!file) return false;
    if (!EnterDfuMode(device, config, bootPath)) return false;
    bool result = TransferWithRetries(device, config, [&] {
        buffer.fill(0);
        int length = kUploadSize;
        if (!device->FlashUpload(0, &length, buffer.data())) return false;
        file.write(reinterpret_cast<const char*>(buffer.data()), length);
        return true;
    });
    // A file that could not be written completely is no upload.
    file.close();
    if (file.fail()) result = false;
    device->SwitchToNormalMode();
    return result;
}

}  // namespace zel::tool
