// The INI reader against the profile semantics the configuration files were
// written for.
#include "IniFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "platform/Utf8.h"

namespace {

using zel::ini::GetProfileInt;
using zel::ini::GetProfileString;
using zel::ini::IniFile;
using zel::ini::SingleBytes;

const char* const kSample =
    "\xEF\xBB\xBF; a comment line = not a key\r\n"
    "[Main]\r\n"
    "  Name  =   Value with  inner blanks   \r\n"
    "name = second of the same key\r\n"
    "Quoted = \"  kept blanks  \"\r\n"
    "Single = 'x'\r\n"
    "Unbalanced = \"abc\r\n"
    "Lone = \"\r\n"
    "Empty =\r\n"
    "NoEquals\r\n"
    "Long = abcdefghij\r\n"
    "Semi = a ; b\r\n"
    "Text = \xC3\xA4\xE2\x82\xAC\r\n"
    "[ Numbers ]\n"
    "Dec = 42\n"
    "Neg = -17\n"
    "Plus = +5\n"
    "Hex = 0x1F\n"
    "HexUpperDigits = 0xABCDEF\n"
    "HexUpperPrefix = 0X10\n"
    "NegHex = -0x10\n"
    "Octal = 0o17\n"
    "Binary = 0b101\n"
    "Trailing = 12abc\n"
    "Letters = abc\n"
    "Empty =\n"
    "AllOnes = 0xFFFFFFFF\n"
    "Wraps = 4294967297\n"
    "QuotedNumber = \"7\"\n"
    "LeadingZero = 010\n"
    "[main]\n"
    "Later = only in the second section of the name\n"
    "[Other]\n"
    "Name = other section\n";

class IniFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ini-test-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << kSample;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    std::wstring Path() const { return std::wstring(path_.begin(), path_.end()); }

    std::string path_;
};

TEST_F(IniFileTest, ReadsTextsAsTheProfileReaderDoes) {
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* defaultValue;
        size_t capacity;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"Main", L"Name", L"d", 256, L"Value with  inner blanks"},
        {L"MAIN", L"NAME", L"d", 256, L"Value with  inner blanks"},  // first match, any case
        {L"Main", L"Quoted", L"d", 256, L"  kept blanks  "},
        {L"Main", L"Single", L"d", 256, L"x"},
        {L"Main", L"Unbalanced", L"d", 256, L"\"abc"},
        {L"Main", L"Lone", L"d", 256, L"\""},
        {L"Main", L"Empty", L"d", 256, L""},  // present but empty: not the default
        {L"Main", L"NoEquals", L"d", 256, L"d"},
        {L"Main", L"Missing", L"dflt  ", 256, L"dflt"},  // default loses trailing blanks
        {L"Missing", L"Name", L"d", 256, L"d"},
        {L"Main", L"Long", L"d", 5, L"abcd"},  // capacity - 1 characters
        {L"Main", L"Absent", L"defaultlong", 4, L"def"},  // the default is cut too
        {L"Main", L"Long", L"d", 1, L""},
        {L"Main", L"Semi", L"d", 256, L"a ; b"},  // no comments after a value
        {L"Main", L"Text", L"d", 256, L"\u00E4\u20AC"},
        {L"Main", L"Later", L"d", 256, L"d"},  // only the first section of a name counts
        {L"Other", L"Name", L"d", 256, L"other section"},
        {L"Numbers", L"Dec", L"d", 256, L"42"},  // blanks inside the brackets
        {L"", L"; a comment line", L"d", 256, L"d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.section << "] " << c.key);
        EXPECT_EQ(GetProfileString(c.section, c.key, c.defaultValue, c.capacity, Path()), c.expected);
    }
}

TEST_F(IniFileTest, ReadsIntegersAsTheProfileReaderDoes) {
    struct Case {
        const wchar_t* key;
        int32_t expected;
    };
    const Case cases[] = {
        {L"Dec", 42},
        {L"Neg", -17},
        {L"Plus", 5},
        {L"Hex", 0x1F},
        {L"HexUpperDigits", 0xABCDEF},
        {L"HexUpperPrefix", 0},  // only a lower-case prefix selects hex
        {L"NegHex", -16},
        {L"Octal", 15},
        {L"Binary", 5},
        {L"Trailing", 12},
        {L"Letters", 0},
        {L"Empty", -99},  // empty value: the default
        {L"Missing", -99},
        {L"AllOnes", -1},
        {L"Wraps", 1},
        {L"QuotedNumber", 7},
        {L"LeadingZero", 10},  // no octal by a leading zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key);
        EXPECT_EQ(GetProfileInt(L"numbers", c.key, -99, Path()), c.expected);
    }
}

// Read once: later changes of the file do not reach the lookups, which
// answer as the profile reader would have at the time of the reading.
TEST_F(IniFileTest, ReadOnceAndKeptInMemory) {
    IniFile file = IniFile::Read(Path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << "[Main]\nName=changed\n";
    EXPECT_EQ(file.GetString(L"main", L"name", L"d", 256), L"Value with  inner blanks");
    EXPECT_EQ(file.GetString(L"Main", L"Later", L"d", 256), L"d");
    EXPECT_EQ(file.GetInt(L"Numbers", L"NegHex", 0), -16);
    EXPECT_EQ(IniFile::Read(Path()).GetString(L"Main", L"Name", L"d", 256), L"changed");
}

// Bytes that are not UTF-8 are Windows-1252 characters, one each (the five
// bytes it leaves unassigned are the control characters of their value); an
// overlong form is no NUL that would cut a value short. A file name keeps
// its bytes instead, as the UTF-8 encoder gives them back.
TEST_F(IniFileTest, BytesThatAreNotUtf8AreWindows1252OrKept) {
    const std::string text = "[A]\nName=Caf\xe9\nOverlong=a\xc0\x80z\nHigh=\x80\x81\x8a\x9d\x9f\xa0\xff\n";
    IniFile file = IniFile::Parse(text);
    EXPECT_EQ(file.GetString(L"A", L"Name", L"d", 256), L"Caf\u00e9");
    EXPECT_EQ(file.GetString(L"A", L"Overlong", L"d", 256), L"a\u00c0\u20acz");
    EXPECT_EQ(file.GetString(L"A", L"High", L"d", 256), L"\u20ac\u0081\u0160\u009d\u0178\u00a0\u00ff");

    IniFile kept = IniFile::Parse(text + "Mixed=\xc3\xa9-\xe9\n", SingleBytes::Kept);
    for (const auto& [key, bytes] : {std::pair{L"Name", "Caf\xe9"}, {L"Overlong", "a\xc0\x80z"},
                                     {L"High", "\x80\x81\x8a\x9d\x9f\xa0\xff"}, {L"Mixed", "\xc3\xa9-\xe9"}}) {
        SCOPED_TRACE(testing::Message() << key);
        EXPECT_EQ(zel::platform::EncodeUtf8(kept.GetString(L"A", key, L"d", 256)), bytes);
    }
    EXPECT_EQ(kept.GetString(L"A", L"Mixed", L"d", 256).substr(0, 2), L"\u00e9-") << "UTF-8 is read as UTF-8";
}

// UTF-16 of either byte order with its mark, UTF-8 with and without its
// mark, and Windows-1252 without one: the same settings every way.
TEST_F(IniFileTest, EveryEncodingGivesTheSameSettings) {
    // "[Main]", a comment, "Text = Grüße €" and "Number = 0x1F", with CR LF.
    const std::wstring text = L"[Main]\r\n; note\r\nText = Gr\u00fc\u00dfe \u20ac\r\nNumber = 0x1F\r\n";
    auto utf16 = [](const std::wstring& wide, bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (wchar_t c : wide) {
            const auto high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    const std::string utf8 = "[Main]\r\n; note\r\nText = Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\r\nNumber = 0x1F\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-16LE with mark", utf16(text, false)},
        {"UTF-16BE with mark", utf16(text, true)},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + utf8},
        {"UTF-8", utf8},
        {"Windows-1252", "[Main]\r\n; note\r\nText = Gr\xfc\xdf" "e \x80\r\nNumber = 0x1F\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(GetProfileString(L"main", L"text", L"d", 256, Path()), L"Gr\u00fc\u00dfe \u20ac");
        EXPECT_EQ(GetProfileInt(L"Main", L"Number", 0, Path()), 0x1F);
    }
}

// A character beyond the 16-bit range is a pair of surrogates in UTF-16 and
// one character here; a lone surrogate is no character, and an odd last
// byte is none either.
TEST_F(IniFileTest, Utf16SurrogatesAndOddEnds) {
    struct Case {
        const char* what;
        std::string value;  // UTF-16LE code units of the value
        std::wstring expected;
    };
    const Case cases[] = {
        {"pair", std::string("a\0\x3D\xD8\x00\xDEz\0", 8), L"a\U0001F600z"},
        {"high surrogate alone", std::string("a\0\x3D\xD8z\0", 6), L"a\uFFFDz"},
        {"low surrogate alone", std::string("a\0\x00\xDEz\0", 6), L"a\uFFFDz"},
        {"high surrogate at the end", std::string("a\0\x3D\xD8", 4), L"a\uFFFD"},
        {"odd last byte", std::string("a\0z", 3), L"a"},
    };
    const std::string start = std::string("\xFF\xFE[\0A\0]\0\n\0K\0=\0", 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IniFile::Parse(start + c.value).GetString(L"A", L"K", L"d", 256), c.expected);
    }
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
    std::wstring missing = L"/tmp/no-such-dir-for-ini-test/x.ini";
    EXPECT_EQ(GetProfileString(L"Main", L"Name", L"fallback", 256, missing), L"fallback");
    EXPECT_EQ(GetProfileInt(L"Main", L"Name", 0x3000, missing), 0x3000);
}

}  // namespace
