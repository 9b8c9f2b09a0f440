#pragma once

#include <cstdint>

namespace Util {

// The one-byte checksum of the CSP and RUZ frames: every byte XORed into a
// running value. The seeded form lets a frame be checked in pieces.
inline uint8_t xorChecksum(unsigned char start, const void* data, unsigned length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    unsigned char sum = start;
    for (unsigned i = 0; i < length; ++i)
        sum ^= bytes[i];
    return sum;
}

inline uint8_t xorChecksum(const void* data, unsigned length)
{
    return xorChecksum(0, data, length);
}

} // namespace Util
