/*
 * Builds the settings field maps for the three legacy record versions from one shared row table
 * plus a per-version layout, and defines the field map of the 1.0 waypoint record. Each Row gives
 * a field's byte offset in the 1.5, 1.8 and 2.0 records, indexed by the int value of
 * LegacyVersion. buildMap keeps the rows a version has, adds the eight pairing slots placed by
 * that version's layout, and ends the map with FIELD_END. legacySettingsMap builds all three maps
 * once and returns pointers into them.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyRecords.h"

#include "Tarvo/Common/Units.h"

#include <array>
#include <string>
#include <vector>

namespace Vuduzudad {
namespace Corvane {

using namespace Serialization;

namespace {

// Marks a field that a version's record does not have; buildMap leaves it out of that version's
// map.
constexpr int kAbsent = -1;

struct Row {
    const char* path;
    // Column order must match LegacyVersion: V1_5 = 0, V1_8 = 1, V2_0 = 2.
    int at[3]; // 1.5, 1.8, 2.0
    uint32_t type;
    uint32_t unit;
};

const Row kRows[] = {
    {"personal.weight", {30, 31, 48}, FIELD_U16, Unit::UNIT_TEN_GRAMS},
    {"personal.birthyear", {32, 33, 50}, FIELD_U16, 0},
    {"personal.gender", {37, 38, 55}, FIELD_U8, 0},
    {"personal.activitylevel", {36, 37, 54}, FIELD_U8, Unit::UNIT_FITNESS_LEVEL},
    {"personal.heartrate.max", {34, 35, 52}, FIELD_U8, Unit::UNIT_BPM},
    {"personal.heartrate.rest", {35, 36, 53}, FIELD_U8, Unit::UNIT_BPM},
    {"personal.height", {38, 39, 56}, FIELD_U8, Unit::UNIT_CENTIMETER},
    {"device.units.mode", {1, 1, 8}, FIELD_U8, 0},
    {"device.units.airpressure", {2, 2, 9}, FIELD_U8, 0},
    {"device.units.altitude", {3, 3, 10}, FIELD_U8, 0},
    {"device.units.distance", {4, 4, 11}, FIELD_U8, 0},
    {"device.units.height", {5, 5, 12}, FIELD_U8, 0},
    {"device.units.temperature", {6, 6, 13}, FIELD_U8, 0},
    {"device.units.verticalspeed", {7, 7, 14}, FIELD_U8, 0},
    {"device.units.weight", {8, 8, 15}, FIELD_U8, 0},
    {"device.formats.compass", {9, 9, 16}, FIELD_U8, 0},
    {"device.formats.heartrate", {10, 10, 17}, FIELD_U8, 0},
    {"device.formats.speed", {11, 11, 18}, FIELD_U8, 0},
    {"device.formats.positionformat", {12, 12, 19}, FIELD_U8, 0},
    {"device.formats.language", {13, 13, 20}, FIELD_U8, 0},
    {"device.formats.orientation", {kAbsent, 14, 21}, FIELD_U8, 0},
    {"device.time.alarm.hour", {16, 17, 26}, FIELD_U8, 0},
    {"device.time.alarm.minute", {17, 18, 27}, FIELD_U8, 0},
    {"device.time.alarm.active", {18, 19, 28}, FIELD_U8, 0},
    {"device.time.timezone", {22, 23, 33}, FIELD_S8, 0},
    {"device.time.daylightsaving", {23, 24, 34}, FIELD_U8, 0},
    {"device.time.dualtime.hour", {19, 20, 30}, FIELD_U8, 0},
    {"device.time.dualtime.minute", {20, 21, 31}, FIELD_U8, 0},
    {"device.time.dualtime.negative", {21, 22, 32}, FIELD_U8, 0},
    {"device.time.nogpssync", {14, 15, 24}, FIELD_U8, 0},
    {"device.time.format", {15, 16, 25}, FIELD_U8, 0},
    {"device.date.format", {24, 25, 36}, FIELD_U8, 0},
    {"device.display.backlight.mode", {26, 27, 44}, FIELD_U8, 0},
    {"device.display.backlight.brightness", {27, 28, 45}, FIELD_U8, 0},
    {"device.display.contrast", {28, 29, 46}, FIELD_U8, 0},
    {"device.display.invert", {29, 30, 47}, FIELD_U8, 0},
    {"device.audio.tones.tonesmode", {25, 26, 40}, FIELD_U8, 0},
    {"device.altibaro.profile", {39, 40, 60}, FIELD_U8, 0},
    {"device.altibaro.stormalarm", {40, 41, 61}, FIELD_U8, 0},
    {"exercise.bikepodcalibcoeff", {67, 68, 128}, FIELD_U16, Unit::UNIT_COEFFICIENT_TEN_THOUSANDTHS},
    {"exercise.footpodcalibcoeff", {kAbsent, kAbsent, 130}, FIELD_U16, Unit::UNIT_COEFFICIENT_TEN_THOUSANDTHS},
};

constexpr std::size_t kPairingSlots = 8;

// Rows follow the same column order as Row::at, with fields in LegacyRecordLayout order. In 2.0,
// slot n's type byte is at 64 + 8n and its 32-bit id at 68 + 8n. In 1.5 the type is at 43 + 3n,
// with a 16-bit id right after it.
const LegacyRecordLayout kLayouts[3] = {
    // size, declination, altitude/vertical speed, contrast, max/rest hr, pairing
    {69, 41, 42, 3, 7, 28, 34, 35, 43, 3, 1, FIELD_U16},
    {70, 42, 43, 3, 7, 29, 35, 36, 44, 3, 1, FIELD_U16},
    {132, 4, 5, 10, 14, 46, 52, 53, 64, 8, 4, FIELD_U32},
};

// Kept in a function-local static so the c_str pointers the maps store stay valid for the whole
// program. Names run from pairing.device01 to pairing.device08; the zero is literal, so a slot
// number of ten or more would give three digits.
const std::array<std::string, 2 * kPairingSlots>& pairingPaths()
{
    static const std::array<std::string, 2 * kPairingSlots> paths = [] {
        std::array<std::string, 2 * kPairingSlots> made;
        for (std::size_t slot = 0; slot < kPairingSlots; ++slot) {
            const std::string prefix = "pairing.device0" + std::to_string(slot + 1);
            made[2 * slot] = prefix + ".type";
            made[2 * slot + 1] = prefix + ".id";
        }
        return made;
    }();
    return paths;
}

std::vector<StructMap> buildMap(LegacyVersion version)
{
    const int column = int(version);
    const LegacyRecordLayout& layout = kLayouts[column];
    std::vector<StructMap> map;
    for (const Row& row : kRows) {
        if (row.at[column] != kAbsent)
            map.push_back({row.path, uint32_t(row.at[column]), row.type, 0, row.unit});
    }
    const auto& paths = pairingPaths();
    for (std::size_t slot = 0; slot < kPairingSlots; ++slot) {
        // Slot offsets come from the layout, not the row table. For example, 1.8 slot 2 has its
        // type at 44 + 2*3 = 50 and its id at 51.
        const uint32_t type = uint32_t(layout.pairing + slot * layout.pairingSlotSize);
        map.push_back({paths[2 * slot].c_str(), type, FIELD_U8, 0, 0});
        map.push_back({paths[2 * slot + 1].c_str(), uint32_t(type + layout.pairingIdOffset), layout.pairingIdType, 0, 0});
    }
    // The FIELD_END entry marks where the map stops.
    map.push_back({nullptr, 0, FIELD_END, 0, 0});
    return map;
}

} // namespace

const LegacyRecordLayout& legacyLayout(LegacyVersion version)
{
    return kLayouts[int(version)];
}

const StructMap* legacySettingsMap(LegacyVersion version)
{
    // Built once on first call and kept for the whole program, so the returned pointer stays
    // valid.
    static const std::vector<StructMap> maps[3] = {buildMap(LegacyVersion::V1_5), buildMap(LegacyVersion::V1_8),
                                                   buildMap(LegacyVersion::V2_0)};
    return maps[int(version)].data();
}

namespace Legacy {

// The time bytes and kTypeIndex have no entry here.
const StructMap corvaneWaypoint[] = {
    {"name", LegacyWaypointRecord::kName, FIELD_TEXT, LegacyWaypointRecord::kTextSize, 0},
    {"latitude", LegacyWaypointRecord::kLatitude, FIELD_S32, 0, Unit::UNIT_DEGREE_E7},
    {"longitude", LegacyWaypointRecord::kLongitude, FIELD_S32, 0, Unit::UNIT_DEGREE_E7},
    {"type", LegacyWaypointRecord::kType, FIELD_U8, 0, 0},
    {"subtype", LegacyWaypointRecord::kSubtype, FIELD_U8, 0, 0},
    {"flags", LegacyWaypointRecord::kFlags, FIELD_U8, 0, 0},
    {nullptr, 0, FIELD_END, 0, 0},
};

} // namespace Legacy

} // namespace Corvane
} // namespace Vuduzudad
