#include "IniFile.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/Utf8.h"

namespace zel::ini {

namespace {

// The profile reader reads an integer through a text buffer of this size.
constexpr size_t kIntegerTextCapacity = 30;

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

bool SameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

// The file is UTF-8; bytes that are not valid UTF-8 are taken one by one as
// Latin-1 characters, so that older single-byte files still read.
std::wstring DecodeUtf8(const std::string& bytes) {
    std::wstring out;
    size_t i = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    while (i < bytes.size()) {
        auto b = static_cast<uint8_t>(bytes[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        uint32_t code = extra <= 0 ? b : (b & (0x3Fu >> extra));
        bool valid = extra >= 0 && i + static_cast<size_t>(extra) < bytes.size();
        for (int k = 1; valid && k <= extra; ++k) {
            auto c = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
            valid = (c & 0xC0) == 0x80;
            code = (code << 6) | (c & 0x3Fu);
        }
        if (!valid) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(code);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}



std::optional<std::wstring> ReadText(const std::wstring& path) {
    std::ifstream file(platform::EncodeUtf8(path), std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return DecodeUtf8(bytes);
}

// The raw value of the first key of that name in the first section of that
// name, or nothing. A line "[name]" opens a section; "key = value" is an
// entry; any other line (comments starting with ';' among them) is passed over.
std::optional<std::wstring> FindValue(const std::wstring& text, std::wstring_view section,
                                      std::wstring_view key) {
    bool inSection = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring_view line = Trim(std::wstring_view(text).substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.front() == L'[') {
            size_t close = line.find(L']');
            if (close == std::wstring_view::npos) continue;
            // Only the first section of a name is searched.
            if (inSection) return std::nullopt;
            inSection = SameName(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection || line.empty() || line.front() == L';') continue;
        size_t equals = line.find(L'=');
        if (equals == std::wstring_view::npos) continue;
        if (SameName(Trim(line.substr(0, equals)), key))
            return std::wstring(Trim(line.substr(equals + 1)));
    }
    return std::nullopt;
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

}  // namespace

std::wstring GetProfileString(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue, size_t capacity,
                              const std::wstring& path) {
    std::optional<std::wstring> text = ReadText(path);
    std::optional<std::wstring> value;
    if (text) value = FindValue(*text, section, key);
    if (!value) {
        // The reader trims trailing blanks from the default as well.
        std::wstring_view fallback = defaultValue;
        while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
        return CutToCapacity(std::wstring(fallback), capacity);
    }
    return CutToCapacity(StripQuotes(*value), capacity);
}

int32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue,
                      const std::wstring& path) {
    std::wstring text = GetProfileString(section, key, L"", kIntegerTextCapacity, path);
    if (text.empty()) return defaultValue;
    return ParseLeadingInteger(text);
}

}  // namespace zel::ini
