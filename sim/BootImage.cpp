/*
 * Checks and builds boot images in the layout BootImage.h describes: a 16-byte header of magic,
 * chip family, little-endian payload length and CRC-32, then the payload. CheckBootImage tests the
 * fields in a fixed order and returns the first failure, so a short buffer is reported before a
 * bad magic and a wrong family before a bad length. MakeBootImage writes the same fields at the
 * same offsets that CheckBootImage reads, so an image it builds passes the check for its own
 * family.
 */
#include "sim/BootImage.h"

#include <array>

namespace zel::sim {

namespace {
constexpr std::array<uint8_t, 4> kMagic = {'Z', 'B', 'I', '1'};
constexpr size_t kFamilyOffset = 4;
constexpr size_t kLengthOffset = 8;
constexpr size_t kChecksumOffset = 12;
constexpr uint32_t kCrcPolynomial = 0xEDB88320;

// The caller must hold four readable bytes; they are read low byte first.
uint32_t Le32(const uint8_t* bytes) {
    return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// Writes `value` low byte first into out[offset..offset+3]; `out` must already be that long, since
// this indexes and never grows the vector. 0x00000100 becomes 00 01 00 00.
void PutLe32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

// Bitwise CRC with the reflected IEEE polynomial, all-ones start and a final inversion; an empty
// payload yields 0.
uint32_t Crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1)));
    }
    return ~crc;
}

BootImageCheck CheckBootImage(const uint8_t* data, size_t available, uint8_t chipFamily) {
    if (data == nullptr || available < kBootHeaderSize) return BootImageCheck::TooShort;
    for (size_t i = 0; i < kMagic.size(); ++i) {
        if (data[i] != kMagic[i]) return BootImageCheck::BadMagic;
    }
    if (data[kFamilyOffset] != chipFamily) return BootImageCheck::WrongChip;
    uint32_t payloadLength = Le32(data + kLengthOffset);
    // The subtraction cannot wrap because the first check needs `available` of at least 16. With
    // available 100 and a stated length 90, 90 > 84 gives Truncated.
    if (payloadLength > available - kBootHeaderSize) return BootImageCheck::Truncated;
    if (Crc32(data + kBootHeaderSize, payloadLength) != Le32(data + kChecksumOffset)) {
        return BootImageCheck::BadChecksum;
    }
    return BootImageCheck::Valid;
}

const char* ToString(BootImageCheck check) {
    switch (check) {
        case BootImageCheck::Valid: return "valid";
        case BootImageCheck::TooShort: return "shorter than its header";
        case BootImageCheck::BadMagic: return "not a boot image";
        case BootImageCheck::WrongChip: return "made for another chip family";
        case BootImageCheck::Truncated: return "truncated";
        case BootImageCheck::BadChecksum: return "checksum mismatch";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to the enum.
    return "?";
}

std::vector<uint8_t> MakeBootImage(uint8_t chipFamily, const std::vector<uint8_t>& payload) {
    // Zero-filled, so header bytes 5..7 stay 0 as the layout needs.
    std::vector<uint8_t> image(kBootHeaderSize + payload.size(), 0);
    std::copy(kMagic.begin(), kMagic.end(), image.begin());
    image[kFamilyOffset] = chipFamily;
    PutLe32(image, kLengthOffset, static_cast<uint32_t>(payload.size()));
    PutLe32(image, kChecksumOffset, Crc32(payload.data(), payload.size()));
    std::copy(payload.begin(), payload.end(), image.begin() + kBootHeaderSize);
    return image;
}

std::vector<uint8_t> MakeBootImage(uint8_t chipFamily, size_t payloadSize) {
    std::vector<uint8_t> payload(payloadSize);
    // Byte i is i * 7 + chipFamily cut to 8 bits (family 2 gives 2, 9, 16, ...), so the same call
    // always builds the same image.
    for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(i * 7 + chipFamily);
    return MakeBootImage(chipFamily, payload);
}

}  // namespace zel::sim
