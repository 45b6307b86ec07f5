// One scenario of the explorer: a bus with our simulated devices and other
// makers' devices, a configuration, an image and files, one run of a program
// with its options, and the faults that hit the run. Bytes of images and
// flashes are made from seeds, so that a scenario prints in a few lines and
// shrinks field by field.
#pragma once

#include <csignal>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/ForeignDevice.h"
#include "sim/ZelSimDeviceConfig.h"

namespace zel::explore {

using sim::ForeignKind;
using sim::SimDeviceKind;

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kMaskBlocks = 32;
inline constexpr uint32_t kMaskedBytes = kMaskBlocks * kBlockSize;
// Ports of the external hub the devices are plugged into.
inline constexpr int kHubPorts = 8;
// What the simulated flash holds past the area scenarios set: erased.
inline constexpr uint32_t kContentBytes = 256 * 1024;
// Where a device's firmware keeps its sub-version (little-endian).
inline constexpr uint32_t kSubVersionOffset = 0x1000;
inline constexpr uint32_t kDefaultFlagOffset = 0x3000;

// How a device's flash starts.
enum class FlashStart {
    OldFirmware,     // random bytes with a valid flag at 0x3000 and at the boot flag
    Erased,          // 0xFF but for the sub-version
    Image,           // the image, then 0xFF
    ImageButBlocks,  // the image, but random bytes in the blocks of `differ`
    ImageThenOld,    // the image, then old bytes where a longer image went on
};

enum class Protection {
    None,
    Range,     // the bytes protectFrom..protectTo keep their content
    FlagOnly,  // the two bytes at the boot flag offset keep theirs
};

struct DeviceSetup {
    SimDeviceKind kind = SimDeviceKind::HidPatch;
    int port = 1;
    std::string serial;  // empty: the device has none
    // Written into the flash at 0x1000 unless the flash starts with an image
    // that reaches there (the device then shows the image's).
    uint32_t subVersion = 0x00010203;
    std::optional<uint16_t> serialAddress;  // its answer to the serial-number-address query
    FlashStart flash = FlashStart::OldFirmware;
    uint32_t flashSeed = 1;
    uint32_t differ = 0;  // ImageButBlocks: bit k = block k
    // The firmware starts only over a valid flag at this offset.
    std::optional<uint32_t> bootFlagOffset;
    Protection protection = Protection::None;
    uint32_t protectFrom = 0;
    uint32_t protectTo = 0;
    bool noAccess = false;  // every open fails with EACCES
    // Each time it appears, opening it is refused (EACCES) for this long:
    // udev has not yet applied the access rule. 0: never.
    uint32_t noAccessForMs = 0;
    // Another process of ours holds the lock of its port.
    bool busy = false;
    // The firmware a download writes shows another product ID and serial
    // number when it starts.
    bool changesIdentity = false;
};

struct ForeignSetup {
    ForeignKind kind = ForeignKind::KeyboardReceiver;
    int port = 1;
};

// A per-chip key of the configuration: CHIP_<chip>_SUBV_<family>.
struct ChipKey {
    uint16_t chip = 0;
    uint32_t family = 0;  // a sub-version with its low byte 0
    auto operator<=>(const ChipKey&) const = default;
};
using ChipSettings = std::map<ChipKey, uint32_t>;

struct ConfigSetup {
    ChipSettings imageMask;
    ChipSettings bootLoaderMask;
    ChipSettings serialNumberAddr;
    ChipSettings flagOffset;
    bool verify = false;  // [DFU] Verify
};

struct ImageSetup {
    uint32_t length = 0;
    uint32_t seed = 1;
    // 0xAA 0xAA at every offset where a flag may be looked for: 0x3000, each
    // configured flag offset and the one given on the command line.
    bool flagged = true;
    uint32_t subVersion = 0x00010305;  // at 0x1000 when the image reaches there
};

enum class Program {
    ZelFwTool,
    Cli,  // zel-fwtool
};

enum class Operation {
    Download,
    Upload,
    // Still to come, each needing more than one run in process: resume and
    // restore (a record of an interrupted update, backups), download --all
    // (worker processes). They join here when they exist.
};

// How zel-fwtool's --device names a device.
enum class Naming { None, Port, Node, Serial };

// zel-fwtool download --dry-run (Full) and --dry-run=no-switch.
enum class DryRunMode { Off, Full, NoSwitch };

struct ProgramSetup {
    Program program = Program::ZelFwTool;
    Operation operation = Operation::Download;
    // -b / --boot: the boot file of this chip family.
    std::optional<uint8_t> bootFamily;
    std::optional<uint32_t> mask;        // -m / --mask
    std::optional<uint32_t> flagOffset;  // -g / --flag-offset
    // ZelFwTool's long options.
    bool verify = false;         // --verify
    bool skipUnchanged = false;  // --skip-unchanged
    // --progress-fd naming a descriptor that is not open (the lowest free
    // one, which the program's next open would get).
    bool progressToClosedFd = false;
    // zel-fwtool's.
    Naming naming = Naming::None;
    size_t named = 0;  // the device whose port, node or serial is given
    bool noSkip = false;
    bool noVerify = false;
    bool truncate = false;
    DryRunMode dryRun = DryRunMode::Off;
    bool json = false;  // --json: the result on standard output
    // --trace: every report added to a file as it crosses.
    bool trace = false;
    // An upload's output file exists already, with bytes of its own.
    bool outputExists = false;
    uint32_t outputLength = 0;
    // zel-fwtool upload --force: an existing output file may be replaced.
    bool force = false;
};

enum class FaultKind {
    BackInSameMode,            // leaves the bus, back after comeBackMs in the mode it left
    BackInNormalAnsweringZeros,  // back in normal mode, answering zeros to unknown commands
    BackAsAnotherUnit,         // another unit (other serial and product ID) on its port
    GoneForGood,               // leaves and never comes back
    AccessDenied,              // every open fails with EACCES once it next comes onto the bus
};

struct Fault {
    FaultKind kind = FaultKind::BackInSameMode;
    size_t device = 0;
    int atReport = 1;  // counted over the reports that reach the device, from 1
    uint32_t comeBackMs = 1000;
    SimDeviceKind otherKind = SimDeviceKind::HidPatch;  // BackAsAnotherUnit
};

struct Scenario {
    std::vector<DeviceSetup> devices;  // plugged in this order
    std::vector<ForeignSetup> foreign;
    ConfigSetup config;
    ImageSetup image;
    ProgramSetup program;
    std::vector<Fault> faults;  // at most one per device
    // A stop request (SIGINT, SIGTERM or SIGHUP) once this many progress
    // events were written; the run then writes its progress stream
    // (zel-fwtool --progress json, ZelFwTool --progress-fd) to its standard
    // error.
    std::optional<int> stopAtEvent;
    int stopSignal = SIGINT;
};

const char* NameOf(SimDeviceKind kind);
const char* NameOf(FaultKind kind);
const char* SignalName(int signal);

// What the firmware that changes the identity shows once it starts.
inline constexpr uint16_t kUpdatedProductId = 0x00E0;
inline constexpr char kUpdatedSerial[] = "NEW-0001";
// The process that holds the port of a busy device.
inline constexpr int kLockHolder = 4242;

// The scenario in readable lines; rapidcheck prints counterexamples with it.
std::string Describe(const Scenario& scenario);
void showValue(const Scenario& scenario, std::ostream& out);

// The bytes the scenario describes.
std::vector<uint8_t> ImageBytes(const Scenario& scenario);
// The first kContentBytes of a device's flash at the start.
std::vector<uint8_t> FlashBytes(const DeviceSetup& device, const std::vector<uint8_t>& image);
std::vector<uint8_t> OutputFileBytes(const Scenario& scenario);
// Random bytes from a seed (no 0xFF run can end an upload early in them).
std::vector<uint8_t> SeededBytes(uint32_t seed, size_t length);

}  // namespace zel::explore
