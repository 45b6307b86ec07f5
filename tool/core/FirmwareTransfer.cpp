#include "core/FirmwareTransfer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "core/Explain.h"
#include "core/PlantedFault.h"
#include "core/Progress.h"
#include "core/UploadFile.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"
#include "protocol/CommandReport.h"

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
// What erased flash reads as.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kFlagErased = kErased;
constexpr uint32_t kDefaultFlagOffset = 0x3000;
constexpr uint32_t kDefaultImageMask = 0xFFFFFFFF;

constexpr int kUploadSize = 0x10000;

// Failed tries are followed by pauses of 0, 5, ... 45 s: ten tries.
constexpr uint32_t kPauseStepMs = 5000;
constexpr uint32_t kPauseLimitMs = 50000;
constexpr int kTries = static_cast<int>(kPauseLimitMs / kPauseStepMs);

constexpr wchar_t kImageMaskSection[] = L"ImageMask";
constexpr wchar_t kBootLoaderMaskSection[] = L"BootLoaderMask";
constexpr wchar_t kSerialNumberAddrSection[] = L"SerialNumberAddr";
constexpr wchar_t kFlagOffsetSection[] = L"FlagOffset";
// The boot loader of a device with one lives in block 0.
constexpr uint32_t kBlockZero = 1;

// The image as a download uses it, read once per procedure: the bytes the
// mask can select (the first 128 KiB at most) followed by 0xFF up to the end
// of their last block, which is what a download leaves there (it erases the
// sector), and the length of the whole file.
struct Image {
    std::vector<uint8_t> bytes;
    uint64_t length = 0;
    // The image holds 0xAA 0xAA at a flag offset that can be one.
    bool flagged = false;

    uint8_t* data() { return bytes.data(); }
};

// The flag offset is taken as an unsigned offset into the image: only an
// offset whose two bytes lie inside the image can make it flagged. Two bytes
// beyond the first 128 KiB are read from the file on their own.
bool ReadFlag(const std::wstring& path, const Image& image, uint32_t flagOffset, bool& flagged) {
    flagged = false;
    if (flagOffset == 0 || flagOffset % kBlockSize != 0 || image.length <= uint64_t{flagOffset} + kFlagLength)
        return true;
    std::vector<uint8_t> flag;
    if (uint64_t{flagOffset} + kFlagLength <= kMaskedImageSize) {
        flag.assign(image.bytes.begin() + flagOffset, image.bytes.begin() + flagOffset + kFlagLength);
    } else if (!ReadFileBytes(path, flagOffset, kFlagLength, flag)) {
        return false;
    }
    flagged = flag[0] == kFlagValid && flag[1] == kFlagValid;
    return true;
}

bool ReadImage(const std::wstring& path, uint32_t flagOffset, Image& image) {
    FileHead head;
    if (!ReadFileHead(path, kMaskedImageSize, head)) return false;
    image.length = head.length;
    image.bytes = std::move(head.bytes);
    const size_t whole = (image.bytes.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
    image.bytes.resize(whole, kErased);
    return ReadFlag(path, image, flagOffset, image.flagged);
}

// Only a flag inside the first 128 KiB is ever written from the image's
// bytes: a flag's block beyond them is never selected.
void SetFlag(Image& image, uint32_t flagOffset, uint8_t value) {
    image.bytes[flagOffset] = value;
    image.bytes[flagOffset + 1] = value;
}

// The block that holds the serial number is left out of the download: a
// non-zero block-aligned address below 128 KiB names block address / 4 KiB.
uint32_t SerialNumberMask(uint32_t address) {
    if (address == 0 || address % kBlockSize != 0 || address >= kMaskedImageSize) return 0;
    return 1u << (address / kBlockSize);
}

// The identity the HID interface that the device object holds shows: after
// a search, that of whatever was found on the port. (The object keeps the
// identity it was listed with.)
DeviceIdentity ShownIdentity(CZelUsbDevice* device) {
    DeviceIdentity identity;
    const std::wstring path = device->GetDevicePath();
    for (const zel::HidInterfaceInfo& info : zel::ListHidInterfaces()) {
        if (info.path != path) continue;
        identity.vendorId = info.vendorId;
        identity.productId = info.productId;
    }
    identity.serialNumber = device->GetSerialNumber();
    return identity;
}

// The device a procedure began with shows the same vendor ID, product ID and
// (when it had one) serial number.
bool IsSameUnit(const DeviceIdentity& start, const DeviceIdentity& found) {
    if constexpr (Planted(Plant::AnotherUnitWritten)) return true;
    return start.vendorId == found.vendorId && start.productId == found.productId &&
           (start.serialNumber.empty() || start.serialNumber == found.serialNumber);
}

// Runs tries of a transfer until one succeeds, the device is lost, or ten
// have failed; a pause and a reconnection follow each failed try. A try
// runs only on a device in DFU mode: one that is back in normal mode and
// could not be taken into DFU mode again is neither written nor read, its
// firmware may answer anything to the flash commands. Another device found
// on the port ends the tries at once.
// A stop asked for by the caller's observer ends the loop after the try
// without a pause or a reconnection.
// `cause` learns how many tries were made and which command failed in the
// last one: what a reconnection between tries sends is not a try's failure.
template <typename Transfer>
bool TransferWithRetries(CZelUsbDevice* device, TrySession& session, FailureCause& cause, Transfer tryOnce) {
    int number = 1;
    constexpr bool kEndless = Planted(Plant::TriesWithoutEnd);
    for (uint32_t pause = 0; pause < kPauseLimitMs || kEndless; pause += kPauseStepMs, ++number) {
        if constexpr (kEndless) pause = std::min(pause, kPauseLimitMs - kPauseStepMs);
        if (!device->IsDeviceAvailable() || progress::Stopped()) return false;
        if (number > 1) progress::Try(number, kTries);
        if (device->GetCurrentMode() == kDfuMode) {
            ClearCommandFailures();
            cause.tries = number;
            const bool done = tryOnce();
            TakeCommandFailure(cause);
            if (done) {
                cause.command = {};
                return true;
            }
        }
        if (progress::Stopped() || !progress::Pause(pause)) return false;
        ReconnectDevice(device, session);
        if (session.other) return false;
    }
    return false;
}

// Whether the HID interface that the device object holds is still on the
// bus (nothing is sent): a device that left in the middle of a command keeps
// its handle until something looks for it again.
bool StillOnTheBus(CZelUsbDevice* device) {
    if (!device->IsDeviceAvailable()) return false;
    const std::wstring path = device->GetDevicePath();
    for (const zel::HidInterfaceInfo& info : zel::ListHidInterfaces())
        if (info.path == path) return true;
    return false;
}

// The end of every procedure that got the device into DFU mode. A device
// that is no longer on the bus (it left in the middle of a command, or a
// search ended before it came back, or a stop cut the search short) is
// looked for once more first, in either mode: one that comes back in DFU
// mode must still be asked back into normal mode, which the switch's own
// search, looking for the normal-mode device alone, would pass over.
// Whether the device is back in normal mode.
bool ReturnToNormalMode(CZelUsbDevice* device) {
    progress::BeginPhase(Phase::ReturningNormal);
    if constexpr (Planted(Plant::LastSearchInNormalModeOnly)) {
        const bool lost = progress::Stopped() && !device->IsDeviceAvailable();
        if (lost && !device->EnumHidDeviceInEitherModeWithTheSameHubPort()) return false;
        return device->SwitchToNormalMode();
    }
    if (!StillOnTheBus(device) && !device->EnumHidDeviceInEitherModeWithTheSameHubPort()) return false;
    return device->SwitchToNormalMode();
}

// Ends a search on the port once it has waited this long: the port is
// looked at first a second after the search begins.
class ShortSearch : public zel::CProgressSink {
public:
    static constexpr uint64_t kLimitMs = 2000;

    ShortSearch() : previous_(zel::SetProgressSink(this)) {}
    ~ShortSearch() override { zel::SetProgressSink(previous_); }
    ShortSearch(const ShortSearch&) = delete;
    ShortSearch& operator=(const ShortSearch&) = delete;

    bool OnProgress(const zel::ProgressEvent& event) override {
        return event.kind != zel::ProgressEvent::Kind::Waiting || event.elapsedMs < kLimitMs;
    }

private:
    zel::CProgressSink* previous_;
};

// After a return to normal mode that failed: whether the device is on its
// port in DFU mode (its boot loader kept it there), back in normal mode
// after all, or gone. One short look, not a whole search: a device that is
// gone would keep the run waiting minutes for its message.
void LookWhereTheDeviceIs(CZelUsbDevice* device, DownloadOutcome& outcome) {
    bool found = false;
    {
        ShortSearch search;
        found = device->EnumHidDeviceInEitherModeWithTheSameHubPort();
    }
    outcome.stayedInDfuMode = found && device->GetCurrentMode() == kDfuMode;
    outcome.notBack = !found;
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
std::vector<Stretch> SelectedBlocks(Image& image, uint32_t blockMask) {
    std::vector<Stretch> blocks = SelectedBlocks(image.length, blockMask);
    for (Stretch& block : blocks) block.bytes = image.data() + block.offset;
    return blocks;
}

// The whole 4 KiB under each block, as a full write leaves it: a last block
// shorter than 4 KiB with the image's 0xFF padding after it.
std::vector<Stretch> WholeBlocks(std::vector<Stretch> blocks) {
    for (Stretch& block : blocks) block.length = kBlockSize;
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

// Reads back what the try wrote and compares it with what a full write
// leaves there: a last block shorter than 4 KiB is compared with its 0xFF
// padding too, since a flash that did not erase the sector keeps old bytes
// behind the image.
bool ReadsBackAsWritten(CZelUsbDevice* device, std::vector<Stretch> written) {
    if constexpr (!Planted(Plant::PaddingNotReadBack)) written = WholeBlocks(std::move(written));
    std::sort(written.begin(), written.end(), [](const Stretch& a, const Stretch& b) { return a.offset < b.offset; });
    progress::BeginPhase(Phase::Verifying, TotalLength(written));
    std::vector<bool> differs;
    if (!CompareWithFlash(device, written, differs)) return false;
    const auto first = std::find(differs.begin(), differs.end(), true);
    if (first == differs.end()) return true;
    const Stretch& block = written[static_cast<size_t>(first - differs.begin())];
    zel::CommandFailure failure;
    failure.code = protocol::kCmdFlashUpload;
    failure.name = zel::GetCommandName(protocol::kCmdFlashUpload);
    failure.flash = true;
    failure.address = block.offset;
    failure.length = block.length;
    failure.answer = true;
    failure.detail = "the flash reads back other bytes than were written";
    NoteUnfitAnswer(failure);
    return false;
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
//
// The flag also remembers whether a try invalidated it and no commit has
// been seen to take since: the device should then show it invalid, and a
// valid one is not believed.
class ImageFlag {
public:
    ImageFlag(CZelUsbDevice* device, uint32_t offset, uint32_t blockMask)
        : device_(device), offset_(offset), blockWritten_(MaskSelects(blockMask, offset)) {}

    bool Invalidate(Image& image, std::vector<Stretch>& written) {
        uncommitted_ = true;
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

    bool Commit(Image& image) {
        if (blockWritten_) {
            SetFlag(image, offset_, kFlagValid);
            return device_->FlashProgram(offset_, kFlagLength, image.data() + offset_, false);
        }
        kept_[0] = kept_[1] = kFlagValid;
        return device_->FlashProgram(offset_, kBlockSize, kept_.data(), false);
    }

    // The commit was seen to take (read back, or acknowledged when nothing
    // is read back).
    void Committed() { uncommitted_ = false; }
    // A try invalidated the flag, and no commit was seen to take since.
    bool Uncommitted() const { return uncommitted_; }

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
    bool uncommitted_ = false;
    std::vector<unsigned char> kept_;
};

// Leaves in `blocks` those that the flash does not hold already, each
// compared over its whole 4 KiB with what a full write leaves there. `needed`
// turns false when nothing needs writing: every block holds the image and a
// flagged image's flag is valid on the device, and believed (no earlier try
// left it invalidated without a commit that took). As soon as any block is
// written the flag is invalidated, which may erase the whole sector of the
// flag's block; a selected flag's block is then written as well, from the
// image (which the compare found on the flash), so that it ends up whole.
bool KeepChangedBlocks(CZelUsbDevice* device, bool flagged, const ImageFlag& flag, std::vector<Stretch>& blocks,
                       bool& needed) {
    const std::vector<Stretch> whole = Planted(Plant::PaddingNotCompared) ? blocks : WholeBlocks(blocks);
    progress::BeginPhase(Phase::Comparing, TotalLength(whole));
    std::vector<bool> differs;
    if (!CompareWithFlash(device, whole, differs)) return false;
    bool flagValid = true;
    if (flagged && !flag.BlockSelected() && !flag.ReadIsValid(flagValid)) return false;
    if (flagged && flag.Uncommitted()) flagValid = false;
    needed = !flagValid || std::find(differs.begin(), differs.end(), true) != differs.end();
    std::vector<Stretch> changed;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const bool flagsBlock = flagged && blocks[k].offset == flag.Offset();
        if (differs[k] || (needed && flagsBlock)) changed.push_back(blocks[k]);
    }
    blocks = std::move(changed);
    return true;
}

// What a try counts; the rest of the outcome is the procedure's.
void ClearTryCounts(DownloadOutcome& outcome) {
    outcome.upToDate = false;
    outcome.blocksWritten = 0;
    outcome.blocksSkipped = 0;
    outcome.bytesWritten = 0;
    outcome.writtenMask = 0;
    outcome.verified = false;
}

uint32_t MaskOf(const std::vector<Stretch>& blocks) {
    uint32_t mask = 0;
    for (const Stretch& block : blocks) mask |= 1u << (block.offset / kBlockSize);
    return mask;
}

// Commits the flag; with verification, reads it back and fails the try when
// the device does not hold it valid (a flag that cannot be written leaves an
// image the boot loader will never start).
bool CommitFlag(ImageFlag& flag, Image& image, const DownloadOptions& options, DownloadOutcome& outcome) {
    progress::BeginPhase(Phase::Committing);
    if (!flag.Commit(image)) return false;
    outcome.bytesWritten += flag.WriteLength();
    bool valid = true;
    if (options.verify && !Planted(Plant::FlagNotReadBack) && !flag.ReadIsValid(valid)) return false;
    if (!valid) {
        outcome.flagDidNotTake = true;
        return false;
    }
    flag.Committed();
    return true;
}

// One try of the download, on a fresh copy of the image, with the flag that
// the procedure's tries share.
bool TryDownload(CZelUsbDevice* device, const Image& original, uint32_t blockMask, ImageFlag& flag,
                 const DownloadOptions& options, DownloadOutcome& outcome) {
    ClearTryCounts(outcome);
    Image image = original;
    const bool flagged = image.flagged;
    std::vector<Stretch> blocks = SelectedBlocks(image, blockMask);
    const auto selected = static_cast<uint32_t>(blocks.size());
    if (options.skipUnchanged) {
        bool needed = true;
        if (!KeepChangedBlocks(device, flagged, flag, blocks, needed)) return false;
        outcome.upToDate = !needed;
        outcome.compared = true;
    }
    outcome.blocksWritten = static_cast<uint32_t>(blocks.size());
    outcome.blocksSkipped = selected - outcome.blocksWritten;
    outcome.writtenMask = MaskOf(blocks);
    if (outcome.upToDate) {
        progress::UpToDate();
        return true;
    }
    // A dry run ends where the first write would begin.
    if (options.dryRun != DryRun::Off) {
        outcome.blocksWritten = 0;
        return true;
    }
    if (progress::Stopped()) return false;
    progress::BeginPhase(Phase::Writing, TotalLength(blocks));
    std::vector<Stretch> written;
    // The flag is invalidated first and written last, so the image is valid
    // on the device only once every selected block has been written.
    if (flagged && !Planted(Plant::FlagNotInvalidatedFirst)) {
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
    outcome.verified = options.verify;
    // A stop asked for while the image was written or read back leaves the
    // flag invalid.
    if (progress::Stopped()) return false;
    return !flagged || CommitFlag(flag, image, options, outcome);
}

// The mask the download uses: the caller's, the one computed from the
// configuration (in normal mode), or for a device found in DFU mode the one
// its record or the configuration's most careful reading gives.
uint32_t ChooseBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config, uint16_t chipsetType,
                         uint32_t blockMask, bool asGiven) {
    if ((asGiven && !Planted(Plant::MagicMaskFromConfig)) || !AsksForComputedMask(blockMask)) return blockMask;
    if (device->GetCurrentMode() == kDfuMode) return MasksForDfuModeDevice(device, config).blockMask;
    return ComputeBlockMask(device, config, chipsetType);
}

// Back in normal mode, a device that began there and now shows another
// identity is said so (a new firmware may change it), not failed.
void NoteIdentityAtEnd(CZelUsbDevice* device, bool beganInNormalMode, DownloadOutcome& outcome) {
    if (!beganInNormalMode || Planted(Plant::IdentityChangeUnsaid)) return;
    const DeviceIdentity end = ShownIdentity(device);
    if (!(end == outcome.identityAtStart)) outcome.identityAtEnd = end;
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
    ReturnToNormalMode(device);
    return false;
}

bool AsksForComputedMask(uint32_t blockMask) {
    return (blockMask & kMaskSelectsComputed) == kMaskSelectsComputed;
}

DeviceIdentity StartIdentity(CZelUsbDevice* device) {
    return {device->GetVendorID(), device->GetProductID(), device->GetSerialNumber()};
}

std::string DescribeIdentity(const DeviceIdentity& identity) {
    const std::string serial = platform::ToUtf8(identity.serialNumber);
    return Hex(identity.vendorId, 4) + ":" + Hex(identity.productId, 4) +
           (serial.empty() ? ", no serial number" : ", serial " + Printable(serial));
}

bool ReconnectDevice(CZelUsbDevice* device, TrySession& session) {
    if (!device->EnumHidDeviceInEitherModeWithTheSameHubPort()) return false;
    // A device may come back in normal mode, after a power loss for one. Only
    // the unit the procedure began with is taken into DFU mode again: another
    // one plugged into the port meanwhile is left alone.
    if (device->GetCurrentMode() != kDfuMode) {
        const DeviceIdentity found = ShownIdentity(device);
        if (!IsSameUnit(session.start, found)) {
            session.other = found;
            return false;
        }
        return EnterDfuMode(device, session.entry);
    }
    if (session.config.m_pFlashInfo && !device->ConfigFlash()) return false;
    return true;
}

bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset, const DownloadOptions& options, DownloadOutcome* outcome) {
    Image image;
    if (!ReadImage(imagePath, flagOffset, image)) return false;
    ImageFlag flag(device, flagOffset, blockMask);
    DownloadOutcome ignored;
    return TryDownload(device, image, blockMask, flag, options, outcome != nullptr ? *outcome : ignored);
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

DfuModeMasks MasksForDfuModeDevice(CZelUsbDevice* device, const CDfuToolConfig& config) {
    if constexpr (Planted(Plant::DfuModeMaskGuessed))
        return {ComputeBlockMask(device, config, config.ResolveChipsetType(device)), true};
    return {CarefulBlockMask(device, config), false};
}

uint32_t CarefulBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config) {
    uint32_t mask = config.GetChipSetting(kImageMaskSection, config.ResolveChipsetType(device),
                                          device->GetSubVersion(), kDefaultImageMask);
    for (uint32_t bootLoaderMask : config.GetAllChipSettings(kBootLoaderMaskSection)) mask &= ~bootLoaderMask;
    for (uint32_t address : config.GetAllChipSettings(kSerialNumberAddrSection)) mask &= ~SerialNumberMask(address);
    return mask & ~kBlockZero;
}

bool DownloadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                      const std::wstring& bootPath, const std::wstring& imagePath,
                      uint32_t flagOffset, uint32_t blockMask, const DownloadOptions& options,
                      DownloadOutcome* outcome) {
    DownloadOutcome ignored;
    DownloadOutcome& result = outcome != nullptr ? *outcome : ignored;
    result = {};
    result.identityAtStart = StartIdentity(device);
    const bool beganInNormalMode = device->GetCurrentMode() != kDfuMode;
    // Every configuration lookup and device query happens in normal mode.
    uint16_t chipsetType = config.ResolveChipsetType(device);
    blockMask = ChooseBlockMask(device, config, chipsetType, blockMask, options.maskAsGiven);
    if (flagOffset == kConfiguredFlagOffset) {
        flagOffset = config.GetChipSetting(kFlagOffsetSection, chipsetType, device->GetSubVersion(),
                                           kDefaultFlagOffset);
    }
    result.blockMask = blockMask;
    // The image is read once, before the device is touched.
    Image image;
    if (!ReadImage(imagePath, flagOffset, image)) {
        result.imageUnreadable = true;
        return false;
    }
    result.flagOffset = flagOffset;
    result.imageLength = image.length;
    result.flagged = image.flagged;
    const uint64_t total = TotalLength(SelectedBlocks(image.length, blockMask));
    if (options.refuseEmptySelection && total == 0 && !Planted(Plant::EmptySelectionDone)) {
        result.nothingSelected = true;
        return false;
    }
    progress::Start(false, device, total);
    if (blockMask == 0) return true;
    // Without a switch the blocks that would be written are not known.
    if (options.dryRun == DryRun::NoSwitch) return true;
    TrySession session{config, ChooseDfuEntry(device, bootPath), result.identityAtStart, std::nullopt};
    ClearCommandFailures();
    if (!EnterDfuMode(device, session.entry)) {
        TakeCommandFailure(result.cause);
        if (progress::Stopped()) ReturnToNormalMode(device);
        return false;
    }
    ImageFlag flag(device, flagOffset, blockMask);
    bool ok = TransferWithRetries(device, session, result.cause,
                                  [&] { return TryDownload(device, image, blockMask, flag, options, result); });
    result.otherDevice = session.other;
    const bool back = ReturnToNormalMode(device);
    if (session.other) return false;
    if (!back && options.requireNormalMode && ok && !Planted(Plant::StayedInDfuModeIsSuccess)) {
        LookWhereTheDeviceIs(device, result);
        ok = !result.stayedInDfuMode && !result.notBack;
    }
    if (device->GetCurrentMode() != kDfuMode && device->IsDeviceAvailable())
        NoteIdentityAtEnd(device, beganInNormalMode, result);
    // A flag that did not take in one try and did in a later one is no news.
    if (ok) result.flagDidNotTake = false;
    return ok;
}

bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath, FailureCause* cause) {
    FailureCause ignored;
    FailureCause& failure = cause != nullptr ? *cause : ignored;
    failure = {};
    // One buffer for the whole run.
    static std::array<unsigned char, kUploadSize> buffer;
    // An output that cannot be made fails the upload before the device is
    // touched; an existing file is replaced only by a whole upload.
    CUploadFile file;
    if (!file.Open(platform::ToUtf8(outputPath))) return false;
    progress::Start(true, device, kUploadSize);
    TrySession session{config, ChooseDfuEntry(device, bootPath), StartIdentity(device), std::nullopt};
    ClearCommandFailures();
    if (!EnterDfuMode(device, session.entry)) {
        TakeCommandFailure(failure);
        if (progress::Stopped()) ReturnToNormalMode(device);
        return false;
    }
    size_t uploaded = 0;
    bool result = TransferWithRetries(device, session, failure, [&] {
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
