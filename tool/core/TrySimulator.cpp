/*
 * Builds the simulated bus of the "try it" mode from the [Simulator] sections of the configuration
 * and installs it as the library's platform. Start makes a root hub and an external hub. AddDevice
 * then turns each section into a ZelSimDevice or RefusingSimDevice on its own hub port, loads its
 * flash from its file and keeps a snapshot of that flash. While the simulator lives, the
 * platform's port locker calls LockPort, which locks a device beside its flash file. SaveFlash
 * writes back only the flashes that changed, and the destructor detaches the platform and appends
 * each device's reports to its report log.
 */
#include "core/TrySimulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "IniFile.h"
#include "core/DfuToolConfig.h"
#include "core/Explain.h"
#include "core/HexList.h"
#include "core/RefusingSimDevice.h"
#include "core/ToolOptions.h"
#include "platform/PortLockFile.h"

namespace zel::tool {

namespace {

// Holds the first device's keys and the bus-wide keys; later devices add their number to this
// name.
constexpr wchar_t kSection[] = L"Simulator";
// The capacity handed to GetString for every text value read from a section.
constexpr size_t kTextCapacity = 256;
// The bus of the "try it" mode: an external hub on port 1 of a root hub, the
// first device on port 3 of the external hub, further devices on the ports
// after it.
constexpr int kRootHubPorts = 4;
constexpr int kHubPorts = 10;
constexpr int kExternalHubPort = 1;
constexpr int kFirstDevicePort = 3;
// Ports 3 to 10 of the external hub take devices, so there are at most 8 sections, [Simulator] to
// [Simulator8].
constexpr int kMaxDevices = kHubPorts - kFirstDevicePort + 1;
// FlashID is read into an array of this many values.
constexpr size_t kMaxFlashIdLength = 3;

struct KindName {
    const wchar_t* name;
    sim::SimDeviceKind kind;
};

// The names accepted in the Kind key, matched by FindKind without regard to case; a name not
// listed makes AddDevice fail.
constexpr KindName kKinds[] = {
    {L"BootLoader", sim::SimDeviceKind::BootLoader},
    {L"HidPatch", sim::SimDeviceKind::HidPatch},
    {L"RegisterPatch7120", sim::SimDeviceKind::RegisterPatch7120},
    {L"RegisterPatch7126", sim::SimDeviceKind::RegisterPatch7126},
    {L"DfuMode", sim::SimDeviceKind::DfuMode},
};

// Lowers both sides character by character with towlower, so "hidpatch" matches "HidPatch";
// strings of different lengths never match.
bool SameText(const std::wstring& a, const wchar_t* b) {
    std::wstring other = b;
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(other[i])))
            return false;
    return true;
}

bool FindKind(const std::wstring& name, sim::SimDeviceKind& kind) {
    for (const KindName& entry : kKinds) {
        if (SameText(name, entry.name)) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

class SectionReader {
public:
    SectionReader(const ini::IniFile& file, std::wstring section) : file_(file), section_(std::move(section)) {}

    // The fallback is handed to GetString as its default, so Text(key) gives an empty string for a
    // key that is not given.
    std::wstring Text(const wchar_t* key, const std::wstring& fallback = L"") const {
        return file_.GetString(section_.c_str(), key, fallback.c_str(), kTextCapacity);
    }
    template <typename T>
    void Number(const wchar_t* key, T& value) const {
        // The current content of `value` is the default, so a key that is not given leaves the
        // kind's setting in place; the number passes through int32_t both ways, as GetInt reads
        // it.
        value = static_cast<T>(file_.GetInt(section_.c_str(), key, static_cast<int32_t>(value)));
    }
    // Any nonzero integer sets the flag; an absent key reads as 0.
    bool Flag(const wchar_t* key) const { return file_.GetInt(section_.c_str(), key, 0) != 0; }

private:
    const ini::IniFile& file_;
    std::wstring section_;
};

// [Simulator] is the first device, [Simulator2] the second...
std::wstring SectionName(int index) { return index == 1 ? kSection : kSection + std::to_wstring(index); }

// Index 1 gives "sim-flash.bin", index 3 gives "sim-flash-3.bin".
std::wstring DefaultFlashFile(int index) {
    return index == 1 ? L"sim-flash.bin" : L"sim-flash-" + std::to_wstring(index) + L".bin";
}

std::wstring DefaultSerial(int index) {
    std::wstring number = std::to_wstring(index);
    // Pads the number to four digits: index 7 gives "SIM-0007"; a number of four or more digits
    // gets no padding.
    return L"SIM-" + std::wstring(4 - std::min<size_t>(4, number.size()), L'0') + number;
}

// PREFIXProductID and PREFIXSerialNumber, each the device's own when it is
// not given.
sim::UnitIdentity ReadIdentity(const SectionReader& section, const std::wstring& prefix,
                               const sim::ZelSimDeviceConfig& device) {
    // Starts from the device's configured vendor, product and serial, so only the product ID and
    // serial can be replaced; the vendor ID always stays the device's.
    sim::UnitIdentity identity{device.vendorId, device.productId, device.serialNumber};
    section.Number((prefix + L"ProductID").c_str(), identity.productId);
    const std::wstring serial = section.Text((prefix + L"SerialNumber").c_str());
    if (!serial.empty()) identity.serialNumber = serial;
    return identity;
}

sim::ZelSimDeviceConfig ReadDeviceConfig(const SectionReader& section, sim::SimDeviceKind kind, int index) {
    // MakeDeviceConfig gives the kind's defaults; each key below replaces one of them only when it
    // is present.
    sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
    config.serialNumber = section.Text(L"SerialNumber", DefaultSerial(index));
    section.Number(L"ComeBackMs", config.switching.comeBackMs);
    if (section.Flag(L"NoAccess")) config.openError = EACCES;
    section.Number(L"NoAccessForMs", config.openRefusedForMs);
    if (section.Flag(L"OldKernel")) config.reportError = ENOTTY;
    section.Number(L"VendorID", config.vendorId);
    section.Number(L"ProductID", config.productId);
    section.Number(L"Release", config.release);
    section.Number(L"SubVersion", config.subVersion);
    section.Number(L"ChipsetType", config.chipsetType);
    section.Number(L"DfuSupport", config.dfuSupport);
    // SerialNumberAddr is tested as text first because Number cannot tell a missing key from one
    // equal to the default; a present key switches the address on even when its value is 0.
    if (!section.Text(L"SerialNumberAddr").empty()) {
        config.serialAddressPresent = true;
        section.Number(L"SerialNumberAddr", config.serialAddress);
    }
    std::wstring flashId = section.Text(L"FlashID");
    std::array<uint32_t, kMaxFlashIdLength> id{};
    // Only a list with at least one value replaces the kind's flash ID: "EF, 40, 14" gives the
    // three values 0xEF, 0x40 and 0x14.
    if (size_t count = ReadHexList(flashId.c_str(), id.data(), id.size()); count > 0)
        config.flash.id.assign(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(count));
    section.Number(L"FlashReadIDCmd", config.flash.readIdOpcode);
    section.Number(L"FlashSize", config.flash.size);
    std::array<uint32_t, 2> protectedRange{};
    // Both ends are needed; one value or none leaves the kind's protection as it is.
    if (ReadHexList(section.Text(L"WriteProtected").c_str(), protectedRange.data(), protectedRange.size()) == 2) {
        config.flash.writeProtectedFrom = protectedRange[0];
        config.flash.writeProtectedTo = protectedRange[1];
    }
    // These identities are read after the device's own product ID and serial are set, so the keys
    // that are not given fall back to the configured values, not to the kind's defaults.
    if (!section.Text(L"OtherUnitProductID").empty() || !section.Text(L"OtherUnitSerialNumber").empty())
        config.otherUnitAfterDropOff = ReadIdentity(section, L"OtherUnit", config);
    if (!section.Text(L"UpdatedProductID").empty() || !section.Text(L"UpdatedSerialNumber").empty())
        config.identityAfterUpdate = ReadIdentity(section, L"Updated", config);
    // BootFlagOffset is tested as text for the same reason as SerialNumberAddr: a present key sets
    // the offset even when it is 0.
    if (!section.Text(L"BootFlagOffset").empty()) {
        uint32_t offset = 0;
        section.Number(L"BootFlagOffset", offset);
        config.flash.bootFlagOffset = offset;
    }
    return config;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool FileIsPresent(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

constexpr char kLockSuffix[] = ".lock";

// One report as a line of the report log: "PID SetOutput 00 87 ...".
std::string LogLine(const sim::ReportRecord& record) {
    // For example, "4711 SetOutput 00 87 failed" for a failed report of two bytes; each byte is
    // written as two hex digits.
    std::string line = std::to_string(getpid()) + " " + sim::ToString(record.direction);
    for (uint8_t byte : record.bytes) line += " " + Hex(byte, 2);
    return line + (record.ok ? "\n" : " failed\n");
}

}  // namespace

bool CTrySimulator::Start(const std::wstring& appDir, const ini::IniFile& configuration,
                          std::unique_ptr<CTrySimulator>& simulator) {
    // The out parameter is cleared first, so it stays empty on every return except the last one.
    simulator.reset();
    // With no application folder, or with no Kind in [Simulator], no simulator is made and true is
    // returned.
    if (appDir.empty()) return true;
    if (SectionReader(configuration, kSection).Text(L"Kind").empty()) return true;
    std::unique_ptr<CTrySimulator> made(new CTrySimulator());
    sim::NodeId root = made->bus_.AddRootHub(kRootHubPorts);
    made->hub_ = made->bus_.PlugHub(root, kExternalHubPort, kHubPorts);
    uint32_t latencyUs = 0;
    // The latency belongs to the bus, so it is read from [Simulator] only.
    SectionReader(configuration, kSection).Number(L"TransferLatencyUs", latencyUs);
    made->bus_.SetTransferLatencyUs(latencyUs);
    // Index 1 is always added, since its Kind was checked above; a later section without a Kind is
    // skipped rather than ending the loop, so [Simulator3] is used even without [Simulator2]. The
    // first section that fails ends Start with false, and `made` is dropped.
    for (int index = 1; index <= kMaxDevices; ++index) {
        const std::wstring section = SectionName(index);
        if (index > 1 && SectionReader(configuration, section).Text(L"Kind").empty()) continue;
        if (!made->AddDevice(section, index, appDir, configuration)) return false;
    }
    // The locker holds a raw pointer to the simulator; the destructor detaches the platform before
    // anything else.
    CTrySimulator* raw = made.get();
    made->platform_.SetPortLocker([raw](const std::wstring& portPath) { return raw->LockPort(portPath); });
    if (SectionReader(configuration, kSection).Flag(L"RealTime")) made->clock_.FollowWallClock();
    platform::SetCurrent(&made->platform_);
    simulator = std::move(made);
    return true;
}

bool CTrySimulator::AddDevice(const std::wstring& sectionName, int index, const std::wstring& appDir,
                              const ini::IniFile& configuration) {
    SectionReader section(configuration, sectionName);
    sim::SimDeviceKind kind;
    if (!FindKind(section.Text(L"Kind"), kind)) return false;
    // Device N sits on port N + 2: [Simulator] on port 3, [Simulator8] on port 10.
    const int port = kFirstDevicePort + index - 1;
    const sim::ZelSimDeviceConfig config = ReadDeviceConfig(section, kind, index);
    Device device;
    // FailDownloads selects RefusingSimDevice, built on the same bus, hub, port and configuration.
    if (section.Flag(L"FailDownloads"))
        device.model = std::make_unique<RefusingSimDevice>(bus_, hub_, port, config);
    else
        device.model = std::make_unique<sim::ZelSimDevice>(bus_, hub_, port, config);
    int32_t dropAt = 0;
    section.Number(L"DropOffAtReport", dropAt);
    std::optional<uint32_t> awayMs;
    // Tested as text so that DropOffAwayMs=0 still brings the device back at once, while an absent
    // key leaves awayMs empty and the device never comes back.
    if (!section.Text(L"DropOffAwayMs").empty()) {
        uint32_t ms = 0;
        section.Number(L"DropOffAwayMs", ms);
        awayMs = ms;
    }
    // A count of 0 or below leaves this fault off, and the same holds for the faults below.
    if (dropAt > 0) device.model->DropOffAtReport(dropAt, awayMs);
    // Faults of single reports, for trying what the programs say of them.
    int32_t failAt = 0;
    section.Number(L"FailReport", failAt);
    if (failAt > 0) device.model->FailReport(failAt);
    int32_t statusAt = 0;
    uint32_t status = 0;
    section.Number(L"AnswerStatusAtReport", statusAt);
    section.Number(L"AnswerStatus", status);
    // Only the low byte of AnswerStatus is kept: 0x1FF answers 0xFF.
    if (statusAt > 0) device.model->AnswerStatusAtReport(statusAt, static_cast<uint8_t>(status));
    int32_t garbageFrom = 0;
    section.Number(L"AnswerGarbageFromReport", garbageFrom);
    if (garbageFrom > 0) device.model->AnswerGarbageFromReport(garbageFrom);
    // The flash file and report log are resolved against appDir and kept as UTF-8 for the file
    // calls.
    device.flashFile = platform::ToUtf8(ResolveFilePath(section.Text(L"FlashFile", DefaultFlashFile(index)), appDir));
    // LockPort and WriteReportLogs pick out this device by this path: the hub's instance ID, a dot
    // and the port number.
    device.portPath = bus_.InstanceId(hub_) + L"." + std::to_wstring(port);
    if (const std::wstring log = section.Text(L"ReportLog"); !log.empty())
        device.reportLog = platform::ToUtf8(ResolveFilePath(log, appDir));
    // A missing flash file is not an error, and the device keeps the flash its configuration
    // gives; only a present file that fails to load makes the section fail.
    if (FileIsPresent(device.flashFile) && !device.model->Flash().LoadFromFile(device.flashFile)) return false;
    // The snapshot is taken after loading, so SaveFlash writes only what this run changed.
    device.flashAtStart = device.model->Flash().Bytes();
    devices_.push_back(std::move(device));
    return true;
}

CTrySimulator::~CTrySimulator() {
    // The platform is detached first, the logs are written from the bus's log next, and the
    // devices are removed last, while the bus they were built on still exists.
    platform::SetCurrent(nullptr);
    WriteReportLogs();
    devices_.clear();
}

// A simulated device locks beside its flash file: the processes that share
// that file are the ones that must not drive the device at once.
platform::PortLockResult CTrySimulator::LockPort(const std::wstring& portPath) const {
    // The lock file is the device's flash file with ".lock" appended, for example
    // sim-flash.bin.lock, so devices with different flash files lock separately.
    for (const Device& device : devices_)
        if (device.portPath == portPath) return platform::LockPortFile(device.flashFile + kLockSuffix);
    // A port that belongs to no simulated device gets a new lock object and 0, and no file is
    // locked.
    return {std::make_shared<platform::PortLock>(), 0};
}

void CTrySimulator::WriteReportLogs() const {
    // One copy of the bus log is taken and filtered by port path for each device.
    const std::vector<sim::ReportRecord> records = bus_.Log().Records();
    for (const Device& device : devices_) {
        if (device.reportLog.empty()) continue;
        std::string text;
        for (const sim::ReportRecord& record : records)
            if (bus_.PortPathOf(record.path) == device.portPath) text += LogLine(record);
        // One write, so that the lines of processes that share the file
        // never interleave.
        const int fd = open(device.reportLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        // A log that cannot be opened is skipped, and the result of the write is not checked.
        if (fd < 0) continue;
        [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
        close(fd);
    }
}

std::string CTrySimulator::Notice(const std::wstring& configFile) const {
    // One device gives "a simulated device ... describes it"; three give "3 simulated devices ...
    // describes them".
    const std::string count = devices_.size() == 1 ? "a simulated device" : std::to_string(devices_.size()) + " simulated devices";
    return "running on " + count + ", not on USB devices: the [Simulator] section of " +
           platform::ToUtf8(configFile) + " describes " + (devices_.size() == 1 ? "it" : "them");
}

bool CTrySimulator::SaveFlash(std::string* failed) {
    bool saved = true;
    for (Device& device : devices_) {
        // An unchanged flash is skipped, so the file of a device that another process updated
        // keeps that process's content.
        if (device.model->Flash().Bytes() == device.flashAtStart) continue;
        const bool written = device.model->Flash().SaveToFile(device.flashFile);
        // Tried once for this content: a failure is told once.
        device.flashAtStart = device.model->Flash().Bytes();
        if (written) continue;
        // Only the first file that fails is reported; the devices after it are still written.
        if (saved && failed != nullptr) *failed = device.flashFile;
        saved = false;
    }
    return saved;
}

}  // namespace zel::tool
