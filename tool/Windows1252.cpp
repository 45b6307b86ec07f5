/*
 * Converts between single bytes of the Windows-1252 code page and wide characters. Bytes 0x80 to
 * 0x9F go through a 32-entry table, and every other byte is its own code point. Decoding indexes
 * that table directly, while encoding reverses it through ByteOf. Both the encoder and the search
 * for the first character outside the code page use ByteOf, so they always agree on which
 * characters have no byte.
 */
#include "Windows1252.h"

namespace zel::ini {

namespace {

// Bytes 0x80 to 0x9F; every other byte is the character of the same value.
constexpr wchar_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};
constexpr uint8_t kFirstHighControl = 0x80;
constexpr uint8_t kLastHighControl = 0x9F;

std::optional<uint8_t> ByteOf(wchar_t c) {
    const auto code = static_cast<uint32_t>(c);
    // Code points below 0x80 or from 0xA0 to 0xFF are their own byte: U+00E9 gives 0xE9. A code
    // point from 0x80 to 0x9F must be found in the table instead, so U+0081 comes back as 0x81,
    // but U+0080 is not in the table and has no byte.
    if (code < kFirstHighControl || (code > kLastHighControl && code <= 0xFF)) return static_cast<uint8_t>(code);
    for (uint8_t byte = kFirstHighControl; byte <= kLastHighControl; ++byte)
        if (kHighControls[byte - kFirstHighControl] == c) return byte;
    return std::nullopt;
}

}  // namespace

wchar_t DecodeWindows1252(uint8_t byte) {
    if (byte >= kFirstHighControl && byte <= kLastHighControl) return kHighControls[byte - kFirstHighControl];
    return static_cast<wchar_t>(byte);
}

std::optional<std::string> EncodeWindows1252(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        std::optional<uint8_t> byte = ByteOf(c);
        if (!byte) return std::nullopt;
        bytes += static_cast<char>(*byte);
    }
    return bytes;
}

std::optional<wchar_t> FirstCharacterOutsideWindows1252(const std::wstring& text) {
    for (wchar_t c : text)
        if (!ByteOf(c)) return c;
    return std::nullopt;
}

}  // namespace zel::ini
