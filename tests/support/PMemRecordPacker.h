#pragma once

// Packs exercise-log records (payloads as a PMEM slice holds them, kind byte
// first) for the exercise-log tests, fuzz seeds and benchmarks. Header-only.
// Multi-byte values are little-endian.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace PMemTest {

using Record = std::vector<uint8_t>;

// A payload under construction: values placed at byte offsets, growing as
// needed (zero-filled).
class Packer {
public:
    explicit Packer(std::size_t size = 0) : m_bytes(size, 0) {}

    Packer& u8(std::size_t at, uint8_t v) { return put(at, &v, 1); }
    Packer& u16(std::size_t at, uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return put(at, b, 2);
    }
    Packer& u32(std::size_t at, uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return put(at, b, 4);
    }
    Packer& f32(std::size_t at, float v) { return put(at, &v, 4); }
    Packer& f64(std::size_t at, double v) { return put(at, &v, 8); }
    Packer& text(std::size_t at, const std::string& s) { return put(at, s.data(), s.size()); }
    Packer& put(std::size_t at, const void* data, std::size_t length)
    {
        if (m_bytes.size() < at + length)
            m_bytes.resize(at + length, 0);
        if (length > 0) // an empty text's data() may be null
            std::memcpy(m_bytes.data() + at, data, length);
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    // The payload as a record of `kind`.
    Record record(uint8_t kind) const
    {
        Record r{kind};
        r.insert(r.end(), m_bytes.begin(), m_bytes.end());
        return r;
    }

private:
    std::vector<uint8_t> m_bytes;
};

struct Descriptor {
    uint16_t id;
    uint16_t offset;
    uint16_t size;
};

// Kind 0: the count, then {id, offset, size} per entry. `count` overrides
// the entry count written.
inline Record descriptorRecord(const std::vector<Descriptor>& entries, int count = -1)
{
    Packer p;
    p.u16(0, static_cast<uint16_t>(count < 0 ? entries.size() : count));
    std::size_t at = 2;
    for (const Descriptor& d : entries) {
        p.u16(at, d.id).u16(at + 2, d.offset).u16(at + 4, d.size);
        at += 6;
    }
    return p.record(0);
}

// Kind 3: millisecond offset, episodic id, event data.
inline Record episodicRecord(uint32_t milliseconds, uint8_t id, const std::vector<uint8_t>& data = {})
{
    Packer p;
    p.u32(0, milliseconds).u8(4, id).put(5, data.data(), data.size());
    return p.record(3);
}

// Header layouts: record extent and the offsets the tests set.
struct HeaderLayout {
    std::size_t extent;
    std::size_t duration, speedAvg, speedMax, cadenceAvg, cadenceMax, altitudeMax, altitudeMin, hrAvg, hrMax, hrMin,
        trainingEffect, activity, temperatureMax, temperatureMin, logItemCount, energy, poolValue, poolUnit;
    bool byteTemperature; // the 1.8 layout keeps whole degrees in one byte
};

constexpr HeaderLayout kHeaderCurrent{180, 12, 30, 32, 123, 122, 34, 36, 38, 39, 106, 40, 42, 108, 110, 116, 120, 160, 162, false};
constexpr HeaderLayout kHeader20{128, 12, 30, 32, 75, 74, 34, 36, 38, 39, 58, 40, 42, 60, 62, 68, 72, 112, 114, false};
constexpr HeaderLayout kHeader18{70, 9, 27, 29, 69, 68, 31, 33, 35, 36, 55, 37, 39, 56, 57, 62, 66, 0, 0, true};

// A header payload with its start date and time set; everything else 0.
inline Packer headerPayload(const HeaderLayout& layout, uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                            uint8_t minute, uint8_t second)
{
    Packer p(layout.extent);
    p.u16(0, year).u8(2, month).u8(3, day).u8(4, hour).u8(5, minute).u8(6, second);
    return p;
}

} // namespace PMemTest
