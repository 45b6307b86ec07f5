/*
 * Builds a random Scenario for rapidcheck inside gen::exec, where each helper draws values by
 * dereferencing generators, so the helpers only work when called from that block. GenScenario
 * draws in a fixed order: a permutation of the hub's ports, our devices and the foreign devices on
 * distinct ports, the image, then the configuration, program options and faults, which read the
 * devices and image already drawn, and last an optional stop request. Most choices go through
 * weighted generators or Pick lists so that common, meaningful values dominate and shrinking moves
 * towards the first listed value.
 */
#include "explore/ScenarioGen.h"

#include <algorithm>
#include <numeric>

#include "explore/Oracle.h"

namespace zel::explore {

namespace {

namespace gen = rc::gen;

// Up to four of ours plus up to three foreign devices make at most seven, which fits the hub's
// eight ports, so every device gets a port of its own from Ports().
constexpr size_t kMaxOurDevices = 4;
constexpr size_t kMaxForeignDevices = 3;
constexpr size_t kMaxFaults = 2;
// The cap on image length: 50 blocks of 4096 bytes, 204800 bytes.
constexpr uint32_t kMaxImageBlocks = 50;  // 200 KiB
// The chip used in keys for DfuMode devices; such keys always carry family 0.
constexpr uint16_t kDfuChip = 0xFFFF;

// Sub-versions of the firmware on devices and in images; settings are keyed
// by them without their low byte.
const std::vector<uint32_t> kSubVersions = {0x00010203, 0x00010305, 0x00020110};

// Returns `none` with weight weightNone and a value of `some` with weight weightSome; for example
// Maybe(4, 1, ...) gives `none` about four times in five.
template <typename T>
T Maybe(size_t weightNone, size_t weightSome, const rc::Gen<T>& some, T none) {
    return *gen::weightedOneOf<T>({{weightNone, gen::just(none)}, {weightSome, some}});
}

// One of the values, shrinking towards the first.
template <typename T>
rc::Gen<T> Pick(std::initializer_list<T> values) {
    // elementOf takes a container, so the list is copied into a vector first.
    return gen::elementOf(std::vector<T>(values));
}

// rapidcheck's inRange excludes its upper bound, so seeds run from 1 to 999 and are never 0.
uint32_t Seed() { return *gen::inRange<uint32_t>(1, 1000); }

DeviceSetup GenDevice(int port) {
    DeviceSetup device;
    // Any of the five kinds of our devices, with equal weight.
    device.kind = *gen::element(SimDeviceKind::BootLoader, SimDeviceKind::HidPatch, SimDeviceKind::RegisterPatch7120,
                                SimDeviceKind::RegisterPatch7126, SimDeviceKind::DfuMode);
    device.port = port;
    // Serials repeat across devices on purpose, and the empty one (no serial at all) comes up one
    // time in ten.
    device.serial = *gen::weightedElement<std::string>({{4, "SIM-0001"}, {3, "SIM-0002"}, {2, "SIM-0003"}, {1, ""}});
    device.subVersion = *gen::elementOf(kSubVersions);
    // No answer to the serial-number-address query four times in seven; otherwise one of the
    // listed addresses.
    device.serialAddress = *gen::weightedOneOf<std::optional<uint16_t>>(
        {{4, gen::just(std::optional<uint16_t>())},
         {3, gen::map(Pick<uint16_t>({0x1000, 0x2000, 0x3000, 0x1800, 0x8000}),
                      [](uint16_t value) { return std::optional(value); })}});
    device.flash = *gen::weightedElement<FlashStart>({{3, FlashStart::OldFirmware},
                                                      {1, FlashStart::Erased},
                                                      {2, FlashStart::Image},
                                                      {2, FlashStart::ImageButBlocks},
                                                      {1, FlashStart::ImageThenOld}});
    device.flashSeed = Seed();
    // Only ImageButBlocks uses `differ`, so other flash starts keep 0. Bit k marks block k: 0x5
    // marks blocks 0 and 2, and an arbitrary value may mark any of the 32 masked blocks.
    if (device.flash == FlashStart::ImageButBlocks)
        device.differ = *gen::weightedOneOf<uint32_t>(
            {{3, Pick<uint32_t>({1u << 1, 1u << 3, 0x5, 1u << 31})}, {1, gen::arbitrary<uint32_t>()}});
    // The boot flag offset is unset three times in five; when set it is the default 0x3000 or
    // 0x5000.
    device.bootFlagOffset = *gen::weightedOneOf<std::optional<uint32_t>>(
        {{3, gen::just(std::optional<uint32_t>())},
         {2, gen::map(Pick<uint32_t>({kDefaultFlagOffset, 0x5000}), [](uint32_t v) { return std::optional(v); })}});
    device.protection = *gen::weightedElement<Protection>(
        {{8, Protection::None}, {1, Protection::Range}, {1, Protection::FlagOnly}});
    if (device.protection == Protection::Range) {
        // The range starts at the start of block 0 to 31, shifted by 0, 0x10 or 0x800, and spans
        // 2, 4096 or 8192 bytes; block 3 with 0x10 and 2 gives 0x3010 to 0x3012.
        device.protectFrom = *gen::inRange<uint32_t>(0, kMaskBlocks) * kBlockSize + *Pick<uint32_t>({0, 0x10, 0x800});
        device.protectTo = device.protectFrom + *Pick<uint32_t>({2, kBlockSize, 2 * kBlockSize});
    }
    // Flag-only protection needs an offset to protect, so the default is filled in when none was
    // drawn, and the setup then names the offset it keeps.
    if (device.protection == Protection::FlagOnly && !device.bootFlagOffset) device.bootFlagOffset = kDefaultFlagOffset;
    device.noAccess = *gen::weightedElement<bool>({{14, false}, {1, true}});
    // Within udev's first second the tools wait for the access rule; a node
    // refused for longer is one they may not open.
    device.noAccessForMs = *gen::weightedElement<uint32_t>({{12, 0}, {1, 300}, {1, 800}, {1, 3000}});
    device.busy = *gen::weightedElement<bool>({{12, false}, {1, true}});
    device.changesIdentity = *gen::weightedElement<bool>({{5, false}, {1, true}});
    return device;
}

ImageSetup GenImage() {
    ImageSetup image;
    // Six times in seven the image covers 1 to 32 whole blocks, inside the masked area; otherwise
    // 0 to 50 blocks, which allows empty and over-long images.
    const uint32_t blocks = *gen::weightedOneOf<uint32_t>(
        {{6, gen::inRange<uint32_t>(1, kMaskBlocks + 1)}, {1, gen::inRange<uint32_t>(0, kMaxImageBlocks + 1)}});
    // The tail past the whole blocks: none, any length below a block, or one of the small or
    // half-block cases.
    const uint32_t partial = *gen::weightedOneOf<uint32_t>(
        {{2, gen::just(0u)}, {2, gen::inRange<uint32_t>(1, kBlockSize)}, {1, Pick<uint32_t>({1, 2, 3, 0x800})}});
    // For example 3 blocks and 0x800 give 0x3800 bytes; 50 blocks and 3 give 204803, clamped to
    // 204800; 0 blocks and 0 give an empty image.
    image.length = std::min(blocks * kBlockSize + partial, kMaxImageBlocks * kBlockSize);
    image.seed = Seed();
    image.flagged = *gen::weightedElement<bool>({{4, true}, {1, false}});
    image.subVersion = *gen::elementOf(kSubVersions);
    return image;
}

// Keys mostly of the chips and firmware the scenario has, so that settings
// apply; now and then of none of them.
ChipKey GenKey(const Scenario& scenario) {
    // GenScenario always draws at least one device before the configuration, so the list to pick
    // from is never empty.
    const DeviceSetup& device = *gen::elementOf(scenario.devices);
    const bool dfu = device.kind == SimDeviceKind::DfuMode;
    // Four times in five the chip is the picked device's own (kDfuChip for a DfuMode device);
    // otherwise one of a fixed set that may match no device.
    const uint16_t chip = *gen::weightedOneOf<uint16_t>(
        {{4, gen::just(dfu ? kDfuChip : ChipOf(device.kind))}, {1, Pick<uint16_t>({0x0180, 0x0200, 0x0300, kDfuChip})}});
    const uint32_t subVersion = *gen::weightedOneOf<uint32_t>(
        {{3, gen::just(dfu ? 0u : device.subVersion)}, {2, gen::just(scenario.image.subVersion)}, {1, gen::elementOf(kSubVersions)}});
    // The family drops the low byte: 0x00010305 becomes 0x00010300. DfuMode keys use family 0
    // whatever sub-version was drawn.
    return {chip, chip == kDfuChip ? 0u : subVersion & 0xFFFFFF00};
}

ChipSettings GenSettings(const Scenario& scenario, const rc::Gen<uint32_t>& values) {
    ChipSettings settings;
    // Zero, one or two draws; two draws with the same key overwrite each other, so the map can end
    // up with fewer entries than draws.
    const int count = *gen::weightedElement<int>({{3, 0}, {3, 1}, {1, 2}});
    for (int i = 0; i < count; ++i) settings[GenKey(scenario)] = *values;
    return settings;
}

ConfigSetup GenConfig(const Scenario& scenario) {
    ConfigSetup config;
    // Mostly masks from a fixed list, from all blocks to a single block and 0; one time in five
    // any 32-bit value.
    config.imageMask = GenSettings(
        scenario, gen::weightedOneOf<uint32_t>({{4, Pick<uint32_t>({0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFF7, 0xFFFFFFFE,
                                                                           0x0000000F, 0x00000002, 0x80000000, 0})},
                                                {1, gen::arbitrary<uint32_t>()}}));
    config.bootLoaderMask = GenSettings(scenario, Pick<uint32_t>({0, 1, 2, 3, 8, 0x10}));
    config.serialNumberAddr = GenSettings(scenario, Pick<uint32_t>({0, 0x1000, 0x2000, 0x3000, 0x1800, 0x7000, 0x20000}));
    // Flag offsets include the default, values inside and beyond the image, and a very large one.
    config.flagOffset = GenSettings(scenario, Pick<uint32_t>({kDefaultFlagOffset, 0x5000, 0x1000, 0, 0x1800, 0x40000,
                                                                     0x7FFFF000}));
    config.verify = *gen::arbitrary<bool>();
    return config;
}

ProgramSetup GenProgram(const Scenario& scenario) {
    ProgramSetup program;
    program.program = *gen::element(Program::ZelFwTool, Program::Cli);
    program.operation = *gen::weightedElement<Operation>({{3, Operation::Download}, {1, Operation::Upload}});
    // A boot file family from 0 to 3 half the time; otherwise no -b option.
    program.bootFamily = Maybe<std::optional<uint8_t>>(
        1, 1, gen::map(gen::inRange<uint8_t>(0, 4), [](uint8_t f) { return std::optional(f); }), std::nullopt);
    // A mask option one time in three, mostly from the listed values.
    program.mask = Maybe<std::optional<uint32_t>>(
        2, 1,
        gen::map(gen::weightedOneOf<uint32_t>({{4, Pick<uint32_t>({0xFFFFFFFF, 0xFFFF, 0x1FFFF, 0xFFFFFFF7, 0xF, 0x6,
                                                                          0x40000000, 0x80000000})},
                                               {1, gen::arbitrary<uint32_t>()}}),
                 [](uint32_t mask) { return std::optional(mask); }),
        std::nullopt);
    program.flagOffset = Maybe<std::optional<uint32_t>>(
        4, 1, gen::map(Pick<uint32_t>({kDefaultFlagOffset, 0x5000, 0x1800, 0x40000}), [](uint32_t v) { return std::optional(v); }),
        std::nullopt);
    // Each program gets only its own options; the other program's fields keep their defaults and
    // are left unused.
    if (program.program == Program::ZelFwTool) {
        program.verify = *gen::arbitrary<bool>();
        program.skipUnchanged = *gen::arbitrary<bool>();
        program.progressToClosedFd = *gen::weightedElement<bool>({{6, false}, {1, true}});
    } else {
        program.naming = *gen::element(Naming::None, Naming::Port, Naming::Node, Naming::Serial);
        // An index into the devices, valid because there is at least one device.
        program.named = *gen::inRange<size_t>(0, scenario.devices.size());
        program.noSkip = *gen::weightedElement<bool>({{3, false}, {1, true}});
        program.noVerify = *gen::weightedElement<bool>({{3, false}, {1, true}});
        program.truncate = *gen::weightedElement<bool>({{1, false}, {1, true}});
        // Dry runs are drawn only for downloads, so uploads always keep DryRunMode::Off.
        if (program.operation == Operation::Download)
            program.dryRun = *gen::weightedElement<DryRunMode>(
                {{6, DryRunMode::Off}, {2, DryRunMode::Full}, {1, DryRunMode::NoSwitch}});
        // A dry run's result tells the blocks it would write: the run that
        // follows it is held to them.
        program.json = program.dryRun != DryRunMode::Off || *gen::weightedElement<bool>({{3, false}, {1, true}});
        program.trace = *gen::weightedElement<bool>({{3, false}, {1, true}});
    }
    if (program.operation == Operation::Upload) {
        program.outputExists = *gen::arbitrary<bool>();
        // The length is drawn even when no output file exists; it is then left unused.
        program.outputLength = *Pick<uint32_t>({0x10000, 0x1000, 100});
        // --force is drawn only for zel-fwtool with an existing output file, and then set two
        // times in three.
        if (program.program == Program::Cli && program.outputExists)
            program.force = *gen::weightedElement<bool>({{1, false}, {2, true}});
    }
    return program;
}

std::vector<Fault> GenFaults(const Scenario& scenario) {
    // A pool of device indexes; each fault takes one out of it, so no two faults share a device.
    std::vector<size_t> devices(scenario.devices.size());
    std::iota(devices.begin(), devices.end(), 0);
    // The number of faults never exceeds the number of devices: one device allows at most one
    // fault.
    const size_t count = std::min(*gen::weightedElement<size_t>({{3, 0}, {3, 1}, {1, 2}}), devices.size());
    std::vector<Fault> faults;
    for (size_t i = 0; i < count; ++i) {
        Fault fault;
        fault.kind = *gen::element(FaultKind::BackInSameMode, FaultKind::BackInNormalAnsweringZeros,
                                   FaultKind::BackAsAnotherUnit, FaultKind::GoneForGood, FaultKind::AccessDenied);
        const size_t pick = *gen::inRange<size_t>(0, devices.size());
        fault.device = devices[pick];
        devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(pick));
        // The report that triggers the fault is early (1 to 59), middle (60 to 1499) or late (1500
        // to 11999) in the run.
        fault.atReport = *gen::weightedOneOf<int>(
            {{2, gen::inRange(1, 60)}, {3, gen::inRange(60, 1500)}, {2, gen::inRange(1500, 12000)}});
        // Return delays reach from 300 ms to 400000 ms on the virtual clock.
        fault.comeBackMs = *Pick<uint32_t>({300, 1000, 5000, 60000, 400000});
        // Drawn for every fault, though only BackAsAnotherUnit plugs a unit of this kind.
        fault.otherKind = *gen::element(SimDeviceKind::BootLoader, SimDeviceKind::HidPatch);
        faults.push_back(fault);
    }
    return faults;
}

// Ports 1 to 8 in some order: the n-th permutation.
std::vector<int> Ports() {
    std::vector<int> ports(kHubPorts);
    std::iota(ports.begin(), ports.end(), 1);
    // Stepping from 1..8 with std::next_permutation i times gives the i-th permutation in lexical
    // order: i = 0 keeps 1..8, i = 1 gives 1,2,3,4,5,6,8,7. 40320 is 8!, so i stays at or below
    // 40319 and never wraps past 8..1.
    for (int i = *gen::inRange(0, 40320); i > 0; --i) std::next_permutation(ports.begin(), ports.end());
    return ports;
}

}  // namespace

rc::Gen<Scenario> GenScenario() {
    return gen::exec([] {
        Scenario scenario;
        const std::vector<int> ports = Ports();
        // Not scaled by rapidcheck's size: several devices from the start.
        const size_t ours = *gen::weightedElement<size_t>({{3, 1}, {3, 2}, {2, 3}, {2, kMaxOurDevices}});
        const size_t foreign = *gen::weightedElement<size_t>({{3, 0}, {2, 1}, {1, 2}, {1, kMaxForeignDevices}});
        // Our devices take the first ports of the permutation and the foreign ones the ports after
        // them, so no two devices share a port.
        for (size_t i = 0; i < ours; ++i) scenario.devices.push_back(GenDevice(ports[i]));
        for (size_t i = 0; i < foreign; ++i)
            scenario.foreign.push_back({*gen::element(ForeignKind::KeyboardReceiver, ForeignKind::SecurityKey,
                                                      ForeignKind::Mouse, ForeignKind::VendorPageNumbered,
                                                      ForeignKind::VendorPageShort),
                                        ports[ours + i]});
        // The image comes before the configuration because GenKey keys settings by the image's
        // sub-version as well as by the devices'.
        scenario.image = GenImage();
        scenario.config = GenConfig(scenario);
        scenario.program = GenProgram(scenario);
        scenario.faults = GenFaults(scenario);
        // A stop request one time in five, after 1 to 119 progress events.
        scenario.stopAtEvent = Maybe<std::optional<int>>(
            4, 1, gen::map(gen::inRange(1, 120), [](int k) { return std::optional(k); }), std::nullopt);
        if (scenario.stopAtEvent) {
            scenario.stopSignal = *gen::element(SIGINT, SIGTERM, SIGHUP);
            // ZelFwTool's stream then goes to a descriptor that is open.
            scenario.program.progressToClosedFd = false;
        }
        return scenario;
    });
}

}  // namespace zel::explore
