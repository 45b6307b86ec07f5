// A scratch directory laid out like the firmware tool's own directory in its
// "try it" mode: the tool's configuration file and encrypted flash table (as
// scripts/try makes them), one boot file per configured controller, and a
// firmware image. While it lives, its configuration is loaded and its tables
// are published to the device library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/DfuToolConfig.h"

namespace zel::bench {

// Where the sample image keeps its flag: the flag offset configured for the
// sample device's chip and the tool's default for any other.
inline constexpr uint32_t kImageFlagOffset = 0x3000;
inline constexpr char kImageFileName[] = "firmware.bin";

// A firmware image of `bytes` bytes: a byte pattern with the sub-version the
// simulated devices report at 0x1000 and, when the image reaches past it, the
// valid flag 0xAA 0xAA at kImageFlagOffset.
std::vector<uint8_t> MakeFirmwareImage(uint32_t bytes);

class ToolFiles {
public:
    explicit ToolFiles(uint32_t imageBytes);
    // Withdraws the tables from the library and removes the directory. Release
    // the library's devices first.
    ~ToolFiles();
    ToolFiles(const ToolFiles&) = delete;
    ToolFiles& operator=(const ToolFiles&) = delete;

    // False when the directory or a file could not be made, or the
    // configuration did not load; the message says what failed.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const std::string& Dir() const { return dir_; }  // ends with '/'
    std::wstring ImagePath() const;
    const std::vector<uint8_t>& Image() const { return image_; }
    const tool::CDfuToolConfig& Config() const { return config_; }

private:
    bool Fail(const std::string& message);
    bool CopyConfiguration();
    bool WriteFlashTable();
    bool WriteBootFiles();

    std::string dir_;
    std::string error_;
    std::vector<uint8_t> image_;
    tool::CDfuToolConfig config_;
};

// Writes bytes to a file; false when that fails.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace zel::bench
