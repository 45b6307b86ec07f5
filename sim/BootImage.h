// The boot image (RAM patch) format that the simulated device accepts, and a
// builder for tests and the "try it" mode. Layout (sim/README.md):
//
//   0..3    magic "ZBI1"
//   4       chip family (high byte of the chipset type)
//   5..7    0
//   8..11   payload length, little-endian
//   12..15  CRC-32 (IEEE) of the payload, little-endian
//   16..    payload
//
// The header is the 16 bytes that the host reads back before it lets the
// patch run, so a wrong family or length already shows in the RAM window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::sim {

inline constexpr size_t kBootHeaderSize = 16;

enum class BootImageCheck { Valid, TooShort, BadMagic, WrongChip, Truncated, BadChecksum };

// `available` is how many bytes the device holds; bytes past header plus
// payload are ignored.
BootImageCheck CheckBootImage(const uint8_t* data, size_t available, uint8_t chipFamily);
const char* ToString(BootImageCheck check);

std::vector<uint8_t> MakeBootImage(uint8_t chipFamily, const std::vector<uint8_t>& payload);
// A boot image with a made-up payload of `payloadSize` bytes.
std::vector<uint8_t> MakeBootImage(uint8_t chipFamily, size_t payloadSize = 200);

uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace zel::sim
