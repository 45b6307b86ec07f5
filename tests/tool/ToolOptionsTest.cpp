// The tool's command line: option names, values and hexadecimal numbers.
#include "core/ToolOptions.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zel::tool::ParseHexMask;
using zel::tool::ParseHexOption;
using zel::tool::ReadOptions;
using zel::tool::ToolOptions;

// The cases show the rules: leading blanks and a sign are allowed, then an optional 0x or 0X.
// Digits are read up to the first character that is not hexadecimal, and text with no digits gives
// 0.
TEST(ToolOptionsTest, HexValuesAreClampedTo32Bits) {
    struct Case {
        const wchar_t* text;
        int32_t expected;
    };
    // Take "12zz": reading stops at the first z, giving 0x12. Take "ffffffff": it is 4294967295,
    // above INT32_MAX, so it is clamped to 0x7FFFFFFF. Any negative value below INT32_MIN is
    // clamped to INT32_MIN.
    const Case cases[] = {
        {L"3000", 0x3000},
        {L"0x3000", 0x3000},
        {L"0X1f", 0x1F},
        {L"  \t-10", -0x10},
        {L"+ff", 0xFF},
        {L"12zz", 0x12},
        {L"zz", 0},
        {L"", 0},
        {L"0x", 0},
        {L"ffffffff", 0x7FFFFFFF},
        {L"1ffff", 0x1FFFF},
        {L"-1", -1},
        {L"-80000000", INT32_MIN},
        {L"-ffffffffffffffffffff", INT32_MIN},
        {L"7fffffff", INT32_MAX},
    };
    for (const Case& c : cases) {
        // The trace puts the input text on every failure inside the loop, so a failing case can be
        // told apart.
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(ParseHexOption(c.text), c.expected);
    }
}

// "-m" is a mask of 32 bits: every 32-bit value can be given, and a longer
// number counts as all ones, which asks for the computed mask.
TEST(ToolOptionsTest, MasksAreUnsigned32Bits) {
    struct Case {
        const wchar_t* text;
        uint32_t expected;
    };
    // A negative value wraps modulo 2^32. For example, "-9" gives 2^32 - 9 = 0xFFFFFFF7.
    // "-100000000" is -2^32, outside 32 bits, so it gives all ones, as "1fffffff7" does.
    const Case cases[] = {
        {L"fffffff7", 0xFFFFFFF7},
        {L"-9", 0xFFFFFFF7},
        {L"0xFFFFFFF7", 0xFFFFFFF7},
        {L"80000000", 0x80000000},
        {L"ffffffff", 0xFFFFFFFF},
        {L"-1", 0xFFFFFFFF},
        {L"1fffffff7", 0xFFFFFFFF},
        {L"-100000000", 0xFFFFFFFF},
        {L"ffffffffffffffffffffff", 0xFFFFFFFF},
        {L"  +1000A", 0x1000A},
        {L"0", 0},
        {L"zz", 0},
        {L"-0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(ParseHexMask(c.text), c.expected);
    }
}

// A later option overrides an earlier one: two -m give 2, and with -df then -uf the image is
// b.bin. The download and upload flags both stay set. An option taking a value takes the next
// argument whatever it looks like. A name without '/' is joined to dir. Option letters match in
// either case.
TEST(ToolOptionsTest, OptionsAreReadLeftToRight) {
    const std::wstring dir = L"/opt/zel/";
    // This is the blockMask expected when no -m is given.
    const uint32_t kComputed = 0xFFFFFFFF;
    struct Case {
        std::vector<std::wstring> args;
        // The fields are given in the order compared below: bootPath, imagePath, flagOffset,
        // blockMask, download, upload, valueMissing, verify, skipUnchanged, progressFd and
        // ignored.
        ToolOptions expected;
        // This is how many times kUsageText is expected on out.
        int usagePrinted;
    };
    const Case cases[] = {
        {{L"-df", L"fw.bin"}, {L"", L"/opt/zel/fw.bin", 0, kComputed, true, false, false, false, false, -1, {}}, 0},
        {{L"-DF", L"./fw.bin"}, {L"", L"./fw.bin", 0, kComputed, true, false, false, false, false, -1, {}}, 0},
        {{L"-df", L"sub/fw.bin"}, {L"", L"sub/fw.bin", 0, kComputed, true, false, false, false, false, -1, {}}, 0},
        {{L"-df", L"a.bin", L"-uf", L"b.bin"}, {L"", L"/opt/zel/b.bin", 0, kComputed, true, true, false, false, false, -1, {}}, 0},
        {{L"-df", L"-m"}, {L"", L"/opt/zel/-m", 0, kComputed, true, false, false, false, false, -1, {}}, 0},
        {{L"-df", L""}, {L"", L"/opt/zel/", 0, kComputed, true, false, false, false, false, -1, {}}, 0},
        {{L"-B", L"boot.bin", L"-G", L"0x4000", L"-M", L"ff", L"-uf", L"o"},
         {L"/opt/zel/boot.bin", L"/opt/zel/o", 0x4000, 0xFF, false, true, false, false, false, -1, {}}, 0},
        {{L"-m", L"1", L"-m", L"2"}, {L"", L"", 0, 2, false, false, false, false, false, -1, {}}, 0},
        {{L"-m", L"fffffff7", L"-df", L"f"}, {L"", L"/opt/zel/f", 0, 0xFFFFFFF7, true, false, false, false, false, -1, {}}, 0},
        {{L"--verify", L"-df", L"f"}, {L"", L"/opt/zel/f", 0, kComputed, true, false, false, true, false, -1, {}}, 0},
        {{L"--skip-unchanged", L"-df", L"f", L"--verify"},
         {L"", L"/opt/zel/f", 0, kComputed, true, false, false, true, true, -1, {}}, 0},
        {{L"-df", L"--skip-unchanged", L"--Skip-Unchanged", L"--skip-unchanged=1", L"--skip"},
         {L"", L"/opt/zel/--skip-unchanged", 0, kComputed, true, false, false, false, false, -1,
          {L"--Skip-Unchanged", L"--skip-unchanged=1", L"--skip"}}, 0},
        // The value of an option, and any other spelling, is no request.
        {{L"-df", L"--verify", L"--VERIFY"}, {L"", L"/opt/zel/--verify", 0, kComputed, true, false, false, false, false, -1, {L"--VERIFY"}}, 0},
        {{L"-h", L"-?", L"-x", L"fw.bin"}, {L"", L"", 0, kComputed, false, false, false, false, false, -1, {L"-x", L"fw.bin"}}, 2},
        {{L"-df"}, {L"", L"", 0, kComputed, false, false, true, false, false, -1, {}}, 0},
        {{L"-uf", L"o", L"-g"}, {L"", L"/opt/zel/o", 0, kComputed, false, true, true, false, false, -1, {}}, 0},
        // The progress descriptor takes a decimal number; without one the
        // option is passed over like any other.
        {{L"--progress-fd", L"3", L"-df", L"f"}, {L"", L"/opt/zel/f", 0, kComputed, true, false, false, false, false, 3, {}}, 0},
        {{L"--progress-fd", L"-df", L"f"},
         {L"", L"/opt/zel/f", 0, kComputed, true, false, false, false, false, -1, {L"--progress-fd"}}, 0},
        {{L"--progress-fd", L"3x", L"-uf", L"o"},
         {L"", L"/opt/zel/o", 0, kComputed, false, true, false, false, false, -1, {L"--progress-fd", L"3x"}}, 0},
    };
    for (const Case& c : cases) {
        std::wostringstream name;
        for (const auto& a : c.args) name << L"[" << a << L"]";
        SCOPED_TRACE(testing::Message() << name.str());
        std::ostringstream out;
        // dir is joined to names without '/'. The usage text goes to out.
        ToolOptions o = ReadOptions(c.args, dir, out);
        EXPECT_EQ(o.bootPath, c.expected.bootPath);
        EXPECT_EQ(o.imagePath, c.expected.imagePath);
        EXPECT_EQ(o.flagOffset, c.expected.flagOffset);
        EXPECT_EQ(o.blockMask, c.expected.blockMask);
        EXPECT_EQ(o.download, c.expected.download);
        EXPECT_EQ(o.upload, c.expected.upload);
        EXPECT_EQ(o.valueMissing, c.expected.valueMissing);
        EXPECT_EQ(o.verify, c.expected.verify);
        EXPECT_EQ(o.skipUnchanged, c.expected.skipUnchanged);
        EXPECT_EQ(o.progressFd, c.expected.progressFd);
        EXPECT_EQ(o.ignored, c.expected.ignored);
        std::string usage;
        // Each -h or -? prints the usage once, so the case with both expects it twice. Every other
        // case expects empty output.
        for (int i = 0; i < c.usagePrinted; ++i) usage += zel::tool::kUsageText;
        EXPECT_EQ(out.str(), usage);
    }
}

}  // namespace
