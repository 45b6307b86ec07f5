#include "core/TrySimulator.h"

#include <array>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "IniFile.h"
#include "core/DfuToolConfig.h"
#include "core/HexList.h"
#include "core/RefusingSimDevice.h"
#include "core/ToolOptions.h"

namespace zel::tool {

namespace {

constexpr wchar_t kSection[] = L"Simulator";
constexpr size_t kTextCapacity = 256;
constexpr wchar_t kDefaultFlashFile[] = L"sim-flash.bin";
// The bus of the "try it" mode: an external hub on port 1 of a root hub, the
// device on port 3 of the external hub.
constexpr int kHubPorts = 4;
constexpr int kExternalHubPort = 1;
constexpr int kDevicePort = 3;
constexpr size_t kMaxFlashIdLength = 3;

struct KindName {
    const wchar_t* name;
    sim::SimDeviceKind kind;
};

constexpr KindName kKinds[] = {
    {L"BootLoader", sim::SimDeviceKind::BootLoader},
    {L"HidPatch", sim::SimDeviceKind::HidPatch},
    {L"RegisterPatch7120", sim::SimDeviceKind::RegisterPatch7120},
    {L"RegisterPatch7126", sim::SimDeviceKind::RegisterPatch7126},
    {L"DfuMode", sim::SimDeviceKind::DfuMode},
};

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
    explicit SectionReader(const ini::IniFile& file) : file_(file) {}

    std::wstring Text(const wchar_t* key, const wchar_t* fallback = L"") const {
        return file_.GetString(kSection, key, fallback, kTextCapacity);
    }
    template <typename T>
    void Number(const wchar_t* key, T& value) const {
        value = static_cast<T>(file_.GetInt(kSection, key, static_cast<int32_t>(value)));
    }

private:
    const ini::IniFile& file_;
};

sim::ZelSimDeviceConfig ReadDeviceConfig(const SectionReader& section, sim::SimDeviceKind kind) {
    sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
    section.Number(L"VendorID", config.vendorId);
    section.Number(L"ProductID", config.productId);
    section.Number(L"Release", config.release);
    section.Number(L"SubVersion", config.subVersion);
    section.Number(L"ChipsetType", config.chipsetType);
    section.Number(L"DfuSupport", config.dfuSupport);
    if (!section.Text(L"SerialNumberAddr").empty()) {
        config.serialAddressPresent = true;
        section.Number(L"SerialNumberAddr", config.serialAddress);
    }
    std::wstring flashId = section.Text(L"FlashID");
    std::array<uint32_t, kMaxFlashIdLength> id{};
    if (size_t count = ReadHexList(flashId.c_str(), id.data(), id.size()); count > 0)
        config.flash.id.assign(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(count));
    section.Number(L"FlashReadIDCmd", config.flash.readIdOpcode);
    section.Number(L"FlashSize", config.flash.size);
    std::array<uint32_t, 2> protectedRange{};
    if (ReadHexList(section.Text(L"WriteProtected").c_str(), protectedRange.data(), protectedRange.size()) == 2) {
        config.flash.writeProtectedFrom = protectedRange[0];
        config.flash.writeProtectedTo = protectedRange[1];
    }
    if (!section.Text(L"BootFlagOffset").empty()) {
        uint32_t offset = 0;
        section.Number(L"BootFlagOffset", offset);
        config.flash.bootFlagOffset = offset;
    }
    return config;
}

bool FileIsPresent(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

bool CTrySimulator::Start(const std::wstring& appDir, const ini::IniFile& configuration,
                          std::unique_ptr<CTrySimulator>& simulator) {
    simulator.reset();
    if (appDir.empty()) return true;
    SectionReader section(configuration);
    std::wstring kindName = section.Text(L"Kind");
    if (kindName.empty()) return true;
    sim::SimDeviceKind kind;
    if (!FindKind(kindName, kind)) return false;
    int32_t failDownloads = 0;
    section.Number(L"FailDownloads", failDownloads);
    std::wstring flashFile = ResolveFilePath(section.Text(L"FlashFile", kDefaultFlashFile), appDir);
    std::unique_ptr<CTrySimulator> made(new CTrySimulator(
        ReadDeviceConfig(section, kind), failDownloads != 0, platform::ToUtf8(flashFile)));
    if (FileIsPresent(made->flashFile_) && !made->device_->Flash().LoadFromFile(made->flashFile_))
        return false;
    platform::SetCurrent(&made->platform_);
    simulator = std::move(made);
    return true;
}

CTrySimulator::CTrySimulator(const sim::ZelSimDeviceConfig& config, bool failDownloads,
                             std::string flashFile)
    : flashFile_(std::move(flashFile)) {
    sim::NodeId root = bus_.AddRootHub(kHubPorts);
    sim::NodeId hub = bus_.PlugHub(root, kExternalHubPort, kHubPorts);
    if (failDownloads)
        device_ = std::make_unique<RefusingSimDevice>(bus_, hub, kDevicePort, config);
    else
        device_ = std::make_unique<sim::ZelSimDevice>(bus_, hub, kDevicePort, config);
}

CTrySimulator::~CTrySimulator() {
    platform::SetCurrent(nullptr);
    device_.reset();
}

bool CTrySimulator::SaveFlash() const { return device_->Flash().SaveToFile(flashFile_); }

}  // namespace zel::tool
