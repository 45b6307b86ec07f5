/*
 * Parses the tool's wide-character arguments in one left-to-right pass. Classify matches the short
 * options against kOptions without regard to case, and Apply stores the value that follows each
 * one. Long options are compared exactly and handled in ReadOptions itself. Hex values go through
 * ReadHexNumber, which clamps the magnitude while reading; ParseHexOption and ParseHexMask then
 * fold the sign and range into 32 bits. ProgressFdOption reruns the same scan into a stream
 * without a buffer, so it finds the same descriptor as ReadOptions.
 */
#include "core/ToolOptions.h"

#include <algorithm>
#include <climits>
#include <cwctype>

namespace zel::tool {

namespace {

enum class Option { BootFile, Download, Upload, FlagOffset, BlockMask, Help, Other };

struct OptionName {
    const wchar_t* name;
    Option option;
};

constexpr OptionName kOptions[] = {
    {L"-b", Option::BootFile},    {L"-df", Option::Download}, {L"-uf", Option::Upload},
    {L"-g", Option::FlagOffset},  {L"-m", Option::BlockMask}, {L"-h", Option::Help},
    {L"-?", Option::Help},
};

constexpr int64_t kInt32Max = INT32_MAX;
// The magnitude of INT32_MIN is 2^31, one more than INT32_MAX. It is negated in 64 bits so the
// negation cannot overflow.
constexpr int64_t kInt32MinMagnitude = -int64_t{INT32_MIN};
constexpr int64_t kUint32Max = UINT32_MAX;

constexpr wchar_t kVerifyOption[] = L"--verify";
constexpr wchar_t kSkipUnchangedOption[] = L"--skip-unchanged";
constexpr wchar_t kProgressFdOption[] = L"--progress-fd";
constexpr int kMaxFd = 1 << 20;

// A descriptor number: decimal digits only, within reason; -1 otherwise.
int ReadDescriptor(const std::wstring& text) {
    // At most seven digits keep fd below 10^7, so the int cannot overflow; kMaxFd (1048576) then
    // rejects anything larger. For example, "0012" gives 12.
    if (text.empty() || text.size() > 7) return -1;
    int fd = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return -1;
        fd = fd * 10 + (c - L'0');
    }
    return fd < kMaxFd ? fd : -1;
}

std::wstring Lower(const std::wstring& text) {
    std::wstring lower = text;
    // Lowering each character lets "-DF" and "-Df" match "-df".
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

Option Classify(const std::wstring& argument) {
    std::wstring lower = Lower(argument);
    for (const OptionName& entry : kOptions)
        if (lower == entry.name) return entry.option;
    return Option::Other;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// A hexadecimal number: blanks, a sign, an optional "0x" (skipped only when
// a digit follows), digits up to the first other character. The magnitude
// stops growing once it is past `ceiling`.
struct HexNumber {
    bool negative = false;
    int64_t magnitude = 0;
};

HexNumber ReadHexNumber(const std::wstring& text, int64_t ceiling) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    HexNumber number;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) number.negative = text[i++] == L'-';
    // The prefix is skipped only when a hex digit follows. "0x" alone reads the digit 0 and stops
    // at 'x', giving 0, while "0x1f" gives 31.
    if (i + 2 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X') &&
        HexDigit(text[i + 2]) >= 0)
        i += 2;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i)
        number.magnitude = std::min<int64_t>(number.magnitude * 16 + HexDigit(text[i]), ceiling);
    return number;
}

void Apply(ToolOptions& options, Option option, const std::wstring& value, const std::wstring& appDir) {
    switch (option) {
        case Option::BootFile: options.bootPath = ResolveFilePath(value, appDir); break;
        case Option::Download:
            // "-df" and "-uf" write the same imagePath, so the later one decides the path while
            // both flags stay set.
            options.imagePath = ResolveFilePath(value, appDir);
            options.download = true;
            break;
        case Option::Upload:
            options.imagePath = ResolveFilePath(value, appDir);
            options.upload = true;
            break;
        case Option::FlagOffset: options.flagOffset = ParseHexOption(value); break;
        case Option::BlockMask: options.blockMask = ParseHexMask(value); break;
        case Option::Help:
        case Option::Other: break;
    }
}

}  // namespace

ToolOptions ReadOptions(const std::vector<std::wstring>& args, const std::wstring& appDir,
                        std::ostream& out) {
    ToolOptions options;
    // An option that takes a value takes the next argument even when it looks like an option. For
    // example, "-df -h" sets the image path to appDir + "-h".
    for (size_t i = 0; i < args.size(); ++i) {
        Option option = Classify(args[i]);
        if (option == Option::Other) {
            if (args[i] == kVerifyOption) {
                options.verify = true;
            } else if (args[i] == kSkipUnchangedOption) {
                options.skipUnchanged = true;
            } else if (args[i] == kProgressFdOption && i + 1 < args.size() && ReadDescriptor(args[i + 1]) >= 0) {
                options.progressFd = ReadDescriptor(args[++i]);
            } else {
                options.ignored.push_back(args[i]);
            }
            continue;
        }
        if (option == Option::Help) {
            out << kUsageText;
            continue;
        }
        if (i + 1 == args.size()) {
            // The option that stands last is not applied; only valueMissing records it.
            options.valueMissing = true;
            break;
        }
        Apply(options, option, args[++i], appDir);
    }
    return options;
}

int ProgressFdOption(const std::vector<std::wstring>& args) {
    std::ostream silent(nullptr);
    return ReadOptions(args, std::wstring(), silent).progressFd;
}

int32_t ParseHexOption(const std::wstring& text) {
    // With this ceiling, "-80000000" reaches exactly 2^31 and casts to INT32_MIN, while "80000000"
    // exceeds INT32_MAX and is clamped to it.
    HexNumber number = ReadHexNumber(text, kInt32MinMagnitude + 1);
    if (number.negative) return static_cast<int32_t>(-std::min(number.magnitude, kInt32MinMagnitude));
    return static_cast<int32_t>(std::min(number.magnitude, kInt32Max));
}

uint32_t ParseHexMask(const std::wstring& text) {
    // The ceiling of 2^32 marks any value wider than 32 bits, which gives 0xFFFFFFFF before the
    // sign is looked at. For example, "-9" becomes 0 - 9, which wraps to 0xFFFFFFF7.
    HexNumber number = ReadHexNumber(text, kUint32Max + 1);
    if (number.magnitude > kUint32Max) return UINT32_MAX;
    auto magnitude = static_cast<uint32_t>(number.magnitude);
    return number.negative ? 0u - magnitude : magnitude;
}

std::wstring ResolveFilePath(const std::wstring& argument, const std::wstring& appDir) {
    // appDir is joined as it is, so a bare name lands inside that folder only when appDir ends
    // with '/'. ProgressFdOption passes an empty appDir, which leaves names unchanged.
    if (argument.find(L'/') != std::wstring::npos) return argument;
    return appDir + argument;
}

}  // namespace zel::tool
