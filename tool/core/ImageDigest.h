// What identifies a firmware image in records and results: its length and a
// SHA-256 of the bytes a download can write (the first 128 KiB) followed by
// that length in decimal digits. The same can be had in a shell:
//   { head -c 131072 IMAGE; stat -c %s IMAGE | tr -d '\n'; } | sha256sum
#pragma once

#include <cstdint>
#include <string>

namespace zel::tool {

// The digest as 64 lower-case hex digits. `bytes` holds at least the first
// min(length, 128 KiB) bytes of an image of `length` bytes.
std::string ImageSha256(const uint8_t* bytes, uint64_t length);

struct ImageIdentity {
    uint64_t length = 0;
    std::string sha256;  // empty when the file cannot be read
    std::string error;   // why not
};

// Reads the length and at most the first 128 KiB of the file.
ImageIdentity IdentifyImageFile(const std::wstring& path);

}  // namespace zel::tool
