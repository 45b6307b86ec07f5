// The flash chip table file: its encryption and how its text becomes records.
#include "core/FlashTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/HexList.h"

namespace {

using zel::tool::CryptFlashTable;
using zel::tool::ParseFlashTable;

// What a test looks at in one record.
struct Record {
    std::string name;
    uint32_t param1 = 0;
    uint16_t param2 = 0;
    uint16_t param3 = 0;
    std::vector<uint8_t> ids;  // FlashID0..2, Param7, ReadIDArgLen, ReadIDCmd
    uint8_t param22 = 0;

    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    out << "{\"" << r.name << "\" " << std::hex << r.param1 << " " << r.param2 << " " << r.param3 << " [";
    for (uint8_t b : r.ids) out << int(b) << " ";
    return out << "] " << int(r.param22) << "}";
}

Record Read(const _FLASH_INFO& info) {
    const _flash_para& p = info.Para;
    Record r;
    r.name = info.Name;
    r.param1 = uint32_t(p.Param1[0]) << 24 | uint32_t(p.Param1[1]) << 16 | uint32_t(p.Param1[2]) << 8 | p.Param1[3];
    r.param2 = static_cast<uint16_t>(p.Param2[0] << 8 | p.Param2[1]);
    r.param3 = static_cast<uint16_t>(p.Param3[0] << 8 | p.Param3[1]);
    r.ids = {p.FlashID0, p.FlashID1, p.FlashID2, p.Param7, p.ReadIDArgLen, p.ReadIDCmd};
    r.param22 = p.Param10[12];
    return r;
}

// The records up to the all-zero terminator, or nothing for no table.
std::optional<std::vector<Record>> Parse(const std::string& text) {
    std::unique_ptr<_FLASH_INFO[]> table = ParseFlashTable(text.c_str());
    if (!table) return std::nullopt;
    std::vector<Record> records;
    for (size_t i = 0; table[i].Name[0] != '\0'; ++i) records.push_back(Read(table[i]));
    return records;
}

const std::string kFullLine =
    "W25Q80, 0x11223344, 5566, 0x7788, EF, 40, 14, 7, 0, 9F, "
    "a, b, c, d, e, f, 10, 11, 12, 13, 14, 15, 99, 77";  // the 23rd is ignored
const Record kFullRecord{"W25Q80", 0x11223344, 0x5566, 0x7788, {0xEF, 0x40, 0x14, 0x07, 0x00, 0x9F}, 0x99};

Record Named(std::string name, uint32_t param1 = 0, uint16_t param2 = 0) {
    return Record{std::move(name), param1, param2, 0, {0, 0, 0, 0, 0, 0}, 0};
}

TEST(FlashTableTest, TextBecomesRecords) {
    const std::string longName(300, 'N');
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::vector<Record>> expected;
    };
    const Case cases[] = {
        {"all 22 numbers, last line without line feed", "Chip name\n" + kFullLine, {{kFullRecord}}},
        {"carriage returns are blanks", "Chip\r\n" + kFullLine + "\r\n", {{kFullRecord}}},
        {"header only", "Chip\n", std::nullopt},
        {"no line feed at all", "Chip A, 1", std::nullopt},
        {"header in other letter case", "chip\nA, 1\n", std::nullopt},
        {"blank before the header", " Chip\nA, 1\n", std::nullopt},
        {"header without records but blank lines", "Chip\n \n\t\n", std::nullopt},
        {"blank lines skipped", "Chip\n\n  \t\nA, 1\n\n \r\nB, 2\n", {{Named("A", 1), Named("B", 2)}}},
        {"300-character name keeps 255, numbers still read", "Chip\n" + longName + ", 1, 2\n",
         {{Named(longName.substr(0, 255), 1, 2)}}},
        {"blanks around a name removed, inside kept", "Chip\n   My  Chip \t , 1\n", {{Named("My  Chip", 1)}}},
        {"line without comma runs on into the next", "Chip\nBroken\nB, 1, 2\n",
         {{Named("Broken\nB", 1, 2), Named("B", 1, 2)}}},
        {"nine numbers: the rest 0, first three reordered", "Chip\nA, 1, 2, 3, 4, 5, 6, 7, 8, 9\n",
         {{Record{"A", 1, 2, 3, {4, 5, 6, 7, 8, 9}, 0}}}},
        {"comma not directly behind a number stops", "Chip\nA, 1 , 2\n", {{Named("A", 1)}}},
        {"blanks after a comma allowed", "Chip\nA,1,\t 2\n", {{Named("A", 1, 2)}}},
        {"a zero byte ends the text", std::string("Chip\nA, 1\n\0B, 2\n", 16), {{Named("A", 1)}}},
        {"wide numbers keep their low bits", "Chip\nA, 123456789, 12345\n", {{Named("A", 0x23456789, 0x2345)}}},
        {"no number behind the name", "Chip\nA\n", {{Named("A")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Parse(c.text), c.expected);
    }
}

TEST(FlashTableTest, HexListFollowsThePattern) {
    struct Case {
        const char* text;
        size_t count;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"1, 2, 3", 3, {1, 2, 3}},
        {"  0x1F,0Xa,ff", 3, {0x1F, 0xA, 0xFF}},
        {"-1, +2", 2, {0xFFFFFFFF, 2}},
        {"1 , 2", 1, {1, 0}},
        {"1,, 2", 1, {1, 0}},
        {"0xg, 1", 1, {0, 0}},  // "0" then 'x' does not match the comma
        {"x", 0, {0}},
        {"1, 2, 3, 4", 2, {1, 2}},  // only as many as asked
        {"", 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> values(c.expected.size(), 0);
        EXPECT_EQ(zel::tool::ReadHexList(c.text, values.data(), values.size()), c.count);
        EXPECT_EQ(values, c.expected);
    }
}

// Existing table files were made with the default password: the key is the
// MD5 digest of its 16 bytes and RC4 runs over the whole file.
TEST(FlashTableTest, CryptMatchesExistingFiles) {
    std::vector<uint8_t> data = {'C', 'h', 'i', 'p', ',', '1', ',', '2', '\n'};
    CryptFlashTable(data.data(), data.size(), zel::tool::kDefaultFlashTablePassword);
    EXPECT_EQ(data, (std::vector<uint8_t>{0xB5, 0xA5, 0xDA, 0x14, 0x68, 0x0B, 0x4D, 0x7D, 0xE9}));
    CryptFlashTable(data.data(), data.size(), zel::tool::kDefaultFlashTablePassword);
    EXPECT_EQ(std::string(data.begin(), data.end()), "Chip,1,2\n");
}

// A password beyond ASCII is hashed as its Windows-1252 bytes, one per
// character. The expected bytes were computed apart from this code, with
//   printf 'Gr\xfc\xdfe\x80' | openssl md5 -binary | xxd -p
//   printf 'Chip,1,2\n' | openssl enc -rc4 -nosalt -K d665eca0e7e9505f46a47cd1ea81074f
//       -provider legacy -provider default | xxd
TEST(FlashTableTest, CryptHashesThePasswordAsWindows1252Bytes) {
    std::vector<uint8_t> data = {'C', 'h', 'i', 'p', ',', '1', ',', '2', '\n'};
    EXPECT_TRUE(CryptFlashTable(data.data(), data.size(), std::wstring(L"Gr\u00fc\u00dfe\u20ac")));
    EXPECT_EQ(data, (std::vector<uint8_t>{0x35, 0x69, 0x85, 0xFD, 0xD7, 0x17, 0x08, 0x07, 0x04}));
}

TEST(FlashTableTest, PasswordBytesAreWindows1252) {
    struct Case {
        const char* what;
        std::wstring password;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"ASCII", L"Qm!vK8p%", "Qm!vK8p%"},
        {"Latin-1 letters", L"\u00e9\u00df\u00ff", "\xe9\xdf\xff"},
        {"the euro sign and other letters of 0x80-0x9F", L"\u20ac\u0160\u0178", "\x80\x8a\x9f"},
        {"a byte the code page leaves unassigned", L"\u0081\u009d", "\x81\x9d"},
        {"a control character whose byte holds another letter", L"\u0080", std::nullopt},
        {"a letter it does not have", L"\u0141\u00f3d\u017a", std::nullopt},
        {"beyond 16 bits", L"a\U0001F600", std::nullopt},
        {"empty", L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zel::tool::FlashTablePasswordBytes(c.password), c.bytes);
    }
}

// Files made from the Windows-1252 bytes decrypt; files that earlier
// versions made from the UTF-8 bytes still do, and say so; anything else is
// left as it was. Each file holds "Chip,1,2\n", encrypted as in the test
// above (the UTF-8 one with the key printf 'Gr\xc3\xbc\xc3\x9fe\xe2\x82\xac'
// | openssl md5, 40e04cd156082e31b6c09e4263d294b3).
TEST(FlashTableTest, DecryptionTriesTheBytesOfEarlierVersions) {
    using zel::tool::FlashTableDecryption;
    const std::vector<uint8_t> madeWithDefault = {0xB5, 0xA5, 0xDA, 0x14, 0x68, 0x0B, 0x4D, 0x7D, 0xE9};
    const std::vector<uint8_t> madeWindows1252 = {0x35, 0x69, 0x85, 0xFD, 0xD7, 0x17, 0x08, 0x07, 0x04};
    const std::vector<uint8_t> madeUtf8 = {0xB8, 0x4A, 0x8D, 0x21, 0x0B, 0xC0, 0xD6, 0x5A, 0xF3};
    const std::wstring grusse = L"Gr\u00fc\u00dfe\u20ac";
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::wstring password;
        FlashTableDecryption outcome;
    };
    const Case cases[] = {
        {"default password", madeWithDefault, zel::tool::kDefaultFlashTablePassword, FlashTableDecryption::Decrypted},
        {"Windows-1252 bytes", madeWindows1252, grusse, FlashTableDecryption::Decrypted},
        {"UTF-8 bytes of an earlier version", madeUtf8, grusse, FlashTableDecryption::DecryptedAsEarlierFile},
        {"another ASCII password", madeWithDefault, L"another", FlashTableDecryption::NotThisPassword},
        {"another password beyond ASCII", madeWindows1252, L"Gr\u00fc\u00dfe", FlashTableDecryption::NotThisPassword},
        {"a password Windows-1252 cannot hold", madeUtf8, L"\u0141\u00f3d\u017a",
         FlashTableDecryption::PasswordNotWindows1252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data = c.file;
        EXPECT_EQ(zel::tool::DecryptFlashTable(data.data(), data.size(), c.password), c.outcome);
        const bool decrypted = c.outcome == FlashTableDecryption::Decrypted ||
                               c.outcome == FlashTableDecryption::DecryptedAsEarlierFile;
        EXPECT_EQ(std::string(data.begin(), data.end()),
                  decrypted ? "Chip,1,2\n" : std::string(c.file.begin(), c.file.end()));
    }
}

}  // namespace
