#pragma once

#include <cstddef>
#include <cstdint>

namespace Vuduzudad {

// CRC-16/CCITT-FALSE (polynomial 0x1021, start 0xFFFF, no reflection, no final
// XOR), the checksum of the USB and fixed frames. `crc` is the running value,
// so a frame checksum can continue from its header checksum.
uint16_t crc16CcittFalse(const uint8_t* data, std::size_t size, uint16_t crc = 0xFFFF);

// The reflected CRC-32 of zlib and Ethernet, the trailer of the CRC-32 layer.
uint32_t crc32(const uint8_t* data, std::size_t size);

} // namespace Vuduzudad

#include <vector>

namespace Vuduzudad {

constexpr std::size_t kCrc32TrailerSize = 4;

// Appends the CRC-32 of the bytes, little-endian.
void appendCrc32Trailer(std::vector<uint8_t>& bytes);

enum class Crc32Check { Ok, TooShort, Mismatch };
// Checks the trailing CRC-32 and, when it matches, removes it. A message must
// hold at least one byte besides the trailer.
Crc32Check stripCrc32Trailer(std::vector<uint8_t>& bytes);

} // namespace Vuduzudad
