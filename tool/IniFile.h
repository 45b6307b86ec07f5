// Reader of INI files with the semantics of the Windows profile functions,
// which the configuration files of the tool and the launcher were written for:
// section and key names without letter case, the first match wins (only the
// first section of a name is searched), blanks around values trimmed, one
// pair of surrounding quotes removed, texts cut to the caller's buffer size,
// integers in decimal or 0x hex (also 0o octal and 0b binary) with sign and
// leading blanks, the default for a missing key (and, for integers, for an
// empty value). Lines starting with ';' are comments. A file is read as
// UTF-16 (little or big endian) when it begins with that byte-order mark,
// otherwise as UTF-8 in which a byte that is not UTF-8 is a single-byte
// character, as files written by older editors hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel::ini {

// What a byte that is not UTF-8, in a file without a UTF-16 byte-order mark,
// becomes.
enum class SingleBytes {
    Windows1252,  // its Windows-1252 character: texts such as a password
    Kept,         // the byte itself, which platform::EncodeUtf8 gives back
                  // unchanged: file names, which are bytes
};

// One file, read once and kept in memory: every lookup answers as a profile
// read of that file would.
class IniFile {
public:
    // An empty file: every lookup gives its default.
    IniFile() = default;

    // Reads the file at path. A missing or unreadable file reads as empty.
    // Throws std::bad_alloc when memory runs out.
    static IniFile Read(const std::wstring& path, SingleBytes singleBytes = SingleBytes::Windows1252);
    // The same for the bytes of a file.
    static IniFile Parse(const std::string& bytes, SingleBytes singleBytes = SingleBytes::Windows1252);

    // The text of [section] key, or the default. The result holds at most
    // capacity - 1 characters, as a profile read into a buffer of capacity
    // characters would.
    std::wstring GetString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& defaultValue, size_t capacity) const;

    // [section] key as an integer. Missing key or empty value: the default.
    // Otherwise the value's leading number: blanks, an optional sign, then
    // decimal digits, or "0x" and hex digits ("0o" octal, "0b" binary); no
    // digits give 0. The result wraps to 32 bits as the profile reader's does.
    int32_t GetInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const;

    // The keys of [section] (folded to lower case), in no particular order;
    // none when the section is missing.
    std::vector<std::wstring> GetKeys(const std::wstring& section) const;

private:
    using Entries = std::unordered_map<std::wstring, std::wstring>;
    // By section name folded to lower case: the keys of the first section of
    // that name, folded, each with the trimmed value of its first entry.
    std::unordered_map<std::wstring, Entries> sections_;
};

// One lookup in the file at path, read for it.
std::wstring GetProfileString(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue, size_t capacity,
                              const std::wstring& path, SingleBytes singleBytes = SingleBytes::Windows1252);
int32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue,
                      const std::wstring& path);

}  // namespace zel::ini
