// The flash table file: any text, encrypted and decrypted again, parsed into
// the table the library walks until its all-zero record. Every record's name
// must end inside its field, and the table must end where the text's line
// feeds say it can.
#include <cstring>
#include <string>
#include <vector>

#include "core/FlashTable.h"
#include "core/HexList.h"
#include "fuzz/FuzzTargets.h"

namespace zel::fuzz {

namespace {

size_t CountLineFeeds(const std::vector<uint8_t>& text) {
    size_t count = 0;
    for (uint8_t c : text) {
        if (c == 0) break;
        count += c == '\n';
    }
    return count;
}

bool IsZero(const _FLASH_INFO& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(record); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

void CheckTable(const std::vector<uint8_t>& text) {
    std::unique_ptr<_FLASH_INFO[]> table = tool::ParseFlashTable(reinterpret_cast<const char*>(text.data()));
    if (!table) return;
    Check(std::strncmp(reinterpret_cast<const char*>(text.data()), "Chip", 4) == 0, "table without header");
    // One slot per line feed plus the terminator; ASan guards the array. A
    // record line with an empty name ends the table early for the library,
    // as a malformed line may; the last slot is never written.
    const size_t slots = CountLineFeeds(text) + 1;
    Check(IsZero(table[slots - 1]), "last slot not all zero");
    size_t records = 0;
    for (; table[records].Name[0] != 0; ++records) {
        Check(records + 1 < slots, "table runs past its slots");
        Check(memchr(table[records].Name, 0, sizeof(table[records].Name)) != nullptr, "name without its end");
    }
}

}  // namespace

int FuzzFlashTable(const uint8_t* data, size_t size) {
    // The file's bytes followed by the two zero bytes that end them as text.
    std::vector<uint8_t> text(data, data + size);
    text.resize(size + 2, 0);

    CheckTable(text);

    std::vector<uint8_t> file = text;
    tool::CryptFlashTable(file.data(), size, tool::kDefaultFlashTablePassword);
    std::vector<uint8_t> decrypted = file;
    tool::CryptFlashTable(decrypted.data(), size, tool::kDefaultFlashTablePassword);
    Check(decrypted == text, "decryption does not undo encryption");
    // What a file of these bytes decrypts to.
    CheckTable(file);

    // The scanners on their own, from every line start.
    for (const char* p = reinterpret_cast<const char*>(text.data()); p != nullptr; p = tool::NextLine(p)) {
        char name[sizeof(_FLASH_INFO::Name)];
        const char* after = tool::ScanNameField(p, name);
        Check(std::strlen(name) <= tool::kMaxChipNameLength, "name too long");
        uint32_t numbers[22] = {};
        Check(tool::ReadHexList(after, numbers, std::size(numbers)) <= std::size(numbers), "too many numbers");
        if (*p == '\0') break;
    }
    return 0;
}

}  // namespace zel::fuzz
