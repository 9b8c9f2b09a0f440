#pragma once
// The pieces the CSP dive computers' log header decoders share: the header
// tree's rows, built from one list of field offsets (every model writes the
// same rows in the same order, some rows being optional), the little-endian
// readers, the start time stamp and the air gas.

#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <cstdint>
#include <vector>

namespace DiveHeaderFields {

using Tree = EndDevice::Tree;

// Unit numbers of the raw header values.
constexpr uint32_t kCentimetres = 2;
constexpr uint32_t kMinutes = 21;
constexpr uint32_t kSeconds = 22;
constexpr uint32_t kMillivolts = 41;

inline uint16_t u16(const uint8_t* h, int at) { return uint16_t(h[at] | (h[at + 1] << 8)); }
inline uint32_t u32(const uint8_t* h)
{
    return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
}

// Offsets of a header's map rows; -1 leaves a row out. The start date is
// year (u16), month, day from `year`; the start time hour, minute, second
// from `hour`.
struct Rows {
    int year = -1, hour = -1;
    int battery = -1; // u16 millivolts
    int duration = -1;
    uint32_t durationUnit = kSeconds;
    int maxDepth = 8, avgDepth = -1; // u16 centimetres
    int mode = -1, conservatism = -1, altitude = -1;
    int transitionDepth = -1;
    int surfaceTime = -1; // u16 minutes
    int days = -1;
    int previousDepth = -1; // u16
    uint32_t previousDepthUnit = 0;
    int number = -1;
    bool wideNumber = false; // the number in series is u16
    int surfacePressure = -1; // u16
    int bottomTime = -1, ascentTime = -1; // u16 minutes
    int interval = -1;
};

// The map rows in the order every header writes them, ended by FIELD_END.
std::vector<Vuduzudad::Serialization::StructMap> headerMap(const Rows& rows);

// "DateTime" from the start fields, the decoded "time" subtree removed.
// With `validate`, an impossible date becomes 1980-01-01 and an impossible
// time 01:00:00. True when the start is one of these stand-ins (or the
// fields give no time at all), not the device's own.
bool putStart(Tree& header, const uint8_t* h, int yearAt, int hourAt, bool validate);

// The "Air" gas, with the used pressure (bar × 10000) unless it is 0xFFFF
// or `withUsed` is false.
Tree airGas(uint16_t used, bool withUsed = true);

} // namespace DiveHeaderFields
