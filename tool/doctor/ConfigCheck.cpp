/*
 * Produces the doctor's three configuration findings. CheckConfiguration first rules out a missing
 * folder or a missing ini file, then reads the file. It notes whether the [Simulator] section
 * gives a Kind before handing the file to config.Load. The checks that follow only inspect what
 * Load left in `config`: which table pointers are null, whether the flash information is there,
 * and which controller names have a boot file in the folder.
 */
#include "doctor/ConfigCheck.h"

#include <set>

#include "core/FirmwareTransfer.h"
#include "core/FlashTable.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zel::doctor {

namespace {

constexpr char kConfigCheck[] = "configuration";
constexpr char kFlashTableCheck[] = "flash table";
constexpr char kBootFilesCheck[] = "boot files";
constexpr wchar_t kSimulatorSection[] = L"Simulator";
constexpr wchar_t kSimulatorKindKey[] = L"Kind";
// Only whether the Kind value is empty matters here.
constexpr size_t kKindCapacity = 64;

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }
std::wstring Wide(const std::string& text) { return platform::FromUtf8Lossless(text); }

// The tables and name lists that did not load, as the file names them.
std::vector<std::string> MissingTables(const tool::CDfuToolConfig& config) {
    std::vector<std::string> missing;
    // A null pointer means that table did not load. Each entry names the key the user has to give
    // in the file.
    if (!config.m_pKnownIDs) missing.push_back("[KnownIDs] Num");
    if (!config.m_pDfuPatchInfos) missing.push_back("[DfuPatchInfos] Num");
    if (!config.m_pControllerNames) missing.push_back("[ChipsetInfo] ControllerNum");
    if (!config.m_pHDCodecNames) missing.push_back("[ChipsetInfo] HDCodecNum");
    if (!config.m_pIISCodecNames) missing.push_back("[ChipsetInfo] IISCodecNum");
    return missing;
}

// Counts entries up to the first one whose VendorID is 0, and a null table counts as 0. Entries A,
// B and then a zero entry give 2.
size_t Count(const auto* table) {
    size_t count = 0;
    for (; table != nullptr && table->VendorID != 0; ++table) ++count;
    return count;
}

Check FileCheck(const ConfigChoice& choice, const tool::CDfuToolConfig& config, bool simulated) {
    const std::string ini = choice.dir + Utf8(tool::kConfigFileName);
    const std::string used = ini + " (" + choice.reason + ")";
    const std::vector<std::string> missing = MissingTables(config);
    // Returns as soon as any table is missing. The flash table and boot file checks are still run
    // on their own by CheckConfiguration.
    if (!missing.empty())
        return Problem(kConfigCheck, used + " does not load: it lacks " + JoinList(missing) + " (counts from 1)",
                       "give " + JoinList(missing) + " in " + ini + "; its comments name every key");
    const std::string loads = used + ": loads, " + std::to_string(Count(config.m_pKnownIDs.get())) +
                              " [KnownIDs] and " + std::to_string(Count(config.m_pDfuPatchInfos.get())) +
                              " [DfuPatchInfos] identities";
    // A configuration with a simulator still loads, but it is reported as a warning because the
    // device checks look at real USB devices.
    if (simulated)
        return Warning(kConfigCheck,
                       loads + "; its [Simulator] section makes the other commands drive simulated devices, not USB "
                               "devices (the checks below look at this system's USB devices)",
                       "delete the [Simulator] section of " + ini + " to update USB devices");
    return Ok(kConfigCheck, loads);
}

Check FlashTableCheck(const ConfigChoice& choice, const tool::CDfuToolConfig& config) {
    const std::string table = choice.dir + Utf8(tool::kFlashTableFileName);
    const std::string ini = choice.dir + Utf8(tool::kConfigFileName);
    const std::string make = "make it from the maker's text table: zel-flash-table --ini " + ini +
                             " encrypt table.txt " + table;
    // A missing file is reported first. A file that exists but left m_pFlashInfo null is reported
    // as one that does not decrypt with the configured password.
    if (!tool::FileExists(Wide(table))) return Problem(kFlashTableCheck, table + " does not exist", make);
    if (!config.m_pFlashInfo)
        return Problem(kFlashTableCheck,
                       table + " does not decrypt to a flash table with the password of [FlashTable] in " + ini,
                       make + " (or set the password it was made with as [FlashTable] Password)");
    size_t chips = 0;
    while (config.m_pFlashInfo[chips].Name[0] != '\0') ++chips;
    return Ok(kFlashTableCheck, table + " decrypts: " + std::to_string(chips) + " flash chip(s)");
}

Check BootFilesCheck(const ConfigChoice& choice, const tool::CDfuToolConfig& config) {
    if (!config.m_pControllerNames)
        return Problem(kBootFilesCheck, "no controller is configured ([ChipsetInfo] ControllerNum)",
                       "name the controllers in [ChipsetInfo] of " + choice.dir + Utf8(tool::kConfigFileName));
    std::vector<std::string> present;
    std::vector<std::string> missing;
    std::set<std::wstring> seen;
    for (const std::wstring& name : config.m_pControllerNames->names) {
        // Empty and repeated names are skipped. Names {"A", "A", ""} lead to one path being
        // checked.
        if (name.empty() || !seen.insert(name).second) continue;
        // choice.dir ends with '/', so this gives "<dir><name><suffix>".
        const std::wstring path = Wide(choice.dir) + name + tool::kBootFileSuffix;
        (tool::FileExists(path) ? present : missing).push_back(Utf8(path));
    }
    // If any boot file is missing, only the missing ones are listed, and the present ones are
    // dropped from the message.
    if (!missing.empty())
        return Problem(kBootFilesCheck, "missing: " + JoinList(missing),
                       "copy the boot file that the device's maker supplies for each controller family there, "
                       "under that name (a device with a DFU boot loader needs none)");
    // When every controller name was empty or repeated, nothing was checked and "no controller is
    // named" is reported.
    return Ok(kBootFilesCheck, present.empty() ? "no controller is named" : "present: " + JoinList(present));
}

}  // namespace

std::vector<Check> CheckConfiguration(const ConfigChoice& choice, tool::CDfuToolConfig& config) {
    // An empty dir means the --config value named no existing folder, so there is nothing else to
    // check.
    if (choice.dir.empty())
        return {Problem(kConfigCheck, "the folder " + choice.option + " given with --config does not exist",
                        "name an existing folder with --config, or leave it out")};
    const std::string ini = choice.dir + Utf8(tool::kConfigFileName);
    if (!tool::FileExists(Wide(ini)))
        return {Problem(kConfigCheck, ini + " (" + choice.reason + ") does not exist",
                        "copy the configuration that comes with your devices to " + ini)};
    // When the file cannot be read this is empty, and `simulated` is then false.
    std::optional<ini::IniFile> file = tool::ReadConfigurationFile(Wide(choice.dir));
    const bool simulated =
        file && !file->GetString(kSimulatorSection, kSimulatorKindKey, L"", kKindCapacity).empty();
    // `simulated` must be worked out before this line, because the file is moved into Load here.
    config.Load(Wide(choice.dir), std::move(file));
    // Load has to run first, since all three checks read only what it left in `config`.
    return {FileCheck(choice, config, simulated), FlashTableCheck(choice, config), BootFilesCheck(choice, config)};
}

}  // namespace zel::doctor
