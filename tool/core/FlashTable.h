// The flash chip table file "zel.dat": an RC4-encrypted text, one chip per
// line, that becomes the table of `_FLASH_INFO` records the library
// identifies flash chips with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IniFile.h"
#include "ZelHidApi.h"

namespace zel::tool {

inline constexpr wchar_t kFlashTableFileName[] = L"zel.dat";

// The RC4 password is a setting of the tool's configuration file; its
// default is the password every existing table file was made with.
inline constexpr wchar_t kFlashTableSection[] = L"FlashTable";
inline constexpr wchar_t kFlashTablePasswordKey[] = L"Password";
inline constexpr wchar_t kDefaultFlashTablePassword[] = L"Qm!vK8p%Lz3&Nw5r";

// Longest chip name kept, without its terminating zero byte.
inline constexpr size_t kMaxChipNameLength = sizeof(_FLASH_INFO::Name) - 1;

// The password set in the configuration file at iniPath, or the default.
std::wstring ReadFlashTablePassword(const std::wstring& iniPath);
std::wstring ReadFlashTablePassword(const ini::IniFile& configuration);

// Encrypts or decrypts in place (RC4 is its own inverse) with the key that is
// the MD5 digest of the password's bytes.
void CryptFlashTable(uint8_t* data, size_t length, const std::wstring& password);

// The first non-blank byte of a later line, the text's end when no later line
// holds anything, or null when only blanks are left at p.
const char* NextLine(const char* p);

// Copies the name at p (up to the next comma, at most kMaxChipNameLength
// bytes kept, trailing blanks removed) into name and returns the position
// behind the comma and the blanks that follow it.
const char* ScanNameField(const char* p, char (&name)[sizeof(_FLASH_INFO::Name)]);

// The table parsed from a decrypted, zero-terminated text: the records in
// file order followed by an all-zero record. Null when the text does not
// begin with "Chip", has no line feed, or has no record line.
std::unique_ptr<_FLASH_INFO[]> ParseFlashTable(const char* text);

}  // namespace zel::tool
