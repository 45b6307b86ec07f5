// Times in file names and records: whole seconds in UTC, written with a
// strftime format and read back with the same.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zel::tool {

// "2024-05-01T12:34:56Z"
inline constexpr char kUtcTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";
// "20240501T123456Z", for file names
inline constexpr char kUtcTimeFileFormat[] = "%Y%m%dT%H%M%SZ";

std::string FormatUtc(std::chrono::sys_seconds time, const char* format);

// Nothing unless the whole text is a time in the format, as FormatUtc writes
// it (no 31 February, no blanks, no missing digits).
std::optional<std::chrono::sys_seconds> ParseUtc(const std::string& text, const char* format);

}  // namespace zel::tool
