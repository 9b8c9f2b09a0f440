#pragma once

// The settings records of the older first-generation firmware: 69 bytes up
// to 1.5, 70 bytes in 1.6-1.8 and 132 bytes in 2.0-2.5. One row table holds
// the offset of every field in each of them; the field maps are built from
// it. Bytes no map names are written as zero and ignored when read.

#include "Tarvo/Device/Serialization/Serialization.h"

#include <cstddef>
#include <cstdint>

namespace Vuduzudad {
namespace Corvane {

enum class LegacyVersion { V1_5 = 0, V1_8 = 1, V2_0 = 2 };

// Where each record keeps the bytes its device class handles itself.
struct LegacyRecordLayout {
    std::size_t size;
    std::size_t declinationDirection;
    std::size_t declinationAngle;
    std::size_t altitudeUnit;
    std::size_t verticalSpeedUnit;
    std::size_t contrast;
    std::size_t maxHeartRate;
    std::size_t restHeartRate;
    std::size_t pairing;         // slot 01's type byte
    std::size_t pairingSlotSize; // from one type byte to the next
    std::size_t pairingIdOffset; // from a slot's type byte to its id
    uint32_t pairingIdType;      // FIELD_U16 or FIELD_U32
};

const LegacyRecordLayout& legacyLayout(LegacyVersion version);

template <std::size_t N>
struct LegacySettingsSet {
    static constexpr std::size_t kSize = N;
    uint8_t bytes[N];
};
using Legacy_1_5_SettingsSet = LegacySettingsSet<69>;
using Legacy_1_8_SettingsSet = LegacySettingsSet<70>;
using Legacy_2_0_SettingsSet = LegacySettingsSet<132>;
static_assert(sizeof(Legacy_1_5_SettingsSet) == 69, "1.5 settings record is packed");
static_assert(sizeof(Legacy_1_8_SettingsSet) == 70, "1.8 settings record is packed");
static_assert(sizeof(Legacy_2_0_SettingsSet) == 132, "2.0 settings record is packed");

// The field map of one record, ended by FIELD_END; fields the version lacks
// are not in it.
const Serialization::StructMap* legacySettingsMap(LegacyVersion version);
inline const Serialization::StructMap* Legacy_1_5_corvaneSettings() { return legacySettingsMap(LegacyVersion::V1_5); }
inline const Serialization::StructMap* Legacy_1_8_corvaneSettings() { return legacySettingsMap(LegacyVersion::V1_8); }
inline const Serialization::StructMap* Legacy_2_0_corvaneSettings() { return legacySettingsMap(LegacyVersion::V2_0); }

// The 34-byte waypoint record of firmware 1.0: no route, the time first and
// a name that fills all 16 bytes when it is that long (no terminating zero).
struct LegacyWaypointRecord {
    static constexpr std::size_t kSize = 34;
    static constexpr bool kHasRoute = false;
    static constexpr std::size_t kMinute = 0;
    static constexpr std::size_t kHour = 1;
    static constexpr std::size_t kDay = 2;
    static constexpr std::size_t kMonth = 3;
    static constexpr std::size_t kYear = 4;
    static constexpr std::size_t kName = 6;
    static constexpr std::size_t kTextSize = 16;
    // Name bytes stored: all of them.
    static constexpr std::size_t kNameBytes = 16;
    static constexpr std::size_t kLatitude = 22;
    static constexpr std::size_t kLongitude = 26;
    static constexpr std::size_t kType = 30;
    static constexpr std::size_t kSubtype = 31;
    static constexpr std::size_t kTypeIndex = 32;
    static constexpr std::size_t kFlags = 33;
    static constexpr uint8_t kFlagNew = 0x01;
    static constexpr uint8_t kFlagDelete = 0x02;
    uint8_t bytes[kSize];
};
static_assert(sizeof(LegacyWaypointRecord) == LegacyWaypointRecord::kSize, "1.0 waypoint record is packed");

namespace Legacy {
// Name, latitude, longitude, type, subtype and flags of the 1.0 record; the
// time bytes and the type index are the device class's.
extern const Serialization::StructMap corvaneWaypoint[];
} // namespace Legacy

} // namespace Corvane
} // namespace Vuduzudad
