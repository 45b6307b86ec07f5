// Reader of comma-separated hexadecimal numbers as found in the flash table
// and in the "KnownIDs" and "DfuPatchInfos" texts of the configuration file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::tool {

// Reads up to `count` numbers from the zero-terminated text into `values`,
// in the pattern "%x, %x, ...": blanks before a number, an optional sign, an
// optional "0x" prefix, hex digits; a comma must follow a number directly and
// blanks may follow the comma. Reading stops at the first mismatch; values
// not read are left as they are. A number keeps its low 32 bits. Returns how
// many numbers were read.
size_t ReadHexList(const char* text, uint32_t* values, size_t count);
size_t ReadHexList(const wchar_t* text, uint32_t* values, size_t count);

}  // namespace zel::tool
