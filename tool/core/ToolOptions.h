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
    int32_t flagOffset = 0;           // 0: the configured offset
    uint32_t blockMask = 0xFFFFFFFF;  // low 16 bits all set: the configured mask
    bool download = false;
    bool upload = false;
    // An option that takes a value stood last, without its value.
    bool valueMissing = false;
    // "--verify": the download reads back what it wrote.
    bool verify = false;
    // "--skip-unchanged": the download writes only the blocks that differ.
    bool skipUnchanged = false;
    // "--progress-fd N": the progress stream goes to descriptor N; -1: none.
    int progressFd = -1;
    // Arguments the scan passed over, in order.
    std::vector<std::wstring> ignored;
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
// against the program directory. The long options "--verify" (read-back
// verification), "--skip-unchanged" (write only the blocks that differ), both
// exactly so, and "--progress-fd N" (N a decimal number) are taken by the
// program; like any other unknown argument they are passed over by the scan
// otherwise.
ToolOptions ReadOptions(const std::vector<std::wstring>& args, const std::wstring& appDir,
                        std::ostream& out);

// The N of "--progress-fd N" as ReadOptions takes it; -1 when none. Reads
// the options without printing anything.
int ProgressFdOption(const std::vector<std::wstring>& args);

// A hexadecimal option value read as a signed 32-bit number: blanks, a sign,
// an optional "0x", digits up to the first other character; no digits give
// 0; values outside the 32-bit range are clamped.
int32_t ParseHexOption(const std::wstring& text);

// A block mask: the same syntax read as an unsigned 32-bit number, so that
// "fffffff7" leaves out block 3 as "-9" does. A minus sign negates modulo
// 2^32; a number of more than 32 bits counts as 0xFFFFFFFF.
uint32_t ParseHexMask(const std::wstring& text);

// An argument that contains '/' is used as it is; any other is a file in the
// program directory.
std::wstring ResolveFilePath(const std::wstring& argument, const std::wstring& appDir);

}  // namespace zel::tool
