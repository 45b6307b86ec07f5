#include "IniFile.h"

#include <fstream>
#include <iterator>
#include <string_view>

#include "Windows1252.h"
#include "platform/Utf8.h"

namespace zel::ini {

namespace {

// The profile reader reads an integer through a text buffer of this size.
constexpr size_t kIntegerTextCapacity = 30;
// A file may begin with the encoded byte-order mark, which tells UTF-16
// files and their byte order.
constexpr wchar_t kByteOrderMark = 0xFEFF;
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";
constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";
constexpr uint32_t kFirstHighSurrogate = 0xD800;
constexpr uint32_t kFirstLowSurrogate = 0xDC00;
constexpr uint32_t kLastSurrogate = 0xDFFF;
constexpr uint32_t kFirstSupplementary = 0x10000;
constexpr wchar_t kReplacement = 0xFFFD;

// Characters the profile reader trims around names and values.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

wchar_t FoldCase(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

std::wstring Folded(std::wstring_view name) {
    std::wstring folded(name);
    for (wchar_t& c : folded) c = FoldCase(c);
    return folded;
}

// One pair of matching quotes around a value is removed.
std::wstring StripQuotes(std::wstring value) {
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::wstring CutToCapacity(std::wstring text, size_t capacity) {
    if (capacity == 0) return {};
    if (text.size() > capacity - 1) text.resize(capacity - 1);
    return text;
}

int DigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'z') return c - L'a' + 10;
    if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
    return 99;
}

// The profile reader's number syntax: control characters and blanks, a
// sign, then "0x", "0o" or "0b" (lower case) for base 16, 8 or 2, otherwise
// decimal digits; the number ends at the first character that is not a digit
// of its base, and it wraps to 32 bits.
int32_t ParseLeadingInteger(std::wstring_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<uint32_t>(text[i]) <= L' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint32_t base = 10;
    if (i + 1 < text.size() && text[i] == L'0') {
        wchar_t prefix = text[i + 1];
        base = prefix == L'x' ? 16 : prefix == L'o' ? 8 : prefix == L'b' ? 2 : 10;
        if (base != 10) i += 2;
    }
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        auto digit = static_cast<uint32_t>(DigitValue(text[i]));
        if (digit >= base) break;
        value = value * base + digit;
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// The text of UTF-16 bytes, the mark included: a pair of surrogates is one
// character, a lone surrogate becomes U+FFFD, an odd last byte is dropped.
std::wstring DecodeUtf16(std::string_view bytes, bool bigEndian) {
    auto unit = [&](size_t i) {
        const auto first = static_cast<uint8_t>(bytes[i]);
        const auto second = static_cast<uint8_t>(bytes[i + 1]);
        return bigEndian ? uint32_t{first} << 8 | second : uint32_t{second} << 8 | first;
    };
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t code = unit(i);
        const bool high = code >= kFirstHighSurrogate && code < kFirstLowSurrogate;
        if (high && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= kFirstLowSurrogate && low <= kLastSurrogate) {
                code = kFirstSupplementary + ((code - kFirstHighSurrogate) << 10) + (low - kFirstLowSurrogate);
                i += 2;
            }
        }
        const bool lone = code >= kFirstHighSurrogate && code <= kLastSurrogate;
        text += lone ? kReplacement : static_cast<wchar_t>(code);
    }
    return text;
}

// UTF-8, and a byte that is not as the caller asks.
std::wstring DecodeUtf8OrSingleBytes(const std::string& bytes, SingleBytes singleBytes) {
    if (singleBytes == SingleBytes::Kept) return platform::DecodeUtf8(bytes, platform::InvalidUtf8::Escape);
    std::wstring text;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        const size_t length = platform::DecodeUtf8Sequence(bytes, i, code);
        text += length > 0 ? static_cast<wchar_t>(code) : DecodeWindows1252(static_cast<uint8_t>(bytes[i]));
        i += length > 0 ? length : 1;
    }
    return text;
}

std::wstring DecodeFile(const std::string& bytes, SingleBytes singleBytes) {
    if (bytes.starts_with(kUtf16LittleEndianMark)) return DecodeUtf16(bytes, false);
    if (bytes.starts_with(kUtf16BigEndianMark)) return DecodeUtf16(bytes, true);
    return DecodeUtf8OrSingleBytes(bytes, singleBytes);
}

}  // namespace

// A line "[name]" opens a section; "key = value" is an entry; any other line
// (comments starting with ';' among them) is passed over. A section name
// seen before opens nothing: its later entries are never found.
IniFile IniFile::Parse(const std::string& bytes, SingleBytes singleBytes) {
    const std::wstring text = DecodeFile(bytes, singleBytes);
    IniFile file;
    Entries* current = nullptr;
    size_t start = text.size() >= 1 && text[0] == kByteOrderMark ? 1 : 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring_view line = Trim(std::wstring_view(text).substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.front() == L'[') {
            size_t close = line.find(L']');
            if (close == std::wstring_view::npos) continue;
            auto [section, isNew] = file.sections_.try_emplace(Folded(Trim(line.substr(1, close - 1))));
            current = isNew ? &section->second : nullptr;
            continue;
        }
        if (current == nullptr || line.empty() || line.front() == L';') continue;
        size_t equals = line.find(L'=');
        if (equals == std::wstring_view::npos) continue;
        current->try_emplace(Folded(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
    }
    return file;
}

IniFile IniFile::Read(const std::wstring& path, SingleBytes singleBytes) {
    std::ifstream stream(platform::EncodeUtf8(path), std::ios::binary);
    if (!stream) return {};
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return Parse(bytes, singleBytes);
}

std::wstring IniFile::GetString(const std::wstring& section, const std::wstring& key,
                                const std::wstring& defaultValue, size_t capacity) const {
    auto found = sections_.find(Folded(section));
    if (found != sections_.end()) {
        auto entry = found->second.find(Folded(key));
        if (entry != found->second.end()) return CutToCapacity(StripQuotes(entry->second), capacity);
    }
    // The reader trims trailing blanks from the default as well.
    std::wstring_view fallback = defaultValue;
    while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
    return CutToCapacity(std::wstring(fallback), capacity);
}

int32_t IniFile::GetInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const {
    std::wstring text = GetString(section, key, L"", kIntegerTextCapacity);
    if (text.empty()) return defaultValue;
    return ParseLeadingInteger(text);
}

std::vector<std::wstring> IniFile::GetKeys(const std::wstring& section) const {
    std::vector<std::wstring> keys;
    auto found = sections_.find(Folded(section));
    if (found == sections_.end()) return keys;
    for (const auto& entry : found->second) keys.push_back(entry.first);
    return keys;
}

std::wstring GetProfileString(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue, size_t capacity,
                              const std::wstring& path, SingleBytes singleBytes) {
    return IniFile::Read(path, singleBytes).GetString(section, key, defaultValue, capacity);
}

int32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue,
                      const std::wstring& path) {
    return IniFile::Read(path).GetInt(section, key, defaultValue);
}

}  // namespace zel::ini
