// The INI reader against the profile semantics the configuration files were
// written for.
#include "IniFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using zel::ini::GetProfileInt;
using zel::ini::GetProfileString;
using zel::ini::IniFile;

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

// Bytes that are not UTF-8 are Latin-1 characters, one each; an overlong
// form is no NUL that would cut a value short.
TEST_F(IniFileTest, BytesThatAreNotUtf8AreLatin1) {
    IniFile file = IniFile::Parse("[A]\nName=Caf\xe9\nOverlong=a\xc0\x80z\n");
    EXPECT_EQ(file.GetString(L"A", L"Name", L"d", 256), L"Caf\u00e9");
    EXPECT_EQ(file.GetString(L"A", L"Overlong", L"d", 256), L"a\u00c0\u0080z");
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
    std::wstring missing = L"/tmp/no-such-dir-for-ini-test/x.ini";
    EXPECT_EQ(GetProfileString(L"Main", L"Name", L"fallback", 256, missing), L"fallback");
    EXPECT_EQ(GetProfileInt(L"Main", L"Name", 0x3000, missing), 0x3000);
}

}  // namespace
