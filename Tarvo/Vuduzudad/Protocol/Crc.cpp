/*
 * Computes the CRC-16 and CRC-32 checksums with Boost.CRC. It also frames messages with a CRC-32
 * trailer: appendCrc32Trailer adds four little-endian bytes, and stripCrc32Trailer checks them and
 * removes them.
 */
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <boost/crc.hpp>

namespace Vuduzudad {

uint16_t crc16CcittFalse(const uint8_t* data, std::size_t size, uint16_t crc)
{
    // Seeded with the running value: boost's register holds exactly that
    // state, as neither reflection nor a final XOR is involved.
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> engine(crc);
    engine.process_bytes(data, size);
    return engine.checksum();
}

uint32_t crc32(const uint8_t* data, std::size_t size)
{
    boost::crc_32_type engine;
    engine.process_bytes(data, size);
    return engine.checksum();
}

} // namespace Vuduzudad

namespace Vuduzudad {

void appendCrc32Trailer(std::vector<uint8_t>& bytes)
{
    const uint32_t crc = crc32(bytes.data(), bytes.size());
    // Least significant byte first, so 0x12345678 is appended as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
}

Crc32Check stripCrc32Trailer(std::vector<uint8_t>& bytes)
{
    // At least five bytes are needed; a bare four-byte trailer is reported TooShort without being
    // checked.
    if (bytes.size() <= kCrc32TrailerSize)
        return Crc32Check::TooShort;
    const std::size_t body = bytes.size() - kCrc32TrailerSize;
    uint32_t received = 0;
    for (std::size_t i = 0; i < kCrc32TrailerSize; ++i)
        received |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
    if (crc32(bytes.data(), body) != received)
        return Crc32Check::Mismatch;
    // On TooShort or Mismatch the vector is left as it was.
    bytes.resize(body);
    return Crc32Check::Ok;
}

} // namespace Vuduzudad
