#include "core/FirmwareTransfer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "core/Progress.h"
#include "core/UploadFile.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// The image is written in blocks of 4 KiB, one bit of the 32-bit mask each,
// so bytes from 128 KiB on are never written.
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kMaskBits = 32;
constexpr uint64_t kMaskedImageSize = kMaskedImageBytes;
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
constexpr int kTries = static_cast<int>(kPauseLimitMs / kPauseStepMs);

constexpr wchar_t kImageMaskSection[] = L"ImageMask";
constexpr wchar_t kBootLoaderMaskSection[] = L"BootLoaderMask";
constexpr wchar_t kFlagOffsetSection[] = L"FlagOffset";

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

// The mode a device shows with the DFU identity.
constexpr int kDfuMode = 1;

// Runs tries of a transfer until one succeeds, the device is lost, or ten
// have failed; a pause and a reconnection follow each failed try. A try
// runs only on a device in DFU mode: one that is back in normal mode and
// could not be taken into DFU mode again is neither written nor read, its
// firmware may answer anything to the flash commands.
// A stop asked for by the caller's observer ends the loop after the try
// without a pause or a reconnection.
template <typename Transfer>
bool TransferWithRetries(CZelUsbDevice* device, const CDfuToolConfig& config, const DfuEntry& entry,
                         Transfer tryOnce) {
    int number = 1;
    for (uint32_t pause = 0; pause < kPauseLimitMs; pause += kPauseStepMs, ++number) {
        if (!device->IsDeviceAvailable() || progress::Stopped()) return false;
        if (number > 1) progress::Try(number, kTries);
        if (device->GetCurrentMode() == kDfuMode && tryOnce()) return true;
        if (progress::Stopped() || !progress::Pause(pause)) return false;
        ReconnectDevice(device, config, entry);
    }
    return false;
}

// The end of every procedure that got the device into DFU mode. After a
// stop, a device whose search was cut short is looked for once more first.
void ReturnToNormalMode(CZelUsbDevice* device) {
    progress::BeginPhase(Phase::ReturningNormal);
    if (progress::Stopped() && !device->IsDeviceAvailable() &&
        !device->EnumHidDeviceInEitherModeWithTheSameHubPort())
        return;
    device->SwitchToNormalMode();
}

// A stretch of flash and the bytes meant for it.
struct Stretch {
    uint32_t offset;
    unsigned char* bytes;
    uint32_t length;
};

// The blocks of an image of `length` bytes that the mask selects, in
// ascending order, without their bytes.
std::vector<Stretch> SelectedBlocks(uint64_t length, uint32_t blockMask) {
    std::vector<Stretch> blocks;
    uint32_t bits = blockMask;
    for (uint64_t offset = 0; offset < length && bits != 0; offset += kBlockSize, bits >>= 1) {
        if ((bits & 1) == 0) continue;
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, length - offset));
        blocks.push_back({static_cast<uint32_t>(offset), nullptr, size});
    }
    return blocks;
}

// The same blocks with the image's bytes.
std::vector<Stretch> SelectedBlocks(WholeFile& image, uint32_t blockMask) {
    std::vector<Stretch> blocks = SelectedBlocks(image.length, blockMask);
    for (Stretch& block : blocks) block.bytes = image.data() + block.offset;
    return blocks;
}

// Reads the flash under the stretches, given in ascending order, each run of
// adjoining ones in one upload; `differs` tells for each stretch whether the
// flash holds other bytes. False when a read fails or comes back short.
bool CompareWithFlash(CZelUsbDevice* device, const std::vector<Stretch>& stretches, std::vector<bool>& differs) {
    differs.assign(stretches.size(), false);
    std::vector<unsigned char> buffer;
    for (size_t first = 0; first < stretches.size();) {
        size_t last = first + 1;
        uint64_t end = uint64_t{stretches[first].offset} + stretches[first].length;
        for (; last < stretches.size() && stretches[last].offset == end; ++last) end += stretches[last].length;
        const uint32_t start = stretches[first].offset;
        const auto length = static_cast<int>(end - start);
        buffer.assign(static_cast<size_t>(length), 0);
        int received = length;
        {
            progress::Counting counting;
            if (!device->FlashUpload(start, &received, buffer.data()) || received != length) return false;
        }
        progress::Moved(static_cast<uint64_t>(length));
        for (size_t k = first; k < last; ++k) {
            const Stretch& stretch = stretches[k];
            differs[k] = std::memcmp(buffer.data() + (stretch.offset - start), stretch.bytes, stretch.length) != 0;
        }
        first = last;
    }
    return true;
}

uint64_t TotalLength(const std::vector<Stretch>& stretches) {
    uint64_t total = 0;
    for (const Stretch& stretch : stretches) total += stretch.length;
    return total;
}

// Reads back what the try wrote and compares it with what was sent.
bool ReadsBackAsWritten(CZelUsbDevice* device, std::vector<Stretch> written) {
    std::sort(written.begin(), written.end(), [](const Stretch& a, const Stretch& b) { return a.offset < b.offset; });
    progress::BeginPhase(Phase::Verifying, TotalLength(written));
    std::vector<bool> differs;
    return CompareWithFlash(device, written, differs) && std::find(differs.begin(), differs.end(), true) == differs.end();
}

// Whether the block loop writes the block that starts at the flag offset
// (a flagged image reaches past it, so only the mask decides).
bool MaskSelects(uint32_t blockMask, uint32_t offset) {
    const uint32_t block = offset / kBlockSize;
    return block < kMaskBits && ((blockMask >> block) & 1) != 0;
}

// The flag of a flagged image. When the try writes the flag's block anyway,
// the flag is the two bytes alone. When the mask leaves that block out, the
// block is read from the device once, before the procedure first writes it,
// and each flag write sends the whole block with only the two flag bytes
// changed (a flag offset is a multiple of 4 KiB: they are the block's first
// two): a device may erase the whole sector that a download lands in, and
// the block must keep what it holds (a serial number, for one), also when a
// try is cut off in the middle of rewriting it.
class ImageFlag {
public:
    ImageFlag(CZelUsbDevice* device, uint32_t offset, uint32_t blockMask)
        : device_(device), offset_(offset), blockWritten_(MaskSelects(blockMask, offset)) {}

    bool Invalidate(WholeFile& image, std::vector<Stretch>& written) {
        SetFlag(image, offset_, kFlagErased);
        if (blockWritten_) return device_->FlashDownload(offset_, kFlagLength, image.data() + offset_, false);
        if (!ReadKeptBlock()) return false;
        kept_[0] = kept_[1] = kFlagErased;
        if (!device_->FlashDownload(offset_, kBlockSize, kept_.data(), false)) return false;
        written.push_back({offset_, kept_.data(), kBlockSize});
        return true;
    }

    uint32_t Offset() const { return offset_; }
    // Whether the mask selects the flag's block, so that the image gives it.
    bool BlockSelected() const { return blockWritten_; }
    // Bytes that each flag write sends.
    uint32_t WriteLength() const { return blockWritten_ ? kFlagLength : kBlockSize; }

    // Reads the flag as the device holds it now.
    bool ReadIsValid(bool& valid) const {
        unsigned char flag[kFlagLength] = {};
        int length = kFlagLength;
        if (!device_->FlashUpload(offset_, &length, flag) || length != static_cast<int>(kFlagLength)) return false;
        valid = flag[0] == kFlagValid && flag[1] == kFlagValid;
        return true;
    }

    bool Commit(WholeFile& image) {
        SetFlag(image, offset_, kFlagValid);
        if (blockWritten_) return device_->FlashProgram(offset_, kFlagLength, image.data() + offset_, false);
        kept_[0] = kept_[1] = kFlagValid;
        return device_->FlashProgram(offset_, kBlockSize, kept_.data(), false);
    }

private:
    bool ReadKeptBlock() {
        if (!kept_.empty()) return true;
        std::vector<unsigned char> block(kBlockSize, 0);
        int length = kBlockSize;
        if (!device_->FlashUpload(offset_, &length, block.data()) || length != static_cast<int>(kBlockSize))
            return false;
        kept_ = std::move(block);
        return true;
    }

    CZelUsbDevice* device_;
    uint32_t offset_;
    bool blockWritten_;
    std::vector<unsigned char> kept_;
};

// Leaves in `blocks` those that the flash does not hold already. `needed`
// turns false when nothing needs writing: every block holds the image and a
// flagged image's flag is valid on the device. As soon as any block is
// written the flag is invalidated, which may erase the whole sector of the
// flag's block; a selected flag's block is then written as well, from the
// image (which the compare found on the flash), so that it ends up whole.
bool KeepChangedBlocks(CZelUsbDevice* device, bool flagged, const ImageFlag& flag, std::vector<Stretch>& blocks,
                       bool& needed) {
    progress::BeginPhase(Phase::Comparing, TotalLength(blocks));
    std::vector<bool> differs;
    if (!CompareWithFlash(device, blocks, differs)) return false;
    bool flagValid = true;
    if (flagged && !flag.BlockSelected() && !flag.ReadIsValid(flagValid)) return false;
    needed = !flagValid || std::find(differs.begin(), differs.end(), true) != differs.end();
    std::vector<Stretch> changed;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const bool flagsBlock = flagged && blocks[k].offset == flag.Offset();
        if (differs[k] || (needed && flagsBlock)) changed.push_back(blocks[k]);
    }
    blocks = std::move(changed);
    return true;
}

// One try of the download, with the flag that the procedure's tries share.
bool TryDownload(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask, ImageFlag& flag,
                 const DownloadOptions& options, DownloadOutcome& outcome) {
    outcome = {};
    WholeFile image = ReadWholeFile(imagePath);
    if (image.length == 0) return false;
    bool flagged = IsFlagged(image, flag.Offset());
    std::vector<Stretch> blocks = SelectedBlocks(image, blockMask);
    const auto selected = static_cast<uint32_t>(blocks.size());
    if (options.skipUnchanged) {
        bool needed = true;
        if (!KeepChangedBlocks(device, flagged, flag, blocks, needed)) return false;
        outcome.upToDate = !needed;
    }
    outcome.blocksWritten = static_cast<uint32_t>(blocks.size());
    outcome.blocksSkipped = selected - outcome.blocksWritten;
    if (outcome.upToDate) {
        progress::UpToDate();
        return true;
    }
    if (progress::Stopped()) return false;
    progress::BeginPhase(Phase::Writing, TotalLength(blocks));
    std::vector<Stretch> written;
    // The flag is invalidated first and written last, so the image is valid
    // on the device only once every selected block has been written.
    if (flagged) {
        if (!flag.Invalidate(image, written)) return false;
        outcome.bytesWritten += flag.WriteLength();
    }
    for (const Stretch& block : blocks) {
        if (progress::Stopped()) return false;
        {
            progress::Counting counting;
            if (!device->FlashDownload(block.offset, static_cast<int>(block.length), block.bytes, false))
                return false;
        }
        progress::Moved(block.length);
        outcome.bytesWritten += block.length;
        written.push_back(block);
    }
    if (options.verify && !ReadsBackAsWritten(device, written)) return false;
    // A stop asked for while the image was written or read back leaves the
    // flag invalid.
    if (progress::Stopped()) return false;
    if (!flagged) return true;
    progress::BeginPhase(Phase::Committing);
    if (!flag.Commit(image)) return false;
    outcome.bytesWritten += flag.WriteLength();
    return true;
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

DfuEntry ChooseDfuEntry(CZelUsbDevice* device, const std::wstring& bootPath) {
    return {device->IsHidDfuBootLoaderSupported(), bootPath};
}

bool EnterDfuMode(CZelUsbDevice* device, const DfuEntry& entry) {
    progress::BeginPhase(Phase::EnteringDfu);
    if (entry.direct) return device->SwitchToHidDfuModeDirectly();
    WholeFile boot = ReadWholeFile(entry.bootPath);
    if (boot.length == 0 || boot.length > INT_MAX) return false;
    if (!device->SwitchToHidDfuMode(boot.data(), static_cast<int>(boot.length))) return false;
    if (device->ConfigFlash()) return true;
    device->SwitchToNormalMode();
    return false;
}

bool ReconnectDevice(CZelUsbDevice* device, const CDfuToolConfig& config, const DfuEntry& entry) {
    if (!device->EnumHidDeviceInEitherModeWithTheSameHubPort()) return false;
    // A device may come back in normal mode, after a power loss for one.
    if (device->GetCurrentMode() != kDfuMode) return EnterDfuMode(device, entry);
    if (config.m_pFlashInfo && !device->ConfigFlash()) return false;
    return true;
}

bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset, const DownloadOptions& options, DownloadOutcome* outcome) {
    ImageFlag flag(device, flagOffset, blockMask);
    DownloadOutcome ignored;
    return TryDownload(device, imagePath, blockMask, flag, options, outcome != nullptr ? *outcome : ignored);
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
                      uint32_t flagOffset, uint32_t blockMask, const DownloadOptions& options,
                      DownloadOutcome* outcome) {
    // Every configuration lookup and device query happens in normal mode.
    uint16_t chipsetType = config.ResolveChipsetType(device);
    if ((blockMask & kMaskSelectsComputed) == kMaskSelectsComputed)
        blockMask = ComputeBlockMask(device, config, chipsetType);
    if (flagOffset == kConfiguredFlagOffset) {
        flagOffset = config.GetChipSetting(kFlagOffsetSection, chipsetType, device->GetSubVersion(),
                                           kDefaultFlagOffset);
    }
    progress::Start(false, device, TotalLength(SelectedBlocks(FileLength(imagePath), blockMask)));
    if (blockMask == 0) return true;
    const DfuEntry entry = ChooseDfuEntry(device, bootPath);
    if (!EnterDfuMode(device, entry)) {
        if (progress::Stopped()) ReturnToNormalMode(device);
        return false;
    }
    ImageFlag flag(device, flagOffset, blockMask);
    DownloadOutcome ignored;
    DownloadOutcome& tried = outcome != nullptr ? *outcome : ignored;
    bool result = TransferWithRetries(
        device, config, entry, [&] { return TryDownload(device, imagePath, blockMask, flag, options, tried); });
    ReturnToNormalMode(device);
    return result;
}

bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath) {
    // One buffer for the whole run.
    static std::array<unsigned char, kUploadSize> buffer;
    // An output that cannot be made fails the upload before the device is
    // touched; an existing file is replaced only by a whole upload.
    CUploadFile file;
    if (!file.Open(platform::ToUtf8(outputPath))) return false;
    progress::Start(true, device, kUploadSize);
    const DfuEntry entry = ChooseDfuEntry(device, bootPath);
    if (!EnterDfuMode(device, entry)) {
        if (progress::Stopped()) ReturnToNormalMode(device);
        return false;
    }
    size_t uploaded = 0;
    bool result = TransferWithRetries(device, config, entry, [&] {
        buffer.fill(0);
        int length = kUploadSize;
        progress::BeginPhase(Phase::Reading, kUploadSize);
        {
            progress::Counting counting;
            if (!device->FlashUpload(0, &length, buffer.data())) return false;
        }
        progress::Moved(static_cast<uint64_t>(length));
        uploaded = static_cast<size_t>(length);
        return true;
    });
    // A file that could not be written completely is no upload.
    if (result) result = file.Write(buffer.data(), uploaded) && file.Commit();
    ReturnToNormalMode(device);
    return result;
}

}  // namespace zel::tool
