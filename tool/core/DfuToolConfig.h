// The tool's configuration: the tables read from "ZelDfuTool.ini" and
// "zel.dat", published to the device library, and the per-chip settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZelHidApi.h"

namespace zel::tool {

inline constexpr wchar_t kConfigFileName[] = L"ZelDfuTool.ini";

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
    bool Load(const std::wstring& appDir);

    // The chipset type configured for the device's firmware sub-version, if
    // one is configured (non-zero).
    bool LookupChipsetType(CZelUsbDevice* device, uint16_t* chipsetType) const;
    // [section] CHIP_<type>_SUBV_<sub-version without its low byte>.
    uint32_t GetChipSetting(const wchar_t* section, uint16_t chipsetType, uint32_t subVersion,
                            uint32_t defaultValue) const;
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
    bool LoadKnownIDs();
    bool LoadDfuPatchInfos();
    std::unique_ptr<CNameList> LoadChipsetNames(const std::wstring& group) const;
    std::unique_ptr<_FLASH_INFO[]> LoadFlashTable() const;
};

}  // namespace zel::tool
