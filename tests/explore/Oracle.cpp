/*
 * Works out a scenario's expected outcome from its setup alone. ViewOf turns each device's setup
 * and flash into a DeviceView, and ExpectedChoice picks the target from those views. Select then
 * derives the mask, the selected blocks and the flag of a download on that target, and Verifies
 * says whether a read-back follows. Per-chip configuration settings are found by the key KeyOf
 * builds, and a fallback applies when a chip has no entry. The functions keep no state between
 * calls.
 */
#include "explore/Oracle.h"

namespace zel::explore {

namespace {

constexpr uint16_t kDfuChip = 0xFFFF;
// KeyOf keeps only the top 24 bits of the sub-version, so one setting covers a whole family:
// 0x01020304 and 0x010203FF both give 0x01020300.
constexpr uint32_t kFamilyMask = 0xFFFFFF00;
// For ZelFwTool a mask whose low 16 bits are all set means "compute it": 0x0000FFFF and 0xFFFFFFFF
// fall back to the configuration, while 0x0000FFFE is used as given.
constexpr uint32_t kComputedLowBits = 0xFFFF;
constexpr uint32_t kAllBlocks = 0xFFFFFFFF;
// Bit 0 is the first block; it is the default boot-loader mask for a device that has a boot
// loader.
constexpr uint32_t kBlockZero = 1;
constexpr uint8_t kFlagByte = 0xAA;
// An open refused during a node's first second is tried again until then.
constexpr uint32_t kAccessGraceMs = 1000;
// How long zel-fwtool waits for a busy device.
constexpr uint32_t kBusyWaitMs = 5000;

uint32_t Lookup(const ChipSettings& settings, const ChipKey& key, uint32_t fallback) {
    auto found = settings.find(key);
    return found != settings.end() ? found->second : fallback;
}

// Reads little-endian and treats bytes past the end as zero: flash {0x34, 0x12} read at offset 0
// gives 0x1234.
uint32_t Le32(const std::vector<uint8_t>& bytes, uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4 && offset + i < bytes.size(); ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}

// Each setting comes from the configuration entry for the chip, else from the device itself.
// Example: image mask 0xFFFFFFFF, boot loader present (bit 0), serial number at 8 KiB (block 2,
// bit 4) gives 0xFFFFFFFA.
uint32_t ConfiguredMask(const Scenario& scenario, const DeviceView& view) {
    const ConfigSetup& config = scenario.config;
    const ChipKey key = KeyOf(view);
    const uint32_t image = Lookup(config.imageMask, key, kAllBlocks);
    const uint32_t bootLoader = Lookup(config.bootLoaderMask, key, view.bootLoader ? kBlockZero : 0);
    const uint32_t serial = SerialNumberMask(Lookup(config.serialNumberAddr, key, view.serialAddress));
    return image & ~bootLoader & ~serial;
}

// The image mask is still looked up by the view's own key. Every boot-loader mask and every serial
// block of any chip is removed, and so is block 0.
uint32_t MostCarefulMask(const Scenario& scenario, const DeviceView& view) {
    const ConfigSetup& config = scenario.config;
    uint32_t mask = Lookup(config.imageMask, KeyOf(view), kAllBlocks) & ~kBlockZero;
    for (const auto& [key, value] : config.bootLoaderMask) mask &= ~value;
    for (const auto& [key, value] : config.serialNumberAddr) mask &= ~SerialNumberMask(value);
    return mask;
}

uint32_t EffectiveMask(const Scenario& scenario, const DeviceView& target) {
    const ProgramSetup& program = scenario.program;
    // For zel-fwtool a given --mask is used as it stands, even 0. ExpectedChoice refuses that case
    // before a mask is needed.
    if (program.program == Program::Cli) {
        if (program.mask) return *program.mask;
        return target.dfuMode ? 0 : ConfiguredMask(scenario, target);
    }
    if (program.mask && (*program.mask & kComputedLowBits) != kComputedLowBits) return *program.mask;
    return target.dfuMode ? MostCarefulMask(scenario, target) : ConfiguredMask(scenario, target);
}

// The devices a program lists: in normal mode in the order they were
// plugged, then in DFU mode.
std::vector<size_t> Listed(const std::vector<DeviceView>& views) {
    // Normal-mode devices are taken first, then DFU ones. Within each pass the order of views is
    // kept, and a view that is not listed is skipped.
    std::vector<size_t> listed;
    for (bool dfu : {false, true}) {
        for (size_t i = 0; i < views.size(); ++i)
            if (views[i].listed && views[i].dfuMode == dfu) listed.push_back(i);
    }
    return listed;
}

// zel-fwtool's choice among the devices as they are listed.
Choice ChooseAmong(const Scenario& scenario, const std::vector<DeviceView>& views) {
    const std::vector<size_t> listed = Listed(views);
    // Busy devices are never listed, so they are gathered apart to count among the devices that
    // fit.
    std::vector<size_t> busy;
    for (size_t i = 0; i < views.size(); ++i)
        if (views[i].busy) busy.push_back(i);
    const ProgramSetup& program = scenario.program;
    Choice choice;
    Naming naming = program.naming;
    // An empty name is no name.
    if (naming == Naming::Serial && scenario.devices.at(program.named).serial.empty()) naming = Naming::None;
    if (naming == Naming::None) {
        // A target exists only when exactly one device is listed and none is busy. The choice is
        // busy when nothing is listed and exactly one device is busy.
        if (listed.size() == 1 && busy.empty()) choice.target = listed.front();
        choice.busy = listed.empty() && busy.size() == 1;
        return choice;
    }
    // A device in DFU mode shows no serial number: a serial names only
    // devices in normal mode. A busy device was not opened: only its port
    // or node names it.
    std::vector<size_t> matches;
    for (size_t i : listed) {
        const bool same = naming == Naming::Serial ? !views[i].dfuMode && scenario.devices[i].serial ==
                                                                               scenario.devices[program.named].serial
                                                   : i == program.named;
        if (same) matches.push_back(i);
    }
    if (matches.size() == 1) choice.target = matches.front();
    // A serial never matches a busy device, so only a port or node name that points at a busy
    // device yields a busy choice.
    choice.busy = matches.empty() && naming != Naming::Serial && views.at(program.named).busy;
    return choice;
}

}  // namespace

uint16_t ChipOf(SimDeviceKind kind) { return sim::MakeDeviceConfig(kind).chipsetType; }

DeviceView ViewOf(const DeviceSetup& device, const std::vector<uint8_t>& flash) {
    DeviceView view;
    view.busy = device.busy;
    // A device refusing opens for less than the grace period is still listed because retries reach
    // it: 500 ms is listed, 1500 ms is not.
    view.listed = !device.busy && !device.noAccess && device.noAccessForMs < kAccessGraceMs;
    view.dfuMode = device.kind == SimDeviceKind::DfuMode;
    if (view.dfuMode) {
        view.chip = kDfuChip;
        return view;
    }
    view.chip = ChipOf(device.kind);
    // The sub-version is read from the device's flash, so KeyOf depends on the image in flash when
    // the run starts.
    view.subVersion = Le32(flash, kSubVersionOffset);
    view.bootLoader = device.kind == SimDeviceKind::BootLoader;
    view.serialAddress = device.serialAddress.value_or(0);
    return view;
}

ChipKey KeyOf(const DeviceView& view) { return {view.chip, view.subVersion & kFamilyMask}; }

Choice ExpectedChoice(const Scenario& scenario, const std::vector<DeviceView>& views) {
    const ProgramSetup& program = scenario.program;
    Choice choice;
    if (program.program == Program::ZelFwTool) {
        const std::vector<size_t> listed = Listed(views);
        if (!listed.empty()) choice.target = listed.front();
        return choice;
    }
    const uint64_t length = scenario.image.length;
    // `program.mask == 0u` holds only when a mask is given and is zero. An upload is refused when
    // its output file exists without --force.
    choice.refusedFirst = program.operation == Operation::Download
                              ? length == 0 || (length > kMaskedBytes && !program.truncate) || program.mask == 0u
                              : program.outputExists && !program.force;
    if (choice.refusedFirst) return choice;
    choice = ChooseAmong(scenario, views);
    if (!choice.busy) return choice;
    // The choice falls on a busy device: zel-fwtool looks at the bus again
    // for a few seconds, and a device that refused to be opened for less
    // than that shows up meanwhile.
    std::vector<DeviceView> later = views;
    // Busy and no-access devices stay unlisted. A device refusing opens for 3000 ms appears on the
    // second look, one refusing for 6000 ms does not.
    for (size_t i = 0; i < later.size(); ++i) {
        const DeviceSetup& device = scenario.devices[i];
        if (!device.busy && !device.noAccess && device.noAccessForMs < kBusyWaitMs) later[i].listed = true;
    }
    choice = ChooseAmong(scenario, later);
    choice.waited = true;
    return choice;
}

std::optional<size_t> ExpectedTarget(const Scenario& scenario, const std::vector<DeviceView>& views) {
    return ExpectedChoice(scenario, views).target;
}

Selection Select(const Scenario& scenario, const DeviceView& target, const std::vector<uint8_t>& image) {
    Selection selection;
    const ProgramSetup& program = scenario.program;
    // An upload leaves every field zero and unflagged.
    if (program.operation != Operation::Download) return selection;
    selection.mask = EffectiveMask(scenario, target);
    selection.selected = selection.mask & ImageBlocks(image.size());
    // An option of 0 counts as absent. The offset then comes from the chip's configuration entry,
    // else from kDefaultFlagOffset.
    selection.flagOffset = program.flagOffset.value_or(0);
    if (selection.flagOffset == 0)
        selection.flagOffset = Lookup(scenario.config.flagOffset, KeyOf(target), kDefaultFlagOffset);
    const uint32_t at = selection.flagOffset;
    // The offset must be non-zero and block-aligned. The image must hold more than at + 2 bytes,
    // and both bytes at the offset must be the flag byte.
    selection.flagged = at != 0 && at % kBlockSize == 0 && image.size() > uint64_t{at} + 2 &&
                        image[at] == kFlagByte && image[at + 1] == kFlagByte;
    return selection;
}

uint32_t ImageBlocks(uint64_t length) {
    // With 4 KiB blocks, 10000 bytes round up to 3 blocks and give 0b111, and 0 bytes give 0.
    // Reaching kMaskBlocks blocks returns all bits, which keeps the shift below the width of 1u.
    const uint64_t blocks = (length + kBlockSize - 1) / kBlockSize;
    return blocks >= kMaskBlocks ? kAllBlocks : (1u << blocks) - 1;
}

uint32_t SerialNumberMask(uint32_t address) {
    // 8192 gives block 2, so the result is 4. 0, 5000 (unaligned) and anything at or past 128 KiB
    // give 0.
    if (address == 0 || address % kBlockSize != 0 || address >= kMaskedBytes) return 0;
    return 1u << (address / kBlockSize);
}

bool Verifies(const Scenario& scenario) {
    const ProgramSetup& program = scenario.program;
    // zel-fwtool verifies unless told not to. ZelFwTool verifies only when the option or the
    // configuration asks for it.
    if (program.program == Program::Cli) return !program.noVerify;
    return program.verify || scenario.config.verify;
}

}  // namespace zel::explore
