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
    bool busy = false;     // another process holds its port: never opened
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
// name fits several devices or several fit and none is named. A busy device
// is not listed; zel-fwtool counts it among the devices that fit, and ends
// with "device busy" when its choice falls on it. zel-fwtool refuses before
// it looks at any device when the image cannot be written (empty, or longer
// than the mask reaches without --truncate) or an upload's file exists
// without --force.
struct Choice {
    std::optional<size_t> target;
    bool busy = false;          // zel-fwtool's choice is a busy device
    bool refusedFirst = false;  // zel-fwtool refused before looking at devices
    // zel-fwtool's first look fell on a busy device: it looked again.
    bool waited = false;
    // A fault took a device off the bus while the devices were listed, and
    // zel-fwtool looked again: what it found then is not foreseen.
    bool uncertain = false;
};
Choice ExpectedChoice(const Scenario& scenario, const std::vector<DeviceView>& views);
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
