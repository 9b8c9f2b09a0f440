#pragma once

// The packed records of the first-generation wrist computer and their field
// maps: the 188-byte settings record, the 51-byte waypoint record and the
// route points of its route store. Bytes a map does not name carry nothing
// this system reads or sets; records it writes have them zero.

#include "Tarvo/Device/Serialization/Serialization.h"

#include <cstddef>
#include <cstdint>

namespace Vuduzudad {
namespace Corvane {

struct SettingsSet {
    static constexpr std::size_t kSize = 188;
    // Not in the map: declination direction (0 none, 1 west, 2 east) and
    // its angle in half degrees.
    static constexpr std::size_t kDeclinationDirection = 4;
    static constexpr std::size_t kDeclinationAngle = 5;
    static constexpr std::size_t kAltitudeUnit = 10;
    static constexpr std::size_t kVerticalSpeedUnit = 14;
    static constexpr std::size_t kContrast = 46;
    static constexpr std::size_t kMaxHeartRate = 52;
    static constexpr std::size_t kRestHeartRate = 53;
    static constexpr std::size_t kSwimmingStyles = 138;
    static constexpr std::size_t kPairing = 64;
    static constexpr std::size_t kPairingSlotSize = 8;
    uint8_t bytes[kSize];
};
static_assert(sizeof(SettingsSet) == SettingsSet::kSize, "settings record is packed");

struct WaypointRecord {
    static constexpr std::size_t kSize = 51;
    static constexpr bool kHasRoute = true;
    static constexpr std::size_t kName = 0;
    static constexpr std::size_t kRouteName = 16;
    static constexpr std::size_t kTextSize = 16;
    // Name bytes stored: one less than the field, which keeps a zero.
    static constexpr std::size_t kNameBytes = 15;
    static constexpr std::size_t kRouteIndex = 32;
    static constexpr std::size_t kMinute = 33;
    static constexpr std::size_t kHour = 34;
    static constexpr std::size_t kDay = 35;
    static constexpr std::size_t kMonth = 36;
    static constexpr std::size_t kYear = 37;
    static constexpr std::size_t kType = 47;
    static constexpr std::size_t kSubtype = 48;
    static constexpr std::size_t kTypeIndex = 49;
    static constexpr std::size_t kFlags = 50;
    static constexpr uint8_t kFlagNew = 0x01;
    static constexpr uint8_t kFlagDelete = 0x02;
    uint8_t bytes[kSize];
};
static_assert(sizeof(WaypointRecord) == WaypointRecord::kSize, "waypoint record is packed");

extern const Serialization::StructMap corvaneSettings[];
extern const Serialization::StructMap corvaneWaypoint[];
// Longitude at 0, latitude at 4 (10^-7 degree; radians in the tree).
extern const Serialization::StructMap corvaneRoutepoint[];
// The same and the altitude at 8 (s16, metres).
extern const Serialization::StructMap altigraphRoutepoint[];

} // namespace Corvane
} // namespace Vuduzudad
