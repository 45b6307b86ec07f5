// Flash contents and images for runs of the built programs against a
// simulated device, and what a download leaves in the flash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

inline constexpr uint32_t kImageBlock = 4096;
inline constexpr uint32_t kSimFlashSize = 512 * 1024;
// Where the simulated device's firmware keeps its sub-version.
inline constexpr uint32_t kSubVersionOffset = 0x1000;
inline constexpr uint32_t kSimSubVersion = 0x00010203;
inline constexpr uint32_t kImageFlagOffset = 0x3000;

inline void PutLe32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Flash and images never hold 0xFF, so that an upload reads them whole and
// an erased byte shows.
inline std::vector<uint8_t> InitialFlash() {
    std::vector<uint8_t> flash(kSimFlashSize);
    for (uint32_t i = 0; i < kSimFlashSize; ++i)
        flash[i] = static_cast<uint8_t>(0x10 + (i / kImageBlock) % 0x80 + i % 7);
    PutLe32(flash, kSubVersionOffset, kSimSubVersion);
    return flash;
}

inline std::vector<uint8_t> Image(uint32_t size, std::optional<uint32_t> flagAt = kImageFlagOffset) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((0xA0 ^ (i / kImageBlock % 0x40)) + i % 13);
    if (size >= kSubVersionOffset + 4) PutLe32(image, kSubVersionOffset, kSimSubVersion);
    if (flagAt && *flagAt + 2 <= size) image[*flagAt] = image[*flagAt + 1] = 0xAA;
    return image;
}

// What the device's flash holds after a download of image with this mask:
// each download transfer erases the 4 KiB sectors it lands in; a flagged
// image has its flag invalidated first and programmed (bits cleared) last.
// Blocks the mask leaves out keep every byte, except the two flag bytes when
// the flag lies in one of them.
inline std::vector<uint8_t> ExpectedFlash(std::vector<uint8_t> flash, std::vector<uint8_t> image, uint32_t mask,
                                          uint32_t flagOffset) {
    bool flagged = flagOffset != 0 && flagOffset % kImageBlock == 0 && image.size() > flagOffset + 2u &&
                   image[flagOffset] == 0xAA && image[flagOffset + 1] == 0xAA;
    auto write = [&](uint32_t offset, uint32_t length) {
        uint32_t sector = offset / kImageBlock * kImageBlock;
        std::fill(flash.begin() + sector, flash.begin() + sector + kImageBlock, 0xFF);
        std::copy(image.begin() + offset, image.begin() + offset + length, flash.begin() + offset);
    };
    for (uint32_t k = 0; k < 32 && k * kImageBlock < image.size(); ++k)
        if (mask & (1u << k))
            write(k * kImageBlock, std::min<uint32_t>(kImageBlock, static_cast<uint32_t>(image.size()) - k * kImageBlock));
    if (flagged) flash[flagOffset] = flash[flagOffset + 1] = 0xAA;
    return flash;
}

// The first block whose content differs, for readable failures.
inline std::string FirstDifference(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    if (actual.size() != expected.size())
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i]) return "first difference in block " + std::to_string(i / kImageBlock);
    return "same";
}

}  // namespace zel::test
