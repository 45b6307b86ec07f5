// Reader of INI files with the semantics of the Windows profile functions,
// which the configuration files of the tool and the launcher were written for:
// section and key names without letter case, the first match wins, blanks
// around values trimmed, one pair of surrounding quotes removed, texts cut to
// the caller's buffer size, integers in decimal or 0x hex (also 0o octal and
// 0b binary) with sign and leading blanks, the default for a missing key (and,
// for integers, for an empty value). Lines starting with ';' are comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::ini {

// Reads the text of [section] key from the file at path (UTF-8 file, wide
// result). Missing file, section or key: the default. The result holds at
// most capacity - 1 characters, as a profile read into a buffer of capacity
// characters would.
std::wstring GetProfileString(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue, size_t capacity,
                              const std::wstring& path);

// Reads [section] key as an integer. Missing key or empty value: the default.
// Otherwise the value's leading number: blanks, an optional sign, then
// decimal digits, or "0x" and hex digits ("0o" octal, "0b" binary); no digits
// give 0. The result wraps to 32 bits as the profile reader's does.
int32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue,
                      const std::wstring& path);

}  // namespace zel::ini
