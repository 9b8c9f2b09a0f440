#pragma once

// Byte helpers for markup message tests: descriptor chunks and messages
// spelled out as the device sends them.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace MarkupTest {

using Bytes = std::vector<uint8_t>;

inline void appendChunkHeader(Bytes& out, uint32_t id, uint32_t size)
{
    if (id < 255) {
        out.push_back(uint8_t(id));
    } else {
        out.push_back(255);
        out.push_back(uint8_t(id));
        out.push_back(uint8_t(id >> 8));
    }
    if (size < 255) {
        out.push_back(uint8_t(size));
    } else {
        out.push_back(255);
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(size >> (8 * i)));
    }
}

inline Bytes chunk(uint32_t id, const Bytes& payload)
{
    Bytes out;
    appendChunkHeader(out, id, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The payload of a descriptor chunk: the id, then the items each ended by a
// line feed.
inline Bytes descriptorPayload(uint16_t id, const std::string& text)
{
    Bytes out{uint8_t(id), uint8_t(id >> 8)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

inline Bytes descriptorChunk(uint16_t id, const std::string& text)
{
    return chunk(0, descriptorPayload(id, text));
}

inline Bytes message(std::initializer_list<Bytes> chunks)
{
    Bytes out{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    for (const Bytes& c : chunks)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

inline Bytes text(const std::string& s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

} // namespace MarkupTest
