// Everything that makes one simulated device differ from another: its two
// identities, its answers, its chip, its flash and the faults it shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::sim {

inline constexpr uint16_t kDfuVendorId = 0x040D;
inline constexpr uint16_t kDfuProductId = 0x37FF;

// How the device comes back after it dropped off the bus for a mode change.
enum class Reenumeration {
    OnTime,         // after SwitchTiming::comeBackMs
    Late,           // after SwitchTiming::lateComeBackMs
    Never,          // stays off the bus
    WrongIdentity,  // comes back on time, but in the mode it left
};

struct SwitchTiming {
    // Still on the bus this long after the trigger, answering nothing; 0:
    // gone within the report that triggers the switch.
    uint32_t leaveAfterMs = 0;
    // Back this long after it left.
    uint32_t comeBackMs = 800;
    uint32_t lateComeBackMs = 302000;
    Reenumeration reenumeration = Reenumeration::OnTime;
};

// A normal-mode identity: the one another unit shows, or the one a new
// firmware gives the device.
struct UnitIdentity {
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0001;
    std::optional<std::wstring> serialNumber;
};

struct FlashConfig {
    uint32_t size = 512 * 1024;
    // The chip's answer to its read-ID opcode; ID byte 2 may be absent.
    std::vector<uint8_t> id = {0xEF, 0x40, 0x14};
    uint8_t readIdOpcode = 0x9F;
    // Bytes the chip takes after the opcode before it shifts its ID out.
    uint8_t readIdArgLen = 0;
    // Where the normal-mode firmware keeps its 32-bit sub-version
    // (little-endian) inside the flashed image.
    uint32_t subVersionOffset = 0x1000;
    // When set, the firmware starts only when the flash holds 0xAA 0xAA at
    // this offset; otherwise the switch back to normal mode ends in DFU mode.
    std::optional<uint32_t> bootFlagOffset;
    // Flash writes need parameters accepted through 0x85 first when DFU mode
    // was entered through a RAM patch (the patch knows no chip by itself).
    bool patchNeedsFlashParams = true;
    // Write protection: the bytes from writeProtectedFrom up to (not
    // including) writeProtectedTo keep their content through erases,
    // downloads and programs, which are acknowledged all the same.
    uint32_t writeProtectedFrom = 0;
    uint32_t writeProtectedTo = 0;
};

struct ZelSimDeviceConfig {
    // Normal-mode identity (composite device with a HID interface).
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0001;
    uint16_t release = 0x0100;
    std::optional<std::wstring> productString = L"Zel Simulated Device";
    std::optional<std::wstring> serialNumber = L"SIM-0001";
    // The serial-number query answers the text of string index 0.
    bool serialEqualsLanguageList = false;
    int interfaceCount = 2;
    int hidInterface = 0;
    uint32_t inputReportLength = 65;
    uint32_t outputReportLength = 65;

    // DFU-mode identity (plain HID device).
    uint16_t dfuVendorId = kDfuVendorId;
    uint16_t dfuProductId = kDfuProductId;
    uint16_t dfuRelease = 0x0010;
    std::optional<std::wstring> dfuProductString = L"DFU Device";
    uint32_t dfuInputReportLength = 65;
    uint32_t dfuOutputReportLength = 65;

    bool startInDfuMode = false;
    bool portUnknown = false;
    // The host's view of the device's interfaces: an error number every open
    // fails with (EACCES without a udev rule), or every report transfer
    // fails with (ENOTTY on a kernel without the report ioctls); 0 for none.
    int openError = 0;
    int reportError = 0;
    // Every time the device appears on the bus, its interfaces refuse to
    // open (EACCES) for this long: udev has not yet given the new node its
    // access rule.
    uint32_t openRefusedForMs = 0;

    // The normal-mode firmware answers a command it does not know with a
    // zero-filled input report (which reads as success to most commands);
    // otherwise it stalls the input report asked for after such a command.
    bool zeroFillsUnknownCommands = false;
    // After dropping off the bus (DropOffAtReport) the device comes back in
    // normal mode, whatever mode it left in and whatever its flag says: the
    // power-on of a device whose boot ROM does not look at the flag.
    bool comesBackInNormalMode = false;
    // After dropping off the bus (DropOffAtReport, when it comes back) another
    // unit is plugged into the port instead: it shows this identity, in
    // normal mode. The model keeps its flash: a host that writes the unit it
    // finds there shows in it.
    std::optional<UnitIdentity> otherUnitAfterDropOff;
    // The firmware a download writes shows this identity when it starts (0x8A
    // with the flag valid, or without a flag to check): a new firmware that
    // changes the product ID or the serial number.
    std::optional<UnitIdentity> identityAfterUpdate;

    // Answers of the query commands. The sub-version is written into the
    // initial flash (FlashConfig::subVersionOffset) and read from there.
    uint32_t subVersion = 0x00010203;
    uint16_t dfuSupport = 0x0100;   // bit 8 HID DFU, bit 9 boot loader (0x07)
    uint16_t soundEffect = 0x0000;
    bool serialAddressPresent = false;
    uint16_t serialAddress = 0;
    // The device's chip: the high byte is its family, which a boot image must
    // name. Also written little-endian at offset 0x0010 of the custom
    // information block unless customInfo is given.
    uint16_t chipsetType = 0x0200;
    std::vector<uint8_t> customInfo;
    // Replaces the count byte of every custom-information answer.
    std::optional<uint8_t> customInfoCount;

    // Registers. Values given here replace the defaults (see sim/README.md).
    std::map<uint16_t, uint8_t> registers;
    // Reads of a ready register (0x0524, 0x1124, 0x1424) before its bit 0
    // shows 1; -1 for never.
    int readyAfterReads = 2;
    // The register loaders' triggers act only after their preparation.
    bool requirePreparation = true;

    SwitchTiming switching;
    FlashConfig flash;

    // Bytes the UART receives (polled by the host) and bytes per poll.
    std::vector<uint8_t> uartIncoming;
    uint8_t uartChunk = 8;
    // Touch frames served by 0x91, one per request; when none is queued a
    // frame of first x second 16-bit values is made up.
    std::vector<std::vector<uint8_t>> touchFrames;
    // Interrupt IN reports sent after 0x15, one every interruptIntervalMs.
    std::vector<std::vector<uint8_t>> interruptReports;
    uint32_t interruptIntervalMs = 0;
};

// Ready-made devices.
enum class SimDeviceKind {
    BootLoader,         // enters DFU mode with 0x07 (support word 0x0300)
    HidPatch,           // needs a boot image through 0x82/0x83 (support 0x0100)
    RegisterPatch7120,  // boot image through the register window, family 1
    RegisterPatch7126,  // boot image through the register window, family 2
    DfuMode,            // already in DFU mode when plugged in
};

ZelSimDeviceConfig MakeDeviceConfig(SimDeviceKind kind);

}  // namespace zel::sim
