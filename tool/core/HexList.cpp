#include "core/HexList.h"

namespace zel::tool {

// The matching rules of these lists (a comma directly behind each number,
// blanks allowed behind a comma, "0x" prefix, stop at the first mismatch) are
// those of a scanf pattern, but more exactly pinned down than any library
// scanner promises (wider numbers, for one, are undefined there), so the
// reader is written out here.
namespace {

template <typename Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <typename Char>
int HexDigit(Char c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads one number at p; null when no digit is there.
template <typename Char>
const Char* ReadHexNumber(const Char* p, uint32_t& value) {
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // "0x" counts as a prefix only when a digit follows it; otherwise the
    // number is the 0 and the 'x' is the next mismatch.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
    if (HexDigit(*p) < 0) return nullptr;
    uint32_t number = 0;
    for (; HexDigit(*p) >= 0; ++p) number = (number << 4) | static_cast<uint32_t>(HexDigit(*p));
    value = negative ? 0u - number : number;
    return p;
}

template <typename Char>
size_t ReadList(const Char* p, uint32_t* values, size_t count) {
    for (size_t read = 0; read < count; ++read) {
        if (read > 0) {
            if (*p != ',') return read;
            ++p;
            while (IsBlank(*p)) ++p;
        }
        p = ReadHexNumber(p, values[read]);
        if (p == nullptr) return read;
    }
    return count;
}

}  // namespace

size_t ReadHexList(const char* text, uint32_t* values, size_t count) {
    return ReadList(text, values, count);
}

size_t ReadHexList(const wchar_t* text, uint32_t* values, size_t count) {
    return ReadList(text, values, count);
}

}  // namespace zel::tool
