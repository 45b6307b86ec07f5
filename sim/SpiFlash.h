// The SPI NOR flash chip of the simulated device: its content, its answers to
// raw SPI commands, and the two ways the device writes it.
//   Download: each 4 KiB sector is erased (0xFF) before the first byte of a
//   transfer lands in it; then the bytes are stored as sent.
//   Program: bytes are ANDed into the flash (bits are only cleared).
//   Write-protected bytes (FlashConfig) keep their content through both and
//   through erases; the caller is not told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/ZelSimDeviceConfig.h"

namespace zel::sim {

inline constexpr uint32_t kFlashSectorSize = 4096;

class SpiFlash {
public:
    explicit SpiFlash(const FlashConfig& config);

    const FlashConfig& Config() const { return config_; }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    // Replaces the content from offset 0; the rest becomes 0xFF. Setting up
    // the content passes over write protection.
    void SetBytes(const std::vector<uint8_t>& content);
    void Erase();

    // Bytes from `address`; 0xFF past the end of the chip.
    std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
    uint32_t ReadLe32(uint32_t offset) const;
    bool EraseSector(uint32_t address);
    // False when a byte lies past the end of the chip (nothing written then).
    bool Store(uint32_t address, const uint8_t* data, uint32_t length);
    bool And(uint32_t address, const uint8_t* data, uint32_t length);

    // One SPI transaction: `out` is clocked in, then `replyLength` bytes are
    // clocked out and returned. Knows the chip's read-ID opcode, 0x03 (read)
    // and 0x05 (status, always ready); anything else answers 0xFF.
    std::vector<uint8_t> Transact(const std::vector<uint8_t>& out, size_t replyLength) const;

    // Whether 0xAA 0xAA lies at `offset`.
    bool HasValidFlag(uint32_t offset) const;
    // Whether each 4 KiB block k of `image` whose bit k is set in `blockMask`
    // equals the flash at the same offset (a shorter last block compares its
    // length only).
    bool MatchesImage(const std::vector<uint8_t>& image, uint32_t blockMask) const;

    bool SaveToFile(const std::string& path) const;
    // Loads a file saved before; the content is cut or padded to the chip size.
    bool LoadFromFile(const std::string& path);

private:
    bool IsWriteProtected(uint64_t at) const;

    FlashConfig config_;
    std::vector<uint8_t> bytes_;
};

}  // namespace zel::sim
