/*
 * Turns a password into an RC4 key, the MD5 digest of its Windows-1252 bytes, decrypts a table
 * file in place with it, and parses the decrypted text into an array of `_FLASH_INFO` records. A
 * decryption counts as right only when the text begins with the header word; otherwise the bytes
 * are restored and the password's UTF-8 bytes are tried. Parsing needs the decrypted,
 * zero-terminated text: the header line is skipped, each later line is found with NextLine, its
 * name is cut off by ScanNameField and its numbers go through ReadHexList into the record's
 * fields.
 */
#include "core/FlashTable.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "IniFile.h"
#include "Windows1252.h"
#include "core/HexList.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// Checked both after decryption and before parsing.
constexpr char kHeaderWord[] = "Chip";
constexpr size_t kNumbersPerRecord = 22;
constexpr size_t kPasswordCapacity = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p)) ++p;
    return p;
}

bool BeginsWithHeader(const uint8_t* data, size_t length) {
    const size_t headerLength = std::strlen(kHeaderWord);
    // The length test comes first, so memcmp never reads past data shorter than the word.
    return length >= headerLength && std::memcmp(data, kHeaderWord, headerLength) == 0;
}

void StoreBigEndian(uint8_t* field, size_t size, uint32_t value) {
    // Most significant byte first and only the low 8*size bits kept: size 4, 0x12345678 gives 12
    // 34 56 78; size 2 gives 56 78.
    for (size_t i = 0; i < size; ++i) field[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

void ParseRecord(const char* line, _FLASH_INFO& record) {
    const char* p = ScanNameField(line, record.Name);
    // Zeroed because ReadHexList leaves unread values alone: a line that stops early yields zero
    // fields for the rest.
    uint32_t numbers[kNumbersPerRecord] = {};
    ReadHexList(p, numbers, kNumbersPerRecord);
    _flash_para& para = record.Para;
    // The device takes the first three parameters most significant byte first.
    StoreBigEndian(para.Param1, sizeof(para.Param1), numbers[0]);
    StoreBigEndian(para.Param2, sizeof(para.Param2), numbers[1]);
    StoreBigEndian(para.Param3, sizeof(para.Param3), numbers[2]);
    uint8_t* bytes[] = {&para.FlashID0, &para.FlashID1, &para.FlashID2,
                        &para.Param7,   &para.ReadIDArgLen, &para.ReadIDCmd};
    // Each cast keeps the low byte, so 0x1C8 is stored as 0xC8.
    for (size_t i = 0; i < std::size(bytes); ++i) *bytes[i] = static_cast<uint8_t>(numbers[3 + i]);
    for (size_t i = 0; i < sizeof(para.Param10); ++i)
        para.Param10[i] = static_cast<uint8_t>(numbers[3 + std::size(bytes) + i]);
}

}  // namespace

std::wstring ReadFlashTablePassword(const std::wstring& iniPath) {
    return ReadFlashTablePassword(ini::IniFile::Read(iniPath));
}

std::wstring ReadFlashTablePassword(const ini::IniFile& configuration) {
    return configuration.GetString(kFlashTableSection, kFlashTablePasswordKey, kDefaultFlashTablePassword,
                                   kPasswordCapacity);
}

std::optional<std::string> FlashTablePasswordBytes(const std::wstring& password) {
    return ini::EncodeWindows1252(password);
}

// The key is always the 16-byte digest, whatever the password's length. RC4 is symmetric, so a
// second call with the same bytes restores the data; DecryptFlashTable relies on that.
void CryptFlashTable(uint8_t* data, size_t length, const std::string& passwordBytes) {
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, passwordBytes.size(), reinterpret_cast<const uint8_t*>(passwordBytes.data()));
    uint8_t key[MD5_DIGEST_SIZE];
    md5_digest(&hash, sizeof(key), key);
    arcfour_ctx cipher;
    arcfour_set_key(&cipher, sizeof(key), key);
    arcfour_crypt(&cipher, length, data, data);
}

bool CryptFlashTable(uint8_t* data, size_t length, const std::wstring& password) {
    const std::optional<std::string> bytes = FlashTablePasswordBytes(password);
    // The data is touched only when every character has a Windows-1252 byte.
    if (bytes) CryptFlashTable(data, length, *bytes);
    return bytes.has_value();
}

FlashTableDecryption DecryptFlashTable(uint8_t* data, size_t length, const std::wstring& password) {
    const std::optional<std::string> bytes = FlashTablePasswordBytes(password);
    if (!bytes) return FlashTableDecryption::PasswordNotWindows1252;
    CryptFlashTable(data, length, *bytes);
    // The header is the only test of a key; a wrong key whose output happens to begin with the
    // word is taken as right.
    if (BeginsWithHeader(data, length)) return FlashTableDecryption::Decrypted;
    // Undone before the next attempt, so that attempt starts from the file's bytes.
    CryptFlashTable(data, length, *bytes);  // back to the file's bytes
    const std::string earlierBytes = platform::ToUtf8(password);
    // For a password of ASCII characters both encodings give the same bytes, and a retry would
    // repeat the failed attempt.
    if (earlierBytes == *bytes) return FlashTableDecryption::NotThisPassword;
    CryptFlashTable(data, length, earlierBytes);
    if (BeginsWithHeader(data, length)) return FlashTableDecryption::DecryptedAsEarlierFile;
    // Restored, so NotThisPassword leaves the data as it was read.
    CryptFlashTable(data, length, earlierBytes);
    return FlashTableDecryption::NotThisPassword;
}

std::string ExplainPasswordNotWindows1252(const std::wstring& password, const std::string& iniPath) {
    // '?' when no such character is found, as for a password that encodes.
    const wchar_t outside = ini::FirstCharacterOutsideWindows1252(password).value_or(L'?');
    char code[16];
    // The code point as at least four hex digits, e.g. U+4E2D; the buffer holds "U+" and eight
    // digits.
    std::snprintf(code, sizeof(code), "U+%04X", static_cast<unsigned>(outside));
    return "the flash table password ([FlashTable] Password in " + iniPath + ") holds '" +
           platform::ToUtf8(std::wstring(1, outside)) + "' (" + code +
           "), which Windows-1252 cannot hold: the key is made of one Windows-1252 byte per character, "
           "so choose a password of such characters";
}

std::string ExplainEarlierFlashTableFile(const std::string& tablePath) {
    return tablePath + " was made by an earlier zel-flash-table, from the UTF-8 bytes of the password, and "
           "was read that way; make it again (zel-flash-table decrypt, then encrypt) to have it made from "
           "the password's Windows-1252 bytes";
}

// For "Chip\n  A,1" it scans past the line feed and the blanks and returns the 'A'. It returns the
// terminator when only blanks follow, so a last line without a line feed is still seen as having a
// successor.
const char* NextLine(const char* p) {
    p = SkipBlanks(p);
    if (*p == '\0') return nullptr;
    while (*p != '\0' && *p != '\n') ++p;
    return SkipBlanks(p);
}

const char* ScanNameField(const char* p, char (&name)[sizeof(_FLASH_INFO::Name)]) {
    p = SkipBlanks(p);
    size_t kept = 0;
    for (; *p != '\0' && *p != ','; ++p)
        if (kept < kMaxChipNameLength) name[kept++] = *p;
    while (kept > 0 && IsBlank(name[kept - 1])) --kept;
    // kept is at most kMaxChipNameLength, so the zero always fits.
    name[kept] = '\0';
    // Without a comma p stays at the terminator and ReadHexList reads nothing, leaving the numbers
    // zero.
    if (*p == ',') p = SkipBlanks(p + 1);
    return p;
}

std::unique_ptr<_FLASH_INFO[]> ParseFlashTable(const char* text) {
    // strncmp stops at the text's terminator, so text shorter than the word is safe.
    if (std::strncmp(text, kHeaderWord, std::strlen(kHeaderWord)) != 0) return nullptr;
    size_t lineFeeds = 0;
    for (const char* p = text; *p != '\0'; ++p) lineFeeds += *p == '\n';
    if (lineFeeds == 0) return nullptr;
    // Every record line ends with a line feed but perhaps the last, which
    // follows the header's: one slot per line feed holds every record and
    // leaves the last one zero as the table's end.
    std::unique_ptr<_FLASH_INFO[]> table(new (std::nothrow) _FLASH_INFO[lineFeeds + 1]());
    if (!table) return nullptr;
    size_t count = 0;
    const char* line = NextLine(text);
    // A line is parsed only while NextLine finds a successor for it. "Chip\nA,1\nB,2" has two line
    // feeds and so three slots: A and B fill two, and count < lineFeeds keeps the third zero.
    for (const char* next = NextLine(line); next != nullptr && count < lineFeeds;
         line = next, next = NextLine(next))
        ParseRecord(line, table[count++]);
    // A text holding only the header line gives no table.
    if (count == 0) return nullptr;
    return table;
}

}  // namespace zel::tool
