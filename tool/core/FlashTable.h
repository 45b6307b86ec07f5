// The flash chip table file "zel.dat": an RC4-encrypted text, one chip per
// line, that becomes the table of `_FLASH_INFO` records the library
// identifies flash chips with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// The bytes the key is made of: the password in Windows-1252, one byte per
// character, as table files are made; nothing when a character has no byte
// there (FirstCharacterOutsideWindows1252 tells which).
std::optional<std::string> FlashTablePasswordBytes(const std::wstring& password);

// Encrypts or decrypts in place (RC4 is its own inverse) with the key that is
// the MD5 digest of passwordBytes.
void CryptFlashTable(uint8_t* data, size_t length, const std::string& passwordBytes);
// The same with the Windows-1252 bytes of password; false, and the data left
// as it was, when the password has a character without one.
bool CryptFlashTable(uint8_t* data, size_t length, const std::wstring& password);

enum class FlashTableDecryption {
    Decrypted,                 // with the Windows-1252 bytes of the password
    DecryptedAsEarlierFile,    // with its UTF-8 bytes, as earlier versions of
                               // zel-flash-table made files
    NotThisPassword,           // neither gives a text that begins with "Chip"
    PasswordNotWindows1252,    // a character of the password has no byte
};

// Decrypts a table file in place: with the Windows-1252 bytes of the
// password, or, when they give no text that begins with "Chip" and the
// UTF-8 bytes differ from them, with the UTF-8 bytes. Data that is not
// decrypted is left as it was.
FlashTableDecryption DecryptFlashTable(uint8_t* data, size_t length, const std::wstring& password);

// Lines for standard error about the two outcomes worth one: the password
// of the configuration file at iniPath, and the table file at tablePath.
std::string ExplainPasswordNotWindows1252(const std::wstring& password, const std::string& iniPath);
std::string ExplainEarlierFlashTableFile(const std::string& tablePath);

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
