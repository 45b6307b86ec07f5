// The tool's command line: any arguments, read as the tool reads them. The
// hexadecimal values are checked against the C library's reading of the
// same text, clamped to 32 bits (signed for offsets, unsigned for masks).
#include <cerrno>
#include <climits>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "core/ToolOptions.h"
#include "fuzz/ByteSource.h"
#include "fuzz/FuzzTargets.h"

namespace zel::fuzz {

namespace {

constexpr const wchar_t* kOptionNames[] = {L"-b", L"-df", L"-uf", L"-g", L"-m", L"-h", L"-?", L"-DF", L"-Uf"};
constexpr size_t kMostArguments = 16;

int32_t ReferenceHex(const std::wstring& text) {
    // wcstoll stops at the first zero character, as the tool cannot see
    // further into a C string either.
    long long value = std::wcstoll(text.c_str(), nullptr, 16);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A mask as a C library with 32-bit unsigned longs reads it: a minus sign
// negates, a magnitude beyond 32 bits gives all ones.
uint32_t ReferenceMask(const std::wstring& text) {
    errno = 0;
    unsigned long long value = std::wcstoull(text.c_str(), nullptr, 16);
    if (errno == ERANGE) return UINT32_MAX;
    size_t first = text.find_first_not_of(L" \t\n\v\f\r");
    bool negative = first != std::wstring::npos && text[first] == L'-';
    unsigned long long magnitude = negative ? 0ull - value : value;
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    return negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
}

bool HasZero(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

std::wstring Argument(ByteSource& source) {
    if (source.Byte() % 3 == 0) return source.Pick(kOptionNames);
    return source.WideText(64);
}

}  // namespace

int FuzzToolOptions(const uint8_t* data, size_t size) {
    ByteSource source(data, size);
    std::vector<std::wstring> args;
    while (!source.Empty() && args.size() < kMostArguments) args.push_back(Argument(source));

    std::ostringstream out;
    const std::wstring appDir = L"/opt/zel/";
    tool::ToolOptions options = tool::ReadOptions(args, appDir, out);
    if (!options.imagePath.empty() && options.imagePath.find(L'/') == std::wstring::npos)
        Violated("image path neither given with '/' nor in the program directory");

    for (const std::wstring& arg : args) {
        if (HasZero(arg)) continue;
        if (tool::ParseHexOption(arg) != ReferenceHex(arg)) Violated("hexadecimal value differs from wcstoll");
        if (tool::ParseHexMask(arg) != ReferenceMask(arg)) Violated("mask differs from wcstoull");
    }
    return 0;
}

}  // namespace zel::fuzz
