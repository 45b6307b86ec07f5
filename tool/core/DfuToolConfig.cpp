/*
 * Loads the tool's configuration: the INI file's known-ID and DFU patch tables, three chipset name
 * lists and the encrypted flash table. It then publishes raw pointers to the three tables through
 * globals. Load checks the folder, stores the paths and hands the already-read INI to LoadFiles,
 * which keeps it in m_ini for the later per-chip lookups. Each table loader reads a bounded count,
 * allocates one more zeroed record than that count, and fills the records from hex lists. Chip
 * settings are keyed by chipset type and by sub-version with its low byte masked off.
 */
#include "core/DfuToolConfig.h"

#include <array>
#include <cwchar>
#include <new>

#include "IniFile.h"
#include "core/FlashTable.h"
#include "core/HexList.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// Every text of the configuration file is read into a buffer of this many
// characters, so longer values keep their first 255.
constexpr size_t kTextCapacity = 256;
// One setting covers every firmware build whose sub-version differs only in
// the low byte.
constexpr uint32_t kSubVersionFamilyMask = 0xFFFFFF00;

constexpr wchar_t kKnownIdsSection[] = L"KnownIDs";
constexpr wchar_t kDfuPatchInfosSection[] = L"DfuPatchInfos";
constexpr wchar_t kChipsetInfoSection[] = L"ChipsetInfo";
constexpr wchar_t kCountKey[] = L"Num";
constexpr wchar_t kSerialNumberAddrSection[] = L"SerialNumberAddr";
constexpr wchar_t kDfuSection[] = L"DFU";
constexpr wchar_t kVerifyKey[] = L"Verify";
// The order matters: LoadFiles takes indexes 0, 1 and 2 as the Controller, HDCodec and IISCodec
// lists.
constexpr const wchar_t* kChipsetGroups[] = {L"Controller", L"HDCodec", L"IISCodec"};

// Formats into a 64-character buffer; the longest key here, from L"CHIP_%04x_SUBV_%08x", is 23
// characters.
std::wstring Format(const wchar_t* pattern, auto... values) {
    wchar_t text[64];
    std::swprintf(text, std::size(text), pattern, values...);
    return text;
}

// The numbers of a "%x, %x, ..." text; missing ones are 0.
template <size_t Count>
std::array<uint32_t, Count> ReadNumbers(const std::wstring& text) {
    // ReadHexList fills at most Count entries; the value-initialised array supplies the zeros for
    // the rest.
    std::array<uint32_t, Count> numbers{};
    ReadHexList(text.c_str(), numbers.data(), Count);
    return numbers;
}

}  // namespace

std::optional<ini::IniFile> ReadConfigurationFile(const std::wstring& dir) {
    if (dir.empty()) return ini::IniFile();
    try {
        // Only an allocation failure becomes nullopt; any other exception Read may throw is not
        // caught here.
        return ini::IniFile::Read(dir + kConfigFileName);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool CDfuToolConfig::Load(const std::wstring& appDir) {
    if (appDir.empty()) return false;
    return Load(appDir, ReadConfigurationFile(appDir));
}

bool CDfuToolConfig::Load(const std::wstring& appDir, std::optional<ini::IniFile> configuration) {
    if (appDir.empty()) return false;
    try {
        // The paths are stored before the configuration is checked, because LoadFlashTable and the
        // load messages use them. A bad_alloc from these string copies turns into false.
        m_strAppDir = appDir;
        m_strIniPath = appDir + kConfigFileName;
        // A nullopt configuration (memory ran out while reading) fails without touching any table.
        return configuration && LoadFiles(std::move(*configuration));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CDfuToolConfig::LoadFiles(ini::IniFile configuration) {
    m_ini = std::move(configuration);
    m_strLoadProblem.clear();
    m_loadNotices.clear();
    // Every loader runs even after an earlier failure, so each table that can load does, and
    // result collects the failures. Writing `LoadDfuPatchInfos() && result` keeps the call from
    // being short-circuited.
    bool result = LoadKnownIDs();
    result = LoadDfuPatchInfos() && result;
    m_pControllerNames = LoadChipsetNames(kChipsetGroups[0]);
    m_pHDCodecNames = LoadChipsetNames(kChipsetGroups[1]);
    m_pIISCodecNames = LoadChipsetNames(kChipsetGroups[2]);
    if (!m_pControllerNames || !m_pHDCodecNames || !m_pIISCodecNames) result = false;
    // Only a missing flash table stops the load before anything is published to the globals.
    m_pFlashInfo = LoadFlashTable();
    if (!m_pFlashInfo) return false;
    // The globals point into arrays this object owns, so they are usable only while it keeps them.
    g_pKnownIDs_NormalMode = m_pKnownIDs.get();
    g_pKnownDfuPatchInfos = m_pDfuPatchInfos.get();
    g_pFlashInfo = m_pFlashInfo.get();
    return result;
}

int32_t CDfuToolConfig::ReadCount(const wchar_t* section, const std::wstring& key) const {
    int32_t count = m_ini.GetInt(section, key, 0);
    // Zero, negative and too-large counts all read as 0, which the loaders treat as a missing
    // table; e.g. Num=70000 gives 0.
    return count > 0 && count <= kMaxCount ? count : 0;
}

bool CDfuToolConfig::LoadKnownIDs() {
    int32_t count = ReadCount(kKnownIdsSection, kCountKey);
    if (count == 0) return false;
    // nothrow new with () value-initialises count+1 records, so the last record and any record
    // left unfilled stay zero. A failed allocation yields null rather than throwing.
    m_pKnownIDs.reset(new (std::nothrow) _ZEL_USB_DEV_ID_INFO[static_cast<size_t>(count) + 1]());
    if (!m_pKnownIDs) return false;
    for (int32_t i = 0; i < count; ++i) {
        // Keys run from ID0 to ID<count-1>. A missing key reads as empty text and gives a record
        // of zeros.
        std::wstring text = m_ini.GetString(kKnownIdsSection, Format(L"ID%d", i), L"", kTextCapacity);
        // E.g. "1209, 2, 100" gives VendorID 0x1209, ProductID 0x0002 and Version 0x0100. Wider
        // values keep only their low 16 bits.
        auto numbers = ReadNumbers<3>(text);
        _ZEL_USB_DEV_ID_INFO& record = m_pKnownIDs[static_cast<size_t>(i)];
        record.VendorID = static_cast<uint16_t>(numbers[0]);
        record.ProductID = static_cast<uint16_t>(numbers[1]);
        record.Version = static_cast<uint16_t>(numbers[2]);
    }
    return true;
}

bool CDfuToolConfig::LoadDfuPatchInfos() {
    int32_t count = ReadCount(kDfuPatchInfosSection, kCountKey);
    if (count == 0) return false;
    m_pDfuPatchInfos.reset(new (std::nothrow) _ZEL_USB_DEV_INFO[static_cast<size_t>(count) + 1]());
    if (!m_pDfuPatchInfos) return false;
    for (int32_t i = 0; i < count; ++i) {
        std::wstring text = m_ini.GetString(kDfuPatchInfosSection, Format(L"Info%d", i), L"", kTextCapacity);
        // Six values per Info<i>: vendor, product, version, the full 32-bit sub-version, then the
        // two chipset-type bytes cut to 8 bits each.
        auto numbers = ReadNumbers<6>(text);
        _ZEL_USB_DEV_INFO& record = m_pDfuPatchInfos[static_cast<size_t>(i)];
        record.VendorID = static_cast<uint16_t>(numbers[0]);
        record.ProductID = static_cast<uint16_t>(numbers[1]);
        record.Version = static_cast<uint16_t>(numbers[2]);
        record.SubVersion = numbers[3];
        record.ChipsetTypeHigh = static_cast<uint8_t>(numbers[4]);
        record.ChipsetTypeLow = static_cast<uint8_t>(numbers[5]);
    }
    return true;
}

std::unique_ptr<CNameList> CDfuToolConfig::LoadChipsetNames(const std::wstring& group) const {
    // The count key joins the group and "Num", e.g. "ControllerNum"; the names follow as
    // "ControllerName0" onward.
    int32_t count = ReadCount(kChipsetInfoSection, group + kCountKey);
    // A missing count makes the list null, which LoadFiles counts as a failure.
    if (count == 0) return nullptr;
    auto list = std::make_unique<CNameList>();
    list->nCount = count;
    for (int32_t i = 0; i < count; ++i)
        list->names.push_back(
            m_ini.GetString(kChipsetInfoSection, group + Format(L"Name%d", i), L"", kTextCapacity));
    return list;
}

std::unique_ptr<_FLASH_INFO[]> CDfuToolConfig::LoadFlashTable() {
    // m_strAppDir must already be set, which Load does before LoadFiles.
    const std::wstring path = m_strAppDir + kFlashTableFileName;
    WholeFile file = ReadWholeFile(path);
    if (file.length == 0) return nullptr;
    // The password comes from the configuration, so m_ini must be loaded before this.
    const std::wstring password = ReadFlashTablePassword(m_ini);
    // The buffer passed here is the one ParseFlashTable then reads as text.
    switch (DecryptFlashTable(file.data(), file.length, password)) {
        case FlashTableDecryption::PasswordNotWindows1252:
            // Only this case sets LoadProblem, naming the configuration file.
            m_strLoadProblem = ExplainPasswordNotWindows1252(password, platform::ToUtf8(m_strIniPath));
            return nullptr;
        case FlashTableDecryption::DecryptedAsEarlierFile:
            m_loadNotices.push_back(ExplainEarlierFlashTableFile(platform::ToUtf8(path)));
            break;
        case FlashTableDecryption::NotThisPassword:
            // A wrong password fails with no explanation, just as an empty file does.
            return nullptr;
        case FlashTableDecryption::Decrypted:
            break;
    }
    return ParseFlashTable(reinterpret_cast<const char*>(file.data()));
}

bool CDfuToolConfig::LookupChipsetType(CZelUsbDevice* device, uint16_t* chipsetType) const {
    // The low byte of the sub-version is masked off, so 0x01020304 looks up the key SUBV_01020300.
    std::wstring key = Format(L"SUBV_%08x", device->GetSubVersion() & kSubVersionFamilyMask);
    int32_t value = m_ini.GetInt(kChipsetInfoSection, key, 0);
    // 0 doubles as "not configured", so a chipset type of 0 cannot be set here; *chipsetType is
    // then left untouched.
    if (value == 0) return false;
    *chipsetType = static_cast<uint16_t>(value);
    return true;
}

uint32_t CDfuToolConfig::GetChipSetting(const wchar_t* section, uint16_t chipsetType,
                                        uint32_t subVersion, uint32_t defaultValue) const {
    std::wstring key = Format(L"CHIP_%04x_SUBV_%08x", static_cast<unsigned>(chipsetType),
                              subVersion & kSubVersionFamilyMask);
    // The default goes through int32_t and back, so when the key is missing the caller gets its
    // 32-bit value unchanged.
    return static_cast<uint32_t>(m_ini.GetInt(section, key, static_cast<int32_t>(defaultValue)));
}

std::vector<uint32_t> CDfuToolConfig::GetAllChipSettings(const wchar_t* section) const {
    std::vector<uint32_t> values;
    // The values come in the order GetKeys gives.
    for (const std::wstring& key : m_ini.GetKeys(section))
        values.push_back(static_cast<uint32_t>(m_ini.GetInt(section, key, 0)));
    return values;
}

bool CDfuToolConfig::VerifiesDownloads() const { return m_ini.GetInt(kDfuSection, kVerifyKey, 0) != 0; }

uint16_t CDfuToolConfig::ResolveChipsetType(CZelUsbDevice* device) const {
    uint16_t chipsetType = device->GetChipsetType();
    // The lookup's result is not needed: when nothing is configured, chipsetType stays 0.
    if (chipsetType == 0) LookupChipsetType(device, &chipsetType);
    return chipsetType;
}

uint32_t CDfuToolConfig::ResolveSerialNumberAddr(CZelUsbDevice* device) const {
    // The device is asked even when the configuration has a value.
    uint32_t deviceAddress = device->GetSerialNumberAddress();
    uint16_t chipsetType = ResolveChipsetType(device);
    // The device's address is the default, so a missing key keeps it. E.g. chip 0x0a1b on
    // sub-version 0x01020304 reads the key CHIP_0a1b_SUBV_01020300.
    return GetChipSetting(kSerialNumberAddrSection, chipsetType, device->GetSubVersion(),
                          deviceAddress);
}

}  // namespace zel::tool
