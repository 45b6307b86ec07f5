// The tool's command line: options, their values and the usage text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zel::tool {

struct ToolOptions {
    std::wstring bootPath;   // empty: chosen by the device's chip
    std::wstring imagePath;  // shared by "-df" and "-uf"
    int32_t flagOffset = 0;  // 0: the configured offset
    int32_t blockMask = -1;  // low 16 bits all set: the configured mask
    bool download = false;
    bool upload = false;
    // An option that takes a value stood last, without its value.
    bool valueMissing = false;
};

inline constexpr char kUsageText[] =
    "Usage: ZelFwTool [options] ...\n"
    "  -h Print this help message\n"
    "  -df Filename Download specified firmware BIN file to device\n"
    "  -uf Filename Upload firmware to specified BIN file\n"
    "For example:\n"
    "  ZelFwTool -df Firmware_ToBeDownloaded.bin\n"
    "  ZelFwTool -uf Firmware_ToBeUploaded.bin\n";

// Reads the options from left to right (names without letter case); an
// option with a value takes the next argument, whatever it is. "-h" and "-?"
// print the usage text to out where they stand. File names are resolved
// against the program directory.
ToolOptions ReadOptions(const std::vector<std::wstring>& args, const std::wstring& appDir,
                        std::ostream& out);

// A hexadecimal option value read as a signed 32-bit number: blanks, a sign,
// an optional "0x", digits up to the first other character; no digits give
// 0; values outside the 32-bit range are clamped.
int32_t ParseHexOption(const std::wstring& text);

// An argument that contains '/' is used as it is; any other is a file in the
// program directory.
std::wstring ResolveFilePath(const std::wstring& argument, const std::wstring& appDir);

}  // namespace zel::tool
