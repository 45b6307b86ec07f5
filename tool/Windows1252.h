// Windows-1252, the single-byte code page that configuration files without a
// byte-order mark were written in, and that the flash table password is
// hashed in: one byte per character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zel::ini {

// The character of one byte. The five bytes the code page leaves unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters of the same
// value, as on the systems the files come from, so that every byte has a
// character and comes back as itself.
wchar_t DecodeWindows1252(uint8_t byte);

// The bytes of text, one per character; nothing when a character has no byte.
std::optional<std::string> EncodeWindows1252(const std::wstring& text);

// The first character of text that has no byte, or nothing when all have one.
std::optional<wchar_t> FirstCharacterOutsideWindows1252(const std::wstring& text);

}  // namespace zel::ini
