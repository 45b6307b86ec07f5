// Small readers for sysfs attribute files and directories. None of them
// throws; a missing or unreadable file is an empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::platform {

// The whole file; nullopt when it cannot be read or holds more than maxBytes.
std::optional<std::string> ReadFileBytes(const std::string& path, size_t maxBytes);

// A one-line attribute (product, serial, bcdDevice) without its line end.
std::optional<std::string> ReadAttribute(const std::string& path);

// Names in a directory. Links (driver, subsystem, port) are left out when
// onlyDirectories is set, so that only real child directories remain.
std::vector<std::string> ListDirectory(const std::string& path, bool onlyDirectories);

// The path with every link resolved, or empty when it does not exist.
std::string CanonicalPath(const std::string& path);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

std::string JoinPath(const std::string& directory, const std::string& name);
std::string BaseName(const std::string& path);
std::string ParentDirectory(const std::string& path);

// A number written in hexadecimal (bcdDevice, HID_ID fields); nullopt when
// the text is not one or does not fit.
std::optional<uint32_t> ParseHex(const std::string& text);

}  // namespace zel::platform
