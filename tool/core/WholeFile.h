// Reading a whole file into memory, as the image, boot and flash table
// files are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::tool {

struct WholeFile {
    // The file's bytes followed by two zero bytes, which end it as text.
    std::vector<uint8_t> bytes;
    // Number of file bytes; 0 when the file could not be read or is empty.
    size_t length = 0;

    uint8_t* data() { return bytes.data(); }
};

// Reads the whole file. Length 0 and no bytes when it cannot be opened or
// read, is empty, is not a regular file, or memory runs out.
WholeFile ReadWholeFile(const std::wstring& path);

// The start of a file, as far as a caller can use it, and the length of the
// whole file.
struct FileHead {
    std::vector<uint8_t> bytes;  // at most the limit asked for
    uint64_t length = 0;
};

// Reads at most the first `limit` bytes. False when the file cannot be opened
// or read, is empty, or is not a regular file; a file of terabytes costs no
// more than its first `limit` bytes.
bool ReadFileHead(const std::wstring& path, uint64_t limit, FileHead& head);

// Reads `count` bytes at `offset`; false when they cannot all be read.
bool ReadFileBytes(const std::wstring& path, uint64_t offset, size_t count, std::vector<uint8_t>& bytes);

// Whether the path names a file that can be opened for reading.
bool FileExists(const std::wstring& path);

// The file's length in bytes; 0 when it cannot be found.
uint64_t FileLength(const std::wstring& path);

}  // namespace zel::tool
