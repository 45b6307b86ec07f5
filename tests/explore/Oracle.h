// What a run should do, worked out from the scenario alone with the rules
// the tools document, never by asking the tools' code: which device a
// program must work on, which blocks of it a download may change, where the
// image's flag lies and whether the image carries one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "explore/Scenario.h"

namespace zel::explore {

// How a device showed itself when the run began.
struct DeviceView {
    bool listed = true;    // it could be opened
    bool dfuMode = false;  // found in DFU mode
    // What the tool reads in normal mode: chipset type (0xFFFF and
    // sub-version 0 in DFU mode), sub-version, whether it has a DFU boot
    // loader, its serial-number address (0 for none).
    uint16_t chip = 0;
    uint32_t subVersion = 0;
    bool bootLoader = false;
    uint32_t serialAddress = 0;
};

DeviceView ViewOf(const DeviceSetup& device, const std::vector<uint8_t>& flash);

// The chipset type a device of this kind has in normal mode.
uint16_t ChipOf(SimDeviceKind kind);
// The key of the per-chip settings for a device seen so.
ChipKey KeyOf(const DeviceView& view);

// The device the program must work on, or none when it must not touch any:
// ZelFwTool takes the first device listed (devices in normal mode in the
// order they were plugged, then those in DFU mode); zel-fwtool the one that
// --device names, or the only one when none is named, and refuses when the
// name fits several devices or several fit and none is named.
std::optional<size_t> ExpectedTarget(const Scenario& scenario, const std::vector<DeviceView>& views);

// The blocks a download works on.
struct Selection {
    uint32_t mask = 0;      // the effective block mask
    uint32_t selected = 0;  // the blocks of the image it selects
    uint32_t flagOffset = 0;
    bool flagged = false;   // the image carries a flag at flagOffset
};

// The mask: "-m"/"--mask" as given (for ZelFwTool only when its low 16 bits
// are not all set), otherwise the configuration's for the device: its image
// mask without its boot loader's blocks and the block of its serial number.
// A device found in DFU mode shows no chip to look the settings up by:
// zel-fwtool refuses it without --mask (mask 0); ZelFwTool takes the most
// careful mask the configuration allows, the image mask without every block
// that any boot-loader mask and any serial-number address protects, and
// without block 0.
Selection Select(const Scenario& scenario, const DeviceView& target, const std::vector<uint8_t>& image);

// The blocks of an image of `length` bytes (those below 128 KiB).
uint32_t ImageBlocks(uint64_t length);
// The block a serial-number address protects: a non-zero multiple of 4 KiB
// below 128 KiB names block address / 4 KiB.
uint32_t SerialNumberMask(uint32_t address);

// Whether verification reads back what a download wrote.
bool Verifies(const Scenario& scenario);

}  // namespace zel::explore
