// The INI reader on any file content, and the tool's configuration loaded
// from it: every text cut to its buffer, every table ended by its terminator
// record, every name list as long as its count, no table for a count out of
// 1..65535.
#include <cstring>
#include <string>

#include "IniFile.h"
#include "core/DfuToolConfig.h"
#include "core/FlashTable.h"
#include "fuzz/FuzzTargets.h"
#include "fuzz/ScratchDir.h"

namespace zel::fuzz {

namespace {

struct Query {
    const wchar_t* section;
    const wchar_t* key;
};

// The names the tool and the launcher read, and a few that only look alike.
constexpr Query kQueries[] = {
    {L"KnownIDs", L"Num"},          {L"KnownIDs", L"ID0"},
    {L"knownids", L"id1"},          {L"DfuPatchInfos", L"Num"},
    {L"DfuPatchInfos", L"Info0"},   {L"ChipsetInfo", L"ControllerNum"},
    {L"ChipsetInfo", L"ControllerName0"}, {L"ChipsetInfo", L"HDCodecNum"},
    {L"ChipsetInfo", L"IISCodecNum"}, {L"ChipsetInfo", L"SUBV_00010200"},
    {L"ImageMask", L"CHIP_0200_SUBV_00010200"}, {L"FlagOffset", L"CHIP_0200_SUBV_00010200"},
    {L"FlashTable", L"Password"},   {L"DFU", L"Firmware"},
    {L"Simulator", L"Kind"},        {L"Simulator", L"FlashID"},
    {L"", L""},                     {L" ", L"="},
    {L"[", L"]"},                   {L";", L";"},
};

constexpr size_t kCapacities[] = {0, 1, 2, 16, 256, 4096};

// Counts from here up to the largest valid one read that many keys: only
// slow. Such inputs skip the configuration load; larger counts are invalid
// and load at once.
constexpr int32_t kLargestCountLoaded = 64;

const std::string kFlashTable = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";

const ScratchDir& Dir() {
    static ScratchDir dir;
    return dir;
}

bool ValidCount(int32_t count) { return count > 0 && count <= tool::kMaxCount; }

void CheckCount(int32_t count, const void* table, const char* what) {
    if (!ValidCount(count)) Check(table == nullptr, what);
}

void LoadConfiguration(const std::wstring& iniPath) {
    const int32_t counts[] = {
        ini::GetProfileInt(L"KnownIDs", L"Num", 0, iniPath),
        ini::GetProfileInt(L"DfuPatchInfos", L"Num", 0, iniPath),
        ini::GetProfileInt(L"ChipsetInfo", L"ControllerNum", 0, iniPath),
        ini::GetProfileInt(L"ChipsetInfo", L"HDCodecNum", 0, iniPath),
        ini::GetProfileInt(L"ChipsetInfo", L"IISCodecNum", 0, iniPath),
    };
    for (int32_t count : counts)
        if (count > kLargestCountLoaded && ValidCount(count)) return;

    // The flash table file is encrypted with the password the file names.
    std::vector<uint8_t> table(kFlashTable.begin(), kFlashTable.end());
    tool::CryptFlashTable(table.data(), table.size(), tool::ReadFlashTablePassword(iniPath));
    Dir().Write("zel.dat", table);

    tool::CDfuToolConfig config;
    config.Load(Dir().WidePath());
    if (config.m_pKnownIDs) Check(config.m_pKnownIDs[counts[0]].VendorID == 0, "known IDs end");
    if (config.m_pDfuPatchInfos) Check(config.m_pDfuPatchInfos[counts[1]].VendorID == 0, "patch infos end");
    CheckCount(counts[0], config.m_pKnownIDs.get(), "known IDs without a valid count");
    CheckCount(counts[1], config.m_pDfuPatchInfos.get(), "patch infos without a valid count");
    const tool::CNameList* lists[] = {config.m_pControllerNames.get(), config.m_pHDCodecNames.get(),
                                      config.m_pIISCodecNames.get()};
    for (size_t i = 0; i < std::size(lists); ++i) {
        CheckCount(counts[2 + i], lists[i], "name list without a valid count");
        if (lists[i] == nullptr) continue;
        Check(lists[i]->nCount == counts[2 + i], "name list count");
        Check(lists[i]->names.size() == static_cast<size_t>(counts[2 + i]), "name list length");
        for (const std::wstring& name : lists[i]->names) Check(name.size() <= 255, "name cut to its buffer");
    }
    // The tables die with the configuration; the library must not keep them.
    g_pKnownIDs_NormalMode = nullptr;
    g_pKnownDfuPatchInfos = nullptr;
    g_pFlashInfo = nullptr;
}

}  // namespace

int FuzzIniReader(const uint8_t* data, size_t size) {
    Dir().Write("ZelDfuTool.ini", data, size);
    const std::wstring path = Dir().WideFile("ZelDfuTool.ini");
    // Each read is a read of the whole file: the buffer sizes take turns.
    for (size_t i = 0; i < std::size(kQueries); ++i) {
        const Query& query = kQueries[i];
        const size_t capacity = kCapacities[i % std::size(kCapacities)];
        std::wstring text = ini::GetProfileString(query.section, query.key, L"default", capacity, path);
        Check(capacity > 0 ? text.size() < capacity : text.empty(), "text longer than its buffer");
        ini::GetProfileInt(query.section, query.key, -7, path);
    }
    LoadConfiguration(path);
    return 0;
}

}  // namespace zel::fuzz
