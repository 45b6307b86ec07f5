// The tool's configuration: the tables read from "ZelDfuTool.ini" and
// "zel.dat", published to the device library, and the per-chip settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IniFile.h"
#include "ZelHidApi.h"

namespace zel::tool {

inline constexpr wchar_t kConfigFileName[] = L"ZelDfuTool.ini";

// The configuration file of the folder `dir` (ending with '/'), read once for
// the whole run: empty when `dir` is, nothing when memory ran out (loading
// the configuration from it then fails).
std::optional<ini::IniFile> ReadConfigurationFile(const std::wstring& dir);

// The most entries a table or name list of the configuration may have; a
// count above it is an invalid setting rather than a request for gigabytes.
inline constexpr int32_t kMaxCount = 65535;

// Names of one group of the "ChipsetInfo" section, in index order.
struct CNameList {
    int32_t nCount = 0;
    std::vector<std::wstring> names;
};

class CDfuToolConfig {
public:
    CDfuToolConfig() = default;
    CDfuToolConfig(const CDfuToolConfig&) = delete;
    CDfuToolConfig& operator=(const CDfuToolConfig&) = delete;

    // Reads both files from the program directory (ending with '/') and
    // publishes the tables. True only when every table and name list loaded.
    // The configuration file is read once, here, and kept for the lookups
    // below. False, never an exception, when memory runs out.
    bool Load(const std::wstring& appDir);
    // The same with the configuration file already read, or nothing when it
    // could not be read for want of memory.
    bool Load(const std::wstring& appDir, std::optional<ini::IniFile> configuration);

    // Why the last Load failed, when the cause is more than a missing or
    // incomplete file: empty otherwise. A line for standard error.
    const std::string& LoadProblem() const { return m_strLoadProblem; }
    // What the last Load noticed and worked around (a flash table file of an
    // earlier version): lines for standard error.
    const std::vector<std::string>& LoadNotices() const { return m_loadNotices; }

    // [DFU] Verify: non-zero asks every download to read back what it wrote.
    bool VerifiesDownloads() const;

    // The chipset type configured for the device's firmware sub-version, if
    // one is configured (non-zero).
    bool LookupChipsetType(CZelUsbDevice* device, uint16_t* chipsetType) const;
    // [section] CHIP_<type>_SUBV_<sub-version without its low byte>.
    uint32_t GetChipSetting(const wchar_t* section, uint16_t chipsetType, uint32_t subVersion,
                            uint32_t defaultValue) const;
    // Every value that [section] sets, whichever chip and sub-version its key
    // names.
    std::vector<uint32_t> GetAllChipSettings(const wchar_t* section) const;
    // The device's own chipset type, or the configured one when it has none.
    uint16_t ResolveChipsetType(CZelUsbDevice* device) const;
    // The serial-number address: the configured one, else the device's.
    uint32_t ResolveSerialNumberAddr(CZelUsbDevice* device) const;

    std::wstring m_strAppDir;
    std::wstring m_strIniPath;
    std::unique_ptr<_ZEL_USB_DEV_ID_INFO[]> m_pKnownIDs;
    std::unique_ptr<_ZEL_USB_DEV_INFO[]> m_pDfuPatchInfos;
    std::unique_ptr<CNameList> m_pControllerNames;
    std::unique_ptr<CNameList> m_pHDCodecNames;
    std::unique_ptr<CNameList> m_pIISCodecNames;
    std::unique_ptr<_FLASH_INFO[]> m_pFlashInfo;

private:
    bool LoadFiles(ini::IniFile configuration);
    bool LoadKnownIDs();
    bool LoadDfuPatchInfos();
    std::unique_ptr<CNameList> LoadChipsetNames(const std::wstring& group) const;
    std::unique_ptr<_FLASH_INFO[]> LoadFlashTable();
    // A count of a table or name list, 1 to kMaxCount; 0 when it is missing
    // or out of range.
    int32_t ReadCount(const wchar_t* section, const std::wstring& key) const;

    ini::IniFile m_ini;
    std::string m_strLoadProblem;
    std::vector<std::string> m_loadNotices;
};

}  // namespace zel::tool
