/*
 * Builds exercise-log record payloads byte by byte for tests, fuzz seeds and benchmarks. Packer
 * places values at fixed offsets in a zero-filled, growing buffer, and record() prefixes the kind
 * byte. The free builders wrap it: descriptorRecord makes kind 0, and episodicRecord makes kind 3,
 * whose payload is a millisecond offset, an episodic id and the event data. The Episodic builders
 * lay out each id's event data at fixed offsets and hand it to episodicRecord. HeaderLayout tables
 * give field offsets for three header layouts, and headerPayload starts a header of the right
 * extent with only its date set.
 */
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
    // Starting with a size fixes the minimum extent, so trailing fields the caller never sets
    // still appear as zeros.
    explicit Packer(std::size_t size = 0) : m_bytes(size, 0) {}

    Packer& u8(std::size_t at, uint8_t v) { return put(at, &v, 1); }
    // Integers are split by shifting, giving little-endian bytes on any host, e.g. u16(0, 0x1234)
    // writes 34 12.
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
    // f32 and f64 copy the value's in-memory bytes, so their byte order is the host's.
    Packer& f32(std::size_t at, float v) { return put(at, &v, 4); }
    Packer& f64(std::size_t at, double v) { return put(at, &v, 8); }
    Packer& text(std::size_t at, const std::string& s) { return put(at, s.data(), s.size()); }
    // Writes may overlap earlier ones (the later wins) or skip ahead. Example: on an empty Packer,
    // put(4, x, 2) grows the buffer to 6 bytes with bytes 0..3 left as zeros.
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
        // Example: payload {0x34, 0x12} with kind 3 gives the record {3, 0x34, 0x12}.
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
    // The payload is 2 + 6 per entry bytes, e.g. 14 for two entries. A non-negative `count` is
    // written instead of the real size, so the stated count can disagree with the entries that
    // follow.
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
    // In the finished record the kind sits at byte 0, the offset at bytes 1..4, the id at byte 5
    // and the data from byte 6.
    p.u32(0, milliseconds).u8(4, id).put(5, data.data(), data.size());
    return p.record(3);
}

// Builders of the episodic records, one per episodic id: each returns the
// whole kind-3 record for the millisecond offset `ms`. Fields the tests do
// not set stay 0.
namespace Episodic {

// Builders pack it as a 16-bit year followed by one byte each for the later fields, 7 bytes when
// all are written.
struct DateTime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};

inline Record rawGps(uint32_t ms, const std::vector<uint8_t>& message) { return episodicRecord(ms, 2, message); }
inline Record ibi(uint32_t ms, const std::vector<uint16_t>& intervals, bool oddByte = false)
{
    Packer p;
    // Each interval takes 2 bytes, so three intervals make 6 bytes; `oddByte` adds a seventh,
    // giving an odd data length.
    for (std::size_t i = 0; i < intervals.size(); ++i)
        p.u16(2 * i, intervals[i]);
    if (oddByte)
        p.u8(2 * intervals.size(), 0xEE);
    return episodicRecord(ms, 6, p.bytes());
}
inline Record distanceSource(uint32_t ms, uint8_t id) { return episodicRecord(ms, 8, {id}); }
inline Record lap(uint32_t ms, uint8_t type, uint32_t durationTenths, uint32_t metres,
                  DateTime at = {2014, 5, 1, 10, 30, 0})
{
    // Fixed at 26 bytes though the written fields end at byte 16; the rest stay zero.
    Packer p(26);
    p.u8(0, type).u16(1, at.year).u8(3, at.month).u8(4, at.day).u8(5, at.hour).u8(6, at.minute).u8(7, at.second);
    p.u32(8, durationTenths).u32(12, metres);
    return episodicRecord(ms, 9, p.bytes());
}
inline Record gpsUserData(uint32_t fixOffsetMs, int32_t latE7, int32_t lonE7, int16_t altitude = 0,
                          uint16_t headingHundredths = 0, uint8_t ehpe = 0)
{
    Packer p(17);
    p.u32(0, fixOffsetMs).u32(4, uint32_t(latE7)).u32(8, uint32_t(lonE7)).u16(12, uint16_t(altitude));
    p.u16(14, headingHundredths).u8(16, ehpe);
    // The record's own offset is always 0; the time travels in the data as `fixOffsetMs`. Signed
    // coordinates are cast so their two's-complement bits are stored unchanged.
    return episodicRecord(0, 10, p.bytes());
}
inline Record gpsTestData(uint32_t ms, uint16_t speedCm, uint8_t satellites, uint8_t hdop, uint8_t vdop,
                          uint32_t ehpeCm, uint32_t evpeCm)
{
    Packer p(13);
    p.u16(0, speedCm).u8(2, satellites).u8(3, hdop).u8(4, vdop).u32(5, ehpeCm).u32(9, evpeCm);
    return episodicRecord(ms, 11, p.bytes());
}
inline Record timeReference(uint32_t ms, DateTime a, DateTime b)
{
    Packer p(14);
    p.u16(0, a.year).u8(2, a.month).u8(3, a.day).u8(4, a.hour).u8(5, a.minute).u8(6, a.second);
    p.u16(7, b.year).u8(9, b.month).u8(10, b.day).u8(11, b.hour).u8(12, b.minute).u8(13, b.second);
    return episodicRecord(ms, 12, p.bytes());
}
inline Record altitudeSource(uint32_t ms, uint8_t source, int16_t altitudeOffset, int16_t pressureOffsetDaPa)
{
    Packer p(5);
    p.u8(0, source).u16(1, uint16_t(altitudeOffset)).u16(3, uint16_t(pressureOffsetDaPa));
    return episodicRecord(ms, 13, p.bytes());
}
inline Record gpsDebug(uint32_t ms) { return episodicRecord(ms, 14, {1, 2, 3}); }

struct Satellite {
    uint8_t sv;
    uint16_t state;
    uint8_t snr;
};
struct BaseFix {
    uint16_t navValid = 0;
    uint16_t navType = 0x0214;
    DateTime utc{2014, 5, 1, 10, 20, 0};
    uint16_t milliseconds = 30500;
    int32_t latE7 = 601000000;
    int32_t lonE7 = 249000000;
    int32_t altitudeCm = 2500;
    uint16_t speedCms = 310;
    uint16_t headingHundredths = 9000;
    uint32_t ehpeCm = 450;
    uint8_t satellites = 9;
    uint8_t hdopFifths = 6;
    std::vector<Satellite> sats;
};
inline Packer gpsBasePayload(const BaseFix& f)
{
    // 82 bytes hold the fixed fields (bytes 0..33) plus twelve 4-byte satellite slots from byte
    // 34. Satellites past the twelfth are dropped; unused slots stay zero.
    Packer p(82);
    p.u16(0, f.navValid).u16(2, f.navType).u16(4, f.utc.year).u8(6, f.utc.month).u8(7, f.utc.day);
    p.u8(8, f.utc.hour).u8(9, f.utc.minute).u16(10, f.milliseconds).u32(12, uint32_t(f.latE7));
    p.u32(16, uint32_t(f.lonE7)).u32(20, uint32_t(f.altitudeCm)).u16(24, f.speedCms).u16(26, f.headingHundredths);
    p.u32(28, f.ehpeCm).u8(32, f.satellites).u8(33, f.hdopFifths);
    for (std::size_t i = 0; i < f.sats.size() && i < 12; ++i)
        p.u8(34 + 4 * i, f.sats[i].sv).u16(35 + 4 * i, f.sats[i].state).u8(37 + 4 * i, f.sats[i].snr);
    return p;
}
inline Record gpsBase(uint32_t ms, const BaseFix& f) { return episodicRecord(ms, 15, gpsBasePayload(f).bytes()); }
inline Record gpsSmall(uint32_t ms, int16_t dLat, int16_t dLon, uint16_t milliseconds, uint8_t ehpeMetres,
                       uint8_t satellites)
{
    Packer p(8);
    p.u16(0, uint16_t(dLat)).u16(2, uint16_t(dLon)).u16(4, milliseconds).u8(6, ehpeMetres).u8(7, satellites);
    return episodicRecord(ms, 16, p.bytes());
}
inline Record gpsTiny(uint32_t ms, int8_t dLat, int8_t dLon, uint8_t secondsByte)
{
    return episodicRecord(ms, 17, {uint8_t(dLat), uint8_t(dLon), secondsByte});
}
inline Record rule(uint32_t ms, uint16_t slot, uint32_t ruleId, uint8_t format)
{
    Packer p(9);
    p.u16(2, slot).u32(4, ruleId).u8(8, format);
    return episodicRecord(ms, 19, p.bytes());
}
struct Turn {
    uint8_t version = 6;
    uint16_t offsetTenths = 0;
    uint32_t turnCm = 0;
    uint16_t totalLengths = 0;
    uint16_t vector[4] = {0, 0, 0, 0};
    uint8_t style = 0;
    uint32_t sampleCm = 0;
};
inline Record swimTurn(uint32_t ms, const Turn& t)
{
    // A version below 6 keeps the offset as one byte at 1, truncating it (300 becomes 44); from 6
    // on it is 16 bits at 2.
    Packer p(42);
    p.u8(0, t.version);
    if (t.version < 6)
        p.u8(1, uint8_t(t.offsetTenths));
    else
        p.u16(2, t.offsetTenths);
    p.u32(4, t.turnCm).u16(8, t.totalLengths);
    for (int i = 0; i < 4; ++i)
        p.u16(28 + 2 * i, t.vector[i]);
    p.u8(36, t.style).u32(38, t.sampleCm);
    return episodicRecord(ms, 20, p.bytes());
}
inline Record stroke(uint32_t ms, uint8_t offsetTenths) { return episodicRecord(ms, 21, {offsetTenths}); }
inline Record activityChange(uint32_t ms, uint16_t activity, uint32_t customMode)
{
    Packer p(6);
    p.u16(0, activity).u32(2, customMode);
    return episodicRecord(ms, 24, p.bytes());
}
struct App {
    uint16_t slot = 1;
    uint32_t ruleId = 0;
    std::string prefix, postfix, name;
    uint8_t format = 0;
    bool running = true, displayed = true, logged = true;
};
inline Record appData(uint32_t ms, const App& a)
{
    Packer p(68);
    // Texts are cut to their field widths (8, 8, 40) and zero-padded when shorter; a text that
    // fills its field has no terminator. The flags are stored as 0 or 1.
    p.u16(2, a.slot).u32(4, a.ruleId).text(8, a.prefix.substr(0, 8)).text(16, a.postfix.substr(0, 8));
    p.text(24, a.name.substr(0, 40)).u8(64, a.format).u8(65, a.running).u8(66, a.displayed).u8(67, a.logged);
    return episodicRecord(ms, 25, p.bytes());
}
inline Record cadenceSource(uint32_t ms, uint8_t code) { return episodicRecord(ms, 26, {code}); }
// 82 bytes all set to 1.
inline Record gpsBase2(uint32_t ms) { return episodicRecord(ms, 27, Record(82, 1)); }
inline Record fwVersion(uint8_t major, uint8_t minor, uint8_t patch, DateTime built)
{
    Packer p(12);
    p.u8(0, major).u8(1, minor).u8(2, patch).u16(4, built.year).u8(6, built.month).u8(7, built.day);
    p.u8(8, built.hour).u8(9, built.minute);
    // Like gpsUserData, it is always stamped at offset 0.
    return episodicRecord(0, 28, p.bytes());
}
inline Record stroke2(uint32_t ms, uint16_t offsetTenths)
{
    // Split by hand into low then high byte, matching u16.
    return episodicRecord(ms, 29, {uint8_t(offsetTenths), uint8_t(offsetTenths >> 8)});
}
struct Interval {
    float minValue = 0, maxValue = 0;
    uint16_t durationValueType = 0, type = 1, target = 0, duration = 11;
    std::string text;
};
inline Record intervalMark(uint32_t ms, const Interval& i)
{
    Packer p(82);
    p.f32(0, i.minValue).f32(4, i.maxValue).u16(12, i.durationValueType).u16(14, i.type).u16(16, i.target);
    // The text starts at byte 22 and is cut to 60 bytes, so it ends exactly at the 82-byte extent.
    p.u16(18, i.duration).text(22, i.text.substr(0, 60));
    return episodicRecord(ms, 30, p.bytes());
}
inline Record performance(uint32_t ms, uint32_t level, int8_t average)
{
    Packer p(16);
    p.u32(0, level).u8(13, uint8_t(average));
    return episodicRecord(ms, 31, p.bytes());
}
inline Record shot(uint32_t ms, uint32_t lat, uint32_t lon)
{
    Packer p(8);
    p.u32(0, lat).u32(4, lon);
    return episodicRecord(ms, 32, p.bytes());
}
inline Record catchMark(uint32_t ms, int16_t type, int16_t count, uint32_t lat, uint32_t lon)
{
    Packer p(16);
    p.u16(0, uint16_t(type)).u16(2, uint16_t(count)).u32(8, lat).u32(12, lon);
    return episodicRecord(ms, 33, p.bytes());
}

// `record` with its event data cut to `size` bytes.
inline Record truncated(Record record, std::size_t size)
{
    record.resize(6 + size);
    return record;
}

} // namespace Episodic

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
    // Example: kHeader20 gives a 128-byte payload with the year at bytes 0..1 and month through
    // second at bytes 2..6.
    Packer p(layout.extent);
    p.u16(0, year).u8(2, month).u8(3, day).u8(4, hour).u8(5, minute).u8(6, second);
    return p;
}

} // namespace PMemTest
