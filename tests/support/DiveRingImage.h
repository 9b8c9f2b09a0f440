#pragma once
// Builds the log area of a CSP dive computer's memory image: the 10-byte
// index record with its checksum for a given area start, linked slices at
// chosen offsets (across the ring end where they fall there), and the
// tagged blocks of a dive log. Header-only: the tests, the simulator's
// images, the fuzz target and the benchmark all use it.
//
// The encoders write the bytes as the device does, independently of the
// engine's reading code, so a fault in one is not mirrored by the other.
//
//   index: u16 Last, u16 Logs, u16 Head, u16 Tail, u16 checksum
//          checksum = low 16 bits of sum(byte i + area start + i), i = 0..7
//   slice: u16 prev, u16 next, payload up to next
//   block: u8 id, payload

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace TestSupport {

class DiveRingImage {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint32_t kImageSize = 65536;
    static constexpr uint32_t kIndexSize = 10;
    static constexpr uint32_t kLinkSize = 4;

    DiveRingImage(uint16_t areaStart, uint16_t areaSize, uint8_t fill = 0)
        : m_start(areaStart), m_size(areaSize), m_image(kImageSize, fill)
    {
        if (uint32_t(areaStart) + areaSize > kImageSize || areaSize < kIndexSize + kLinkSize)
            throw std::invalid_argument("log area outside the image");
    }

    Bytes& image() { return m_image; }
    const Bytes& image() const { return m_image; }
    uint32_t ringStart() const { return uint32_t(m_start) + kIndexSize; }
    uint32_t ringEnd() const { return uint32_t(m_start) + m_size; }
    uint32_t ringLength() const { return ringEnd() - ringStart(); }

    // `offset` moved `count` bytes on round the ring.
    uint16_t advance(uint32_t offset, uint32_t count) const
    {
        return uint16_t(ringStart() + (offset - ringStart() + count) % ringLength());
    }

    static uint16_t indexChecksum(const uint8_t* record, uint16_t areaStart)
    {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 8; ++i)
            sum += record[i] + areaStart + i;
        return uint16_t(sum);
    }

    // The index record; the checksum is computed unless one is given.
    void writeIndex(uint16_t last, uint16_t logs, uint16_t head, uint16_t tail)
    {
        putWord(m_start + 0, last);
        putWord(m_start + 2, logs);
        putWord(m_start + 4, head);
        putWord(m_start + 6, tail);
        fixChecksum();
    }
    void fixChecksum() { putWord(m_start + 8, indexChecksum(&m_image[m_start], m_start)); }
    void setChecksum(uint16_t checksum) { putWord(m_start + 8, checksum); }
    uint16_t checksum() const { return uint16_t(m_image[m_start + 8] | (m_image[m_start + 9] << 8)); }

    // Bytes written from a ring position on, continuing at the ring start.
    void writeRing(uint32_t at, const Bytes& bytes)
    {
        for (uint8_t b : bytes) {
            m_image[at] = b;
            at = advance(at, 1);
        }
    }

    // One slice: its link and its payload. The next link is not checked, so
    // damaged links can be written too.
    void putSlice(uint16_t offset, uint16_t prev, uint16_t next, const Bytes& payload)
    {
        writeRing(offset, {uint8_t(prev), uint8_t(prev >> 8), uint8_t(next), uint8_t(next >> 8)});
        writeRing(advance(offset, kLinkSize), payload);
    }

    // Dives laid one after the other from `tail`, each slice linked to its
    // neighbours, and the index naming them all (Head is where the next dive
    // would go). Returns the slice offsets.
    std::vector<uint16_t> layDives(uint16_t tail, const std::vector<Bytes>& payloads)
    {
        std::vector<uint16_t> offsets;
        uint16_t at = tail;
        uint16_t prev = 0;
        for (const Bytes& payload : payloads) {
            offsets.push_back(at);
            const uint16_t next = advance(at, kLinkSize + uint32_t(payload.size()));
            putSlice(at, prev, next, payload);
            prev = at;
            at = next;
        }
        writeIndex(offsets.empty() ? 0 : offsets.back(), uint16_t(payloads.size()), at, tail);
        return offsets;
    }

private:
    void putWord(uint32_t at, uint16_t value)
    {
        m_image[at] = uint8_t(value);
        m_image[at + 1] = uint8_t(value >> 8);
    }

    uint16_t m_start;
    uint16_t m_size;
    Bytes m_image;
};

// Block encoders: each returns the identifier byte and the payload.
namespace DiveBlocks {

using Bytes = std::vector<uint8_t>;

enum : uint8_t { kHeader = 0, kSamples = 1, kState = 2, kAlarm = 3, kBookmark = 4, kO2 = 5, kGas = 6, kVar = 7 };

// Descriptor flags: size code (0 one byte, 1 two), divisor code, signed.
inline uint8_t flags(uint8_t sizeCode, uint8_t divisorCode, bool isSigned)
{
    return uint8_t((sizeCode & 3) | ((divisorCode & 0x1F) << 2) | (isSigned ? 0x80 : 0));
}

struct Descriptor {
    char letter;
    uint8_t rate;
    uint8_t flags;
};

inline Bytes descriptors(const std::vector<Descriptor>& list)
{
    Bytes out;
    for (const Descriptor& d : list) {
        out.push_back(uint8_t(d.letter));
        out.push_back(d.rate);
        out.push_back(d.flags);
    }
    return out;
}

// A sample block: first index, count, then the value bytes as given.
inline Bytes samples(uint16_t first, uint16_t count, const Bytes& values)
{
    Bytes out = {kSamples, uint8_t(first), uint8_t(first >> 8), uint8_t(count), uint8_t(count >> 8)};
    out.insert(out.end(), values.begin(), values.end());
    return out;
}
inline Bytes state(uint8_t bits, uint8_t offset) { return {kState, bits, offset}; }
inline Bytes alarm(uint8_t code, uint8_t offset) { return {kAlarm, code, offset}; }
inline Bytes bookmark(uint8_t offset) { return {kBookmark, 0, offset, 0, 0}; }
inline Bytes o2Change(uint8_t offset) { return {kO2, 0, offset}; }
inline Bytes gasChange(uint8_t gasIndex, uint8_t offset) { return {kGas, gasIndex, 0, 0, offset}; }
inline Bytes variable(uint8_t seconds, const Bytes& data)
{
    Bytes out = {kVar, uint8_t(data.size()), seconds};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// `payload` followed by variable blocks (skipped by the reader) up to
// exactly `size` bytes.
inline Bytes padded(Bytes payload, std::size_t size)
{
    // A variable block takes 3 + L bytes, L up to 255.
    if (size < payload.size() || size - payload.size() == 1 || size - payload.size() == 2)
        throw std::invalid_argument("cannot pad to that size");
    std::size_t left = size - payload.size();
    while (left > 0) {
        std::size_t take = left < 258 ? left : 258;
        if (left - take == 1 || left - take == 2)
            take -= 3;
        const Bytes block = variable(0, Bytes(take - 3, 0));
        payload.insert(payload.end(), block.begin(), block.end());
        left -= take;
    }
    return payload;
}

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace DiveBlocks

} // namespace TestSupport
