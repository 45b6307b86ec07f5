/*
 * Turns a scenario's settings into the bytes and text a run needs. SeededBytes draws repeatable
 * pseudo-random bytes from a seed; ImageBytes, FlashBytes and OutputFileBytes build the image,
 * each device's starting flash and the existing upload file from it. Describe renders a whole
 * scenario as indented lines for a failure message: its command line, image, devices, other
 * makers' devices, configuration, faults and stop request. The image and flash builders share the
 * flag bytes and the sub-version offset, so a flash that starts as the image carries the image's
 * own flags and sub-version.
 */
#include "explore/Scenario.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "explore/CommandLine.h"

namespace zel::explore {

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kFlagByte = 0xAA;

// With digits 0 there is no padding: Hex(0x1800) gives "0x1800", Hex(2, 8) gives "0x00000002".
std::string Hex(uint32_t value, int digits = 0) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

// Writes the value little-endian and stops at the end of the buffer, so a buffer too short gets
// only the bytes that fit; 0x00010200 becomes 00 02 01 00.
void PutLe32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4 && offset + i < bytes.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Both flag bytes must fit or nothing is written; the sum is taken in 64 bits so an offset near
// the top of uint32_t cannot wrap around and pass the check.
void PutFlag(std::vector<uint8_t>& bytes, uint32_t offset) {
    if (uint64_t{offset} + 2 > bytes.size()) return;
    bytes[offset] = bytes[offset + 1] = kFlagByte;
}

// Flash bytes never equal image bytes of the same seed.
uint32_t FlashSeed(const DeviceSetup& device) { return device.flashSeed * 2 + 1000003; }

// Offsets where a run may look for the image's flag.
std::vector<uint32_t> FlagCandidates(const Scenario& scenario) {
    // The default offset comes first, then each configured one, then the program's own; an offset
    // may appear twice, which only writes the same two bytes again.
    std::vector<uint32_t> offsets = {kDefaultFlagOffset};
    for (const auto& [key, value] : scenario.config.flagOffset) offsets.push_back(value);
    if (scenario.program.flagOffset) offsets.push_back(*scenario.program.flagOffset);
    return offsets;
}

// "?" covers a value outside the enum.
const char* StartName(FlashStart start) {
    switch (start) {
        case FlashStart::OldFirmware: return "old firmware";
        case FlashStart::Erased: return "erased";
        case FlashStart::Image: return "the image";
        case FlashStart::ImageButBlocks: return "the image but for blocks";
        case FlashStart::ImageThenOld: return "the image, then old bytes";
    }
    return "?";
}

// An empty section prints nothing; key {0x0300, 0x00010200} with value 3 prints
// "CHIP_0300_SUBV_00010200=0x3".
void DescribeSettings(std::ostream& out, const char* section, const ChipSettings& settings) {
    if (settings.empty()) return;
    out << " [" << section << "]";
    for (const auto& [key, value] : settings) {
        char name[40];
        std::snprintf(name, sizeof(name), "CHIP_%04x_SUBV_%08x", key.chip, key.family);
        out << " " << name << "=" << Hex(value);
    }
}

void DescribeDevice(std::ostream& out, size_t index, const DeviceSetup& device) {
    out << "  device " << index << ": " << NameOf(device.kind) << " on port " << device.port;
    out << (device.serial.empty() ? ", no serial" : ", serial " + device.serial);
    out << ", sub-version " << Hex(device.subVersion, 8);
    if (device.serialAddress) out << ", serial-number address " << Hex(*device.serialAddress, 4);
    out << "\n    flash: " << StartName(device.flash) << " (seed " << device.flashSeed << ")";
    // The differ mask is shown only for the start that reads it.
    if (device.flash == FlashStart::ImageButBlocks) out << " " << Hex(device.differ, 8);
    if (device.bootFlagOffset) out << "; firmware starts over a valid flag at " << Hex(*device.bootFlagOffset);
    if (device.protection == Protection::Range)
        out << "; write-protected " << Hex(device.protectFrom) << ".." << Hex(device.protectTo);
    if (device.protection == Protection::FlagOnly) out << "; its boot flag write-protected";
    if (device.noAccess) out << "; no access (EACCES)";
    if (device.noAccessForMs) out << "; EACCES for " << device.noAccessForMs << " ms after each appearance";
    if (device.busy) out << "; busy (another process holds its port)";
    if (device.changesIdentity) out << "; the firmware a download writes shows another product ID and serial";
    out << "\n";
}

}  // namespace

const char* NameOf(SimDeviceKind kind) {
    switch (kind) {
        case SimDeviceKind::BootLoader: return "BootLoader";
        case SimDeviceKind::HidPatch: return "HidPatch";
        case SimDeviceKind::RegisterPatch7120: return "RegisterPatch7120";
        case SimDeviceKind::RegisterPatch7126: return "RegisterPatch7126";
        case SimDeviceKind::DfuMode: return "DfuMode";
    }
    return "?";
}

// Names the three stop signals; any other is "a signal".
const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

const char* NameOf(FaultKind kind) {
    switch (kind) {
        case FaultKind::BackInSameMode: return "leaves, back in the same mode";
        case FaultKind::BackInNormalAnsweringZeros: return "leaves, back in normal mode answering zeros";
        case FaultKind::BackAsAnotherUnit: return "leaves, another unit comes back on its port";
        case FaultKind::GoneForGood: return "leaves for good";
        case FaultKind::AccessDenied: return "EACCES on every open once it next comes onto the bus";
    }
    return "?";
}

std::string Describe(const Scenario& scenario) {
    std::ostringstream out;
    out << "\n  run: " << JoinedCommandLine(scenario) << "\n";
    const ImageSetup& image = scenario.image;
    out << "  image: " << Hex(image.length) << " bytes (seed " << image.seed << ")"
        << (image.flagged ? ", flagged" : ", not flagged") << ", sub-version " << Hex(image.subVersion, 8) << "\n";
    if (scenario.program.operation == Operation::Upload && scenario.program.outputExists)
        out << "  output file exists: " << Hex(scenario.program.outputLength) << " bytes\n";
    for (size_t i = 0; i < scenario.devices.size(); ++i) DescribeDevice(out, i, scenario.devices[i]);
    for (const ForeignSetup& foreign : scenario.foreign)
        out << "  other make: " << sim::ToString(foreign.kind) << " on port " << foreign.port << "\n";
    out << "  config:";
    DescribeSettings(out, "ImageMask", scenario.config.imageMask);
    DescribeSettings(out, "BootLoaderMask", scenario.config.bootLoaderMask);
    DescribeSettings(out, "SerialNumberAddr", scenario.config.serialNumberAddr);
    DescribeSettings(out, "FlagOffset", scenario.config.flagOffset);
    out << " [DFU] Verify=" << (scenario.config.verify ? 1 : 0) << "\n";
    for (const Fault& fault : scenario.faults) {
        out << "  fault: device " << fault.device << " " << NameOf(fault.kind) << " at report " << fault.atReport;
        if (fault.kind == FaultKind::BackAsAnotherUnit) out << " (a " << NameOf(fault.otherKind) << ")";
        // Only the faults after which a device comes back have a delay to print.
        if (fault.kind != FaultKind::GoneForGood && fault.kind != FaultKind::AccessDenied)
            out << ", after " << fault.comeBackMs << " ms";
        out << "\n";
    }
    if (scenario.stopAtEvent)
        out << "  stop request (" << SignalName(scenario.stopSignal) << ") after progress event "
            << *scenario.stopAtEvent << "\n";
    return out.str();
}

void showValue(const Scenario& scenario, std::ostream& out) { out << Describe(scenario); }

// The same seed always yields the same bytes; taking the value modulo 0xFF keeps each byte in
// 0x00..0xFE, so seeded content never holds the erased value.
std::vector<uint8_t> SeededBytes(uint32_t seed, size_t length) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % kErased);
    return bytes;
}

std::vector<uint8_t> ImageBytes(const Scenario& scenario) {
    const ImageSetup& setup = scenario.image;
    // The sub-version goes in only if all four bytes fit, and a flagged image gets the flag at
    // every candidate offset.
    std::vector<uint8_t> image = SeededBytes(setup.seed, setup.length);
    PutLe32(image, kSubVersionOffset, setup.subVersion);
    if (setup.flagged) {
        for (uint32_t offset : FlagCandidates(scenario)) PutFlag(image, offset);
    }
    return image;
}

std::vector<uint8_t> FlashBytes(const DeviceSetup& device, const std::vector<uint8_t>& image) {
    // Flash begins as kContentBytes erased bytes; image bytes beyond that length are not copied.
    std::vector<uint8_t> flash(kContentBytes, kErased);
    const size_t imageLength = std::min<size_t>(image.size(), kContentBytes);
    switch (device.flash) {
        // Old firmware carries a valid flag at the default offset, and also at the device's own
        // boot-flag offset when it has one.
        case FlashStart::OldFirmware:
            flash = SeededBytes(FlashSeed(device), kContentBytes);
            PutFlag(flash, kDefaultFlagOffset);
            if (device.bootFlagOffset) PutFlag(flash, *device.bootFlagOffset);
            break;
        case FlashStart::Erased: break;
        case FlashStart::Image:
        // The blocks selected by differ are overwritten below.
        case FlashStart::ImageButBlocks:
            std::copy_n(image.begin(), imageLength, flash.begin());
            break;
        case FlashStart::ImageThenOld:
            // Old bytes stay behind the image, so an image shorter than the flash leaves old
            // content after its end rather than erased bytes.
            flash = SeededBytes(FlashSeed(device), kContentBytes);
            std::copy_n(image.begin(), imageLength, flash.begin());
            break;
    }
    if (device.flash == FlashStart::ImageButBlocks) {
        // Bit n of differ selects block n: differ = 1 << 1 replaces the bytes from kBlockSize up
        // to 2 * kBlockSize with bytes drawn from the device's seed, which FlashSeed keeps apart
        // from the image's.
        const std::vector<uint8_t> other = SeededBytes(FlashSeed(device), kMaskedBytes);
        for (uint32_t block = 0; block < kMaskBlocks; ++block) {
            if (((device.differ >> block) & 1) == 0) continue;
            const auto at = static_cast<std::ptrdiff_t>(block * kBlockSize);
            std::copy(other.begin() + at, other.begin() + at + kBlockSize, flash.begin() + at);
        }
    }
    // The device's own sub-version is written only when the flash does not already hold the
    // image's: old firmware, erased flash, or an image too short to reach the end of the
    // sub-version field.
    const bool imageHoldsVersion = device.flash != FlashStart::OldFirmware && device.flash != FlashStart::Erased &&
                                   image.size() >= kSubVersionOffset + 4;
    if (!imageHoldsVersion) PutLe32(flash, kSubVersionOffset, device.subVersion);
    return flash;
}

std::vector<uint8_t> OutputFileBytes(const Scenario& scenario) {
    // The offset of 7 on the seed makes the file's bytes a sequence other than the image's of the
    // same seed.
    return SeededBytes(scenario.image.seed + 7, scenario.program.outputLength);
}

}  // namespace zel::explore
