// The download and upload procedures the tool runs on the device it picked:
// into DFU mode, the transfer with retries, and back to normal mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ZelHidApi.h"
#include "core/DfuToolConfig.h"
#include "core/FailureCause.h"

namespace zel::tool {

// The mask has 32 bits of 4 KiB blocks: bytes from 128 KiB on are never
// written.
inline constexpr uint64_t kMaskedImageBytes = 32 * 4096;

// A block mask whose low 16 bits are all set asks for the mask computed from
// the configuration; a flag offset of 0 for the configured offset.
inline constexpr uint32_t kComputeBlockMask = 0xFFFFFFFF;
inline constexpr uint32_t kConfiguredFlagOffset = 0;

// Whether a block mask asks for the computed one, as "-m" reads it.
bool AsksForComputedMask(uint32_t blockMask);

// CZelUsbDevice::GetCurrentMode of a device in DFU mode.
inline constexpr int kDfuMode = 1;

// A dry run goes as far as the first write and writes nothing. Full: into
// DFU mode (as the comparison needs it), the comparison, back to normal
// mode. NoSwitch: only what the device tells in the mode it is in (masks,
// image size); the device is not switched.
enum class DryRun { Off, Full, NoSwitch };

// What a download does beyond writing the selected blocks and the flag.
struct DownloadOptions {
    // With a dry run the outcome's writtenMask holds the blocks that a real
    // run with the same options would write.
    DryRun dryRun = DryRun::Off;
    // Every block written is read back after the last one and before the
    // flag is committed; a difference fails the try. The committed flag is
    // read back too. Off, the transfer is exactly the flag, the blocks and
    // the flag again.
    bool verify = false;
    // Each selected block is read first and written only when the flash
    // holds other bytes there than a full write would leave: the image's,
    // then 0xFF to the end of the block (a download erases the sector).
    // Whenever a block is written, the flag is invalidated first and
    // committed last, and the flag's block is rewritten with it when the mask
    // selects it (invalidating the flag may erase that block). When every
    // block holds the image already and the flag is valid, nothing is written
    // at all.
    bool skipUnchanged = false;
    // The block mask is the caller's, all 32 bits of it, also when its low 16
    // bits are all set (which otherwise ask for the computed mask).
    bool maskAsGiven = false;
    // A mask that selects no block of the image ends the download before the
    // device is touched (DownloadOutcome::nothingSelected); otherwise such a
    // download goes on and writes only the flag, or nothing for a mask of 0.
    bool refuseEmptySelection = false;
    // A download succeeds only when the device is back in normal mode at the
    // end; otherwise the return is asked for and its result ignored.
    bool requireNormalMode = false;
};

// The normal-mode identity of a device: what tells one unit from another on
// the same port. In DFU mode every device shows one identity and no serial
// number.
struct DeviceIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::wstring serialNumber;  // empty: none
    bool operator==(const DeviceIdentity&) const = default;
};

// "1209:0002, serial SIM-0001", control characters escaped.
std::string DescribeIdentity(const DeviceIdentity& identity);

// What a download did, for the caller to tell the user.
struct DownloadOutcome {
    // Of the try that succeeded:
    // The flash held every selected block of the image already, under a
    // valid flag for a flagged image: nothing was written.
    bool upToDate = false;
    // Selected blocks written, and left alone because they held the image.
    uint32_t blocksWritten = 0;
    uint32_t blocksSkipped = 0;
    // Bytes sent to the flash, the flag's writes included.
    uint64_t bytesWritten = 0;
    // The selected blocks written (bit n = block n); of a dry run, those it
    // would write.
    uint32_t writtenMask = 0;
    // Every written block was read back and matched (with verify).
    bool verified = false;
    // A dry run compared the image with the flash; false when it could not
    // (no switch, or --no-skip, where every selected block is written).
    bool compared = false;

    // Of the whole download:
    // The block mask and flag offset it used, the image file's length, and
    // whether the image is flagged at that offset.
    uint32_t blockMask = 0;
    uint32_t flagOffset = 0;
    uint64_t imageLength = 0;
    bool flagged = false;
    // The image could not be read; the device was not touched.
    bool imageUnreadable = false;
    // The mask selects no block of the image (with refuseEmptySelection); the
    // device was not touched.
    bool nothingSelected = false;
    // A try wrote the flag, but read back it was not valid (with verify).
    bool flagDidNotTake = false;
    // The identity the device showed when the download began.
    DeviceIdentity identityAtStart;
    // Between tries another device was found on the port, with this
    // identity; it was not written, and the download failed.
    std::optional<DeviceIdentity> otherDevice;
    // Back in normal mode at the end, the device shows this identity instead
    // of the one it began with (a new firmware may change it).
    std::optional<DeviceIdentity> identityAtEnd;
    // The image was written (or was there already) but the device did not
    // come back in normal mode: it stayed in DFU mode, or left its port.
    bool stayedInDfuMode = false;
    bool notBack = false;
    // The tries made, and the command that failed in the last one (or on the
    // way into DFU mode).
    FailureCause cause;

    // Whether one of the above tells why the download failed, so that the
    // last error of the operating system need not.
    bool HasReason() const {
        return imageUnreadable || nothingSelected || flagDidNotTake || otherDevice || stayedInDfuMode || notBack;
    }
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

// What the tries of one procedure share: the configuration, the way into
// DFU mode, the identity the device showed when the procedure began, and the
// device that a search found on the port instead, if it found another one.
struct TrySession {
    const CDfuToolConfig& config;
    DfuEntry entry;
    DeviceIdentity start;
    std::optional<DeviceIdentity> other;
};

// The identity of the device as the procedure begins.
DeviceIdentity StartIdentity(CZelUsbDevice* device);

// Switches the device into DFU mode: directly, or by loading the boot file
// into its RAM and configuring its flash.
bool EnterDfuMode(CZelUsbDevice* device, const DfuEntry& entry);

// Finds the device again on its hub port, in whichever mode it shows, and
// makes it ready for the next try: a device in DFU mode gets its flash
// configured, a device back in normal mode is taken into DFU mode again, but
// only when it shows the identity it began with. Anything else is another
// device: it is left alone, and session.other tells what it showed.
bool ReconnectDevice(CZelUsbDevice* device, TrySession& session);

// One try at writing the image: (blocks compared,) flag invalidated,
// selected blocks, (read back,) flag last.
bool DownloadImageOnce(CZelUsbDevice* device, const std::wstring& imagePath, uint32_t blockMask,
                       uint32_t flagOffset, const DownloadOptions& options = {},
                       DownloadOutcome* outcome = nullptr);

// The block mask the configuration gives for the device (normal mode): the
// image mask without the boot loader's blocks and the serial number's block.
uint32_t ComputeBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config,
                          uint16_t chipsetType);

// The block mask for a device found already in DFU mode. There it shows
// neither its chip nor its firmware's sub-version, and does not tell its
// serial-number address, so the mask cannot be computed as for a device in
// normal mode.
struct DfuModeMasks {
    uint32_t blockMask = 0;
    // Taken from the record of the update that left the device in DFU mode.
    // Nothing records updates yet: always false, and blockMask is
    // CarefulBlockMask.
    bool recorded = false;
};
DfuModeMasks MasksForDfuModeDevice(CZelUsbDevice* device, const CDfuToolConfig& config);

// The most careful mask the configuration allows for a device whose chip is
// unknown: its image mask without every block that any "BootLoaderMask"
// setting, any "SerialNumberAddr" setting and block 0 protect.
uint32_t CarefulBlockMask(CZelUsbDevice* device, const CDfuToolConfig& config);

bool DownloadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                      const std::wstring& bootPath, const std::wstring& imagePath,
                      uint32_t flagOffset, uint32_t blockMask, const DownloadOptions& options = {},
                      DownloadOutcome* outcome = nullptr);

// Reads up to 64 KiB of flash from address 0 into the file at outputPath.
// `cause`, when given, learns the tries and the failed command.
bool UploadFirmware(CZelUsbDevice* device, const CDfuToolConfig& config,
                    const std::wstring& bootPath, const std::wstring& outputPath, FailureCause* cause = nullptr);

}  // namespace zel::tool
