#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A firmware, hardware or boot-loader version: major, minor, build. In a
// record or message it is 4 bytes: u8 major, u8 minor, u16 build
// (little-endian).
struct DizVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;

    static constexpr std::size_t kWireSize = 4;

    DizVersion() = default;
    DizVersion(uint8_t majorPart, uint8_t minorPart, uint16_t buildPart)
        : major(majorPart), minor(minorPart), build(buildPart) {}

    // major << 24 | minor << 16 | build: the order that the device matcher
    // and the firmware check compare.
    uint32_t packed() const {
        return (uint32_t(major) << 24) | (uint32_t(minor) << 16) | uint32_t(build);
    }

    // "%d.%d.%d".
    std::string toString() const;

    // Reads "1.6.10". Parts are split at "."; empty parts are skipped (so
    // "1..2.3" is 1.2.3) and parts after the third are ignored. Each of the
    // first three parts must be an unsigned decimal number, major and minor of
    // at most 255, build of at most 65535. A part that is not such a number,
    // or fewer than three parts, throws boost::bad_lexical_cast (a
    // std::bad_cast) and leaves the version unchanged.
    void fromString(const std::string& text);
    static DizVersion parse(const std::string& text) {
        DizVersion version;
        version.fromString(text);
        return version;
    }

    // Wire form; `in` / `out` hold kWireSize bytes.
    static DizVersion read(const uint8_t* in);
    void write(uint8_t* out) const;

    bool operator<(const DizVersion& other) const { return packed() < other.packed(); }
    bool operator>(const DizVersion& other) const { return other < *this; }
    bool operator<=(const DizVersion& other) const { return !(other < *this); }
    bool operator>=(const DizVersion& other) const { return !(*this < other); }
    bool operator==(const DizVersion& other) const { return packed() == other.packed(); }
    bool operator!=(const DizVersion& other) const { return !(*this == other); }
};
