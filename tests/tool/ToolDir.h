// A program directory for one run of the built tool: a copy of ZelFwTool
// (its directory is where it looks for its files), the device library beside
// it, its configuration with a [Simulator] section, "zel.dat" made with
// zel-flash-table, boot files, images and the simulated device's flash file.
#pragma once

#include <filesystem>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "sim/BootImage.h"
#include "tool/TempDir.h"
#include "tool/ToolProcess.h"

namespace zel::test {

inline const std::string kFlashTableText =
    "Chip name, size, sector, page, ID0, ID1, ID2, p7, arglen, readid\n"
    "W25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";

// Every known-ID and patch entry names a device that is not on the bus, so
// the simulated devices are identified by their own answers.
inline const std::string kConfigSections =
    "[KnownIDs]\n"
    "Num=1\n"
    "ID0=0xF0F0, 0x0F0F, 0x0001\n"
    "[DfuPatchInfos]\n"
    "Num=1\n"
    "Info0=0xF0F0, 0x0F0F, 0x0001, 0, 0, 0\n"
    "[ChipsetInfo]\n"
    "ControllerNum=4\n"
    "ControllerName0=CTRL0\n"
    "ControllerName1=CTRL1\n"
    "ControllerName2=CTRL2\n"
    "ControllerName3=CTRL3\n"
    "HDCodecNum=1\n"
    "HDCodecName0=HD\n"
    "IISCodecNum=1\n"
    "IISCodecName0=IIS\n";

inline constexpr size_t kControllerCount = 4;
inline constexpr char kFlashFile[] = "sim-flash.bin";

class ToolDir {
public:
    ToolDir() {
        std::filesystem::copy_file(ZEL_FW_TOOL_PATH, dir_.File("ZelFwTool"));
        std::filesystem::path library = ZEL_HIDAPI_PATH;
        std::filesystem::create_symlink(library, dir_.File(library.filename().string()));
        for (size_t family = 0; family < kControllerCount; ++family)
            dir_.Write("CTRL" + std::to_string(family) + ".bin",
                       sim::MakeBootImage(static_cast<uint8_t>(family)));
    }

    const TempDir& Dir() const { return dir_; }

    // The configuration: the [Simulator] lines, then further sections.
    void WriteConfig(const std::string& simulatorLines, const std::string& sections = "") const {
        dir_.Write("ZelDfuTool.ini", kConfigSections + "[Simulator]\nFlashFile=" + kFlashFile + "\n" +
                                         simulatorLines + sections);
    }
    void WriteRawConfig(const std::string& text) const { dir_.Write("ZelDfuTool.ini", text); }

    // Encrypts text into zel.dat with the password of iniFile (the tool's
    // configuration unless another file of this directory is named).
    ProcessResult WriteFlashTable(const std::string& text, const std::string& iniFile = "ZelDfuTool.ini") const {
        dir_.Write("flash-table.txt", text);
        return RunProcess(ZEL_FLASH_TABLE_PATH,
                          {"--ini", dir_.File(iniFile), "encrypt", dir_.File("flash-table.txt"), dir_.File("zel.dat")},
                          dir_.Path());
    }

    // Runs the tool from a working directory of its own, so that names
    // without '/' are seen to be looked for in the program directory.
    ProcessResult Run(const std::vector<std::string>& args) const {
        std::filesystem::create_directories(dir_.File("cwd"));
        return RunProcess(dir_.File("ZelFwTool"), args, dir_.File("cwd"));
    }

private:
    TempDir dir_;
};

// The output without its banner, or "<no banner>" when it does not start
// with one. The banner carries the build date, as "Jan  6 2013".
inline std::string WithoutBanner(const std::string& out) {
    static const std::string kStart = "ZEL Firmware Tool v0.3, ";
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t dateLength = std::string("Jan  6 2013").size();
    const size_t length = kStart.size() + dateLength + 2;
    if (out.size() < length || out.compare(0, kStart.size(), kStart) != 0) return "<no banner>" + out;
    std::string date = out.substr(kStart.size(), dateLength);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool month = std::find(std::begin(kMonths), std::end(kMonths), date.substr(0, 3)) != std::end(kMonths);
    bool day = date[3] == ' ' && (date[4] == ' ' || digit(date[4])) && digit(date[5]) && date[6] == ' ';
    bool year = digit(date[7]) && digit(date[8]) && digit(date[9]) && digit(date[10]);
    if (!month || !day || !year || out.compare(kStart.size() + dateLength, 2, "\n\n") != 0)
        return "<no banner>" + out;
    return out.substr(length);
}

}  // namespace zel::test
