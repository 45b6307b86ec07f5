/*
 * Holds the flash content as a byte vector. Store writes bytes, And clears bits and EraseSector
 * sets a 4 KiB sector to 0xFF, each skipping write-protected bytes. Read and Transact never change
 * content and answer 0xFF past the end of the chip. SetBytes, Erase and LoadFromFile set up a
 * state and pass over write protection.
 */
#include "sim/SpiFlash.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace zel::sim {

namespace {
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kFlagByte = 0xAA;
constexpr uint8_t kSpiRead = 0x03;
constexpr uint8_t kSpiReadStatus = 0x05;
constexpr uint8_t kStatusReady = 0x00;
constexpr size_t kSpiAddressBytes = 3;
}  // namespace

// The chip starts with config.size bytes, all erased.
SpiFlash::SpiFlash(const FlashConfig& config) : config_(config), bytes_(config.size, kErased) {}

void SpiFlash::SetBytes(const std::vector<uint8_t>& content) {
    std::fill(bytes_.begin(), bytes_.end(), kErased);
    // Content longer than the chip is cut; after a shorter one, the rest keeps the 0xFF of the
    // fill above.
    std::copy_n(content.begin(), std::min(content.size(), bytes_.size()), bytes_.begin());
}

void SpiFlash::Erase() { std::fill(bytes_.begin(), bytes_.end(), kErased); }

std::vector<uint8_t> SpiFlash::Read(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out(length, kErased);
    for (uint32_t i = 0; i < length; ++i) {
        // Summed in 64 bits so an address near 0xFFFFFFFF plus i cannot wrap to a low address and
        // return real bytes.
        uint64_t at = uint64_t{address} + i;
        if (at < bytes_.size()) out[i] = bytes_[at];
    }
    return out;
}

uint32_t SpiFlash::ReadLe32(uint32_t offset) const {
    std::vector<uint8_t> b = Read(offset, 4);
    return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

bool SpiFlash::IsWriteProtected(uint64_t at) const {
    // Half-open range: from 0x100 to 0x200 protects 0x100..0x1FF, and equal bounds protect
    // nothing.
    return at >= config_.writeProtectedFrom && at < config_.writeProtectedTo;
}

bool SpiFlash::EraseSector(uint32_t address) {
    if (address >= bytes_.size()) return false;
    // Rounds down to the sector start: 0x1234 gives 0x1000 and an end of 0x2000, cut to the chip
    // size for a last partial sector.
    uint32_t start = address - address % kFlashSectorSize;
    uint32_t end = static_cast<uint32_t>(std::min<size_t>(uint64_t{start} + kFlashSectorSize, bytes_.size()));
    for (uint32_t at = start; at < end; ++at)
        if (!IsWriteProtected(at)) bytes_[at] = kErased;
    return true;
}

bool SpiFlash::Store(uint32_t address, const uint8_t* data, uint32_t length) {
    // The bounds check covers the whole range in 64 bits before any byte is written; protected
    // bytes inside it are then skipped and the call still returns true.
    if (uint64_t{address} + length > bytes_.size()) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (!IsWriteProtected(uint64_t{address} + i)) bytes_[address + i] = data[i];
    return true;
}

bool SpiFlash::And(uint32_t address, const uint8_t* data, uint32_t length) {
    if (uint64_t{address} + length > bytes_.size()) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (!IsWriteProtected(uint64_t{address} + i)) bytes_[address + i] &= data[i];
    return true;
}

// The chip shifts its answer out after it has taken the opcode and its
// argument bytes; reply byte i is the byte at position out.size() - 1 + i of
// what follows the opcode.
std::vector<uint8_t> SpiFlash::Transact(const std::vector<uint8_t>& out, size_t replyLength) const {
    std::vector<uint8_t> reply(replyLength, kErased);
    if (out.empty()) return reply;
    const uint8_t opcode = out[0];
    // The argument bytes clocked in after the opcode, which shift where the reply starts.
    const size_t clocked = out.size() - 1;
    for (size_t i = 0; i < replyLength; ++i) {
        size_t position = clocked + i;
        if (opcode == config_.readIdOpcode) {
            // ID bytes come out after readIdArgLen argument positions. With readIdArgLen 0, out =
            // {opcode} and 3 reply bytes give id[0..2]; one extra byte in `out` makes the reply
            // start at id[1].
            if (position >= config_.readIdArgLen && position - config_.readIdArgLen < config_.id.size()) {
                reply[i] = config_.id[position - config_.readIdArgLen];
            }
        } else if (opcode == kSpiRead) {
            // The first three positions are still taking address bytes, so those reply bytes stay
            // 0xFF.
            if (position < kSpiAddressBytes) continue;
            uint32_t address = 0;
            for (size_t k = 0; k < kSpiAddressBytes; ++k) {
                // The address is big-endian from out[1..3], and address bytes the host did not
                // send count as 0.
                address = (address << 8) | (k + 1 < out.size() ? out[k + 1] : 0);
            }
            // With out = {0x03, 0x00, 0x10, 0x00}, clocked is 3, so reply[0] sits at position 3
            // and reads address 0x001000.
            reply[i] = Read(address + static_cast<uint32_t>(position - kSpiAddressBytes), 1)[0];
        } else if (opcode == kSpiReadStatus) {
            reply[i] = kStatusReady;
        }
    }
    return reply;
}

bool SpiFlash::HasValidFlag(uint32_t offset) const {
    std::vector<uint8_t> flag = Read(offset, 2);
    // Read pads with 0xFF past the end, which never equals 0xAA; the explicit bounds check also
    // rejects a flag that would cross the end.
    return uint64_t{offset} + 2 <= bytes_.size() && flag[0] == kFlagByte && flag[1] == kFlagByte;
}

bool SpiFlash::MatchesImage(const std::vector<uint8_t>& image, uint32_t blockMask) const {
    // One bit per 4 KiB block, so the mask covers 32 blocks (128 KiB); an empty mask matches.
    for (uint32_t block = 0; block < 32; ++block) {
        if ((blockMask & (1u << block)) == 0) continue;
        size_t start = size_t{block} * kFlashSectorSize;
        // Blocks past the end of the image are ignored even when their bits are set.
        if (start >= image.size()) break;
        size_t length = std::min<size_t>(kFlashSectorSize, image.size() - start);
        // A flash shorter than a selected block of the image never matches.
        if (start + length > bytes_.size()) return false;
        if (!std::equal(image.begin() + start, image.begin() + start + length, bytes_.begin() + start)) return false;
    }
    return true;
}

bool SpiFlash::SaveToFile(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // The stream state reflects both the open and the write.
    return static_cast<bool>(file);
}

bool SpiFlash::LoadFromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // The whole file is read; SetBytes then cuts it or pads it with 0xFF to the chip size.
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SetBytes(content);
    return true;
}

}  // namespace zel::sim
