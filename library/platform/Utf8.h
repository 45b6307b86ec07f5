// UTF-8 encoding and decoding of wide text, header-only so that code outside
// the library (the INI reader, which the launcher links without the library)
// shares it.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform {

// Bytes that are not UTF-8 (a byte that starts no sequence, a sequence cut
// short, an overlong form, a surrogate, a code point above U+10FFFF) are
// decoded one byte at a time, as:
enum class InvalidUtf8 {
    Replace,  // U+FFFD, for names from sysfs or a device
    Escape,   // U+DC80..U+DCFF for bytes 0x80..0xFF, which EncodeUtf8 turns
              // back into the same bytes: for file names and arguments
    Latin1,   // the byte's own code point, for older single-byte files
};

// Low surrogates that stand for one byte each; no valid UTF-8 decodes to them.
inline constexpr uint32_t kEscapedByteBase = 0xDC00;
inline constexpr uint32_t kFirstEscapedByte = 0xDC80;
inline constexpr uint32_t kLastEscapedByte = 0xDCFF;

inline std::string EncodeUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        auto u = static_cast<uint32_t>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u >= kFirstEscapedByte && u <= kLastEscapedByte) {
            out += static_cast<char>(u - kEscapedByteBase);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((u >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The length of the well-formed sequence at bytes[i] and its code point, or
// 0 when none starts there. Only the shortest form of each code point counts,
// so that no byte sequence but 00 decodes to U+0000.
inline size_t DecodeUtf8Sequence(const std::string& bytes, size_t i, uint32_t& code) {
    auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return 0;
    code = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<uint8_t>(bytes[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

inline std::wstring DecodeUtf8(const std::string& bytes, InvalidUtf8 invalid) {
    std::wstring out;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        size_t length = DecodeUtf8Sequence(bytes, i, code);
        if (length == 0) {
            auto byte = static_cast<uint8_t>(bytes[i]);
            code = invalid == InvalidUtf8::Replace ? 0xFFFD
                   : invalid == InvalidUtf8::Escape ? kEscapedByteBase + byte
                                                    : byte;
            length = 1;
        }
        out += static_cast<wchar_t>(code);
        i += length;
    }
    return out;
}

}  // namespace zel::platform
