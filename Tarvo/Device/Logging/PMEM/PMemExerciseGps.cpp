// GPS events of an exercise log: the receiver's full fix, the compact fixes
// relative to it, the older user-data and test-data forms, raw receiver
// messages and the time reference of fix offsets; and the location that
// shot and catch marks carry.
#include "Tarvo/Device/Logging/PMEM/PMemEventSupport.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/Units.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Logging {

using namespace PMemEvent;
using Vuduzudad::Serialization::StructMap;

namespace PMemEvent {

// Turns the GPS records of an exercise log into property-tree samples and location nodes. A base
// record carries a full fix with a satellite table. Small records place a fix relative to the last
// base, and tiny records relative to the last fix, through the m_gpsBase and m_gpsCurrent state
// that these three kinds update in turn. The first fix with a valid UTC time sets the location
// base, a UTC time paired with an event offset, and after that the older user-data records are
// dropped. Raw messages, test data and the time reference are decoded on their own, and
// parseEpisodicLocation reads a coordinate pair for marks as laid out by a definition tree.
const StructMap LoggedGpsSatelliteDataMap[] = {
    {"SV", 0, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"State", 1, Vuduzudad::Serialization::FIELD_U16, 2, 0},
    {"SNR", 3, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"", 0, Vuduzudad::Serialization::FIELD_END, 0, 0},
};

// Thirteen bytes in all, the size kTestDataSize checks, because the last row ends at 9 + 4. The
// DOP bytes are read raw here and divided afterwards.
const StructMap LoggedGpsTestDataMap[] = {
    {"GPSSpeedOverGround", 0, Vuduzudad::Serialization::FIELD_U16, 2, Unit::UNIT_CM_PER_SECOND},
    {"NumberOfSatellites", 2, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"GpsHDOP", 3, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"GpsVDOP", 4, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"EHPE", 5, Vuduzudad::Serialization::FIELD_U32, 4, Unit::UNIT_CENTIMETER},
    {"EVPE", 9, Vuduzudad::Serialization::FIELD_U32, 4, Unit::UNIT_CENTIMETER},
    {"", 0, Vuduzudad::Serialization::FIELD_END, 0, 0},
};

// Reads each row's value at its offset in record into a double, converts it from the row's unit to
// the internal type for that unit, and adds it to node under the row's path. It stops at the first
// row with a null or empty path or FIELD_END. Rows of any other type, such as text, are skipped.
// The caller must supply at least offset plus size bytes for every row.
void appendFields(Tree& node, const StructMap* table, const uint8_t* record)
{
    using namespace Vuduzudad::Serialization;
    for (const StructMap* row = table; row->path != nullptr && row->path[0] != '\0' && row->type != FIELD_END; ++row) {
        const uint8_t* p = record + row->offset;
        double value;
        switch (row->type) {
        case FIELD_U8: value = p[0]; break;
        case FIELD_S8: value = static_cast<int8_t>(p[0]); break;
        case FIELD_U16: value = u16(p); break;
        case FIELD_S16: value = s16(p); break;
        case FIELD_U32: value = u32(p); break;
        case FIELD_S32: value = s32(p); break;
        // Copied byte by byte because the record offset need not be aligned for a float.
        case FIELD_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            value = f;
            break;
        }
        default: continue;
        }
        // Rows without a unit keep the raw number.
        if (row->unit != Unit::UNIT_NONE) {
            const auto unit = static_cast<Unit::UnitType>(row->unit);
            value = Unit::Convert(Unit::InternalTypeForUnit(unit), unit, value);
        }
        addNumber(node, row->path, value);
    }
}

} // namespace PMemEvent

namespace {

// Record sizes.
constexpr uint32_t kTimeReferenceSize = 14;
// User-data record: offset 0-3, latitude 4-7, longitude 8-11, altitude 12-13, heading 14-15 and
// EHPE at 16, so 17 bytes.
constexpr uint32_t kUserDataSize = 17;
constexpr uint32_t kTestDataSize = 13;
// The speed word read at byte 40 needs bytes up to 41, hence 42.
constexpr uint32_t kRawNavigationSize = 42;
// Only raw messages with this type byte get their navigation fields decoded.
constexpr uint8_t kRawNavigationType = 41;
// 34 fixed bytes plus 12 satellite entries of 4 bytes: 34 + 48 = 82.
constexpr uint32_t kBaseRecordSize = 82;
// Small record: two signed 16-bit deltas, 16-bit milliseconds, an EHPE byte and a satellite count.
constexpr uint32_t kSmallRecordSize = 8;
// Tiny record: two signed 8-bit deltas and a seconds byte.
constexpr uint32_t kTinyRecordSize = 3;
constexpr std::size_t kSatelliteEntries = 12;
constexpr std::size_t kSatelliteOffset = 34;
// Horizontal position error of a tiny fix, centimetres.
constexpr uint32_t kTinyEhpeLimit = 700;

// Converts a coordinate held in units of 1e-7 degree to radians.
double radiansOfE7(int32_t value)
{
    return Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE_E7, value);
}

// Big-endian, high byte first, so the bytes 0x01 0x2C give 300.
uint16_t u16be(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Builds readable text for a navigation type word. Bits 0-2 pick the solution, bit 3 and bits 4-5
// add trickle and altitude-hold notes, and bits 6, 7, 9, 10, 12 and 13 add one flag each; bits 8,
// 11, 14 and 15 add nothing here. For 0x0014, bits 0-2 give 4 and bits 4-5 give 1, so the text is
// "4 or more SV KF solution, KF alti hold".
std::string navTypeExplanation(uint16_t navType)
{
    static const char* const solutions[] = {"no fix",
                                            "1-SV KF solution",
                                            "2-SV KF solution",
                                            "3-SV KF solution",
                                            "4 or more SV KF solution",
                                            "2-D least-squares solution",
                                            "3-D least-squares solution",
                                            "DR solution (see bits 8, 14-15)"};
    // Masking with 7 keeps the index inside the eight entries.
    std::string text = solutions[navType & 7];
    if (navType & (1u << 3))
        text += ", trickle";
    switch ((navType >> 4) & 3) {
    case 1: text += ", KF alti hold"; break;
    case 2: text += ", user alti hold"; break;
    case 3: text += ", always alti hold"; break;
    default: break;
    }
    if (navType & (1u << 6))
        text += ", DOP exceeded";
    if (navType & (1u << 7))
        text += ", DGPS corr";
    if (navType & (1u << 9))
        text += ", overdetermined";
    if (navType & (1u << 10))
        text += ", velo DR timeout";
    if (navType & (1u << 12))
        text += ", invalid velocity";
    if (navType & (1u << 13))
        text += ", alti hold disabled";
    return text;
}

// Coordinates move in wrapping 32-bit steps, as the device's own counters do.
int32_t moved(int32_t value, int32_t change)
{
    // The change counts in steps of 10, that is 1e-6 degree, so a delta of -3 moves 600000000 to
    // 599999970. Unsigned arithmetic makes any overflow wrap instead of being undefined.
    return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(change) * 10u);
}

} // namespace

// Stores the first 14 bytes as the reference that fix offsets are counted from and marks it
// received. Bytes past 14 are ignored, and a shorter record leaves the previous reference and flag
// as they were. The logged year is the 16-bit value at byte 0, followed by month through second at
// one byte each.
void PMemExerciseParser::processEpisodicTimeReference(const uint8_t* data, uint32_t length)
{
    if (length < kTimeReferenceSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: GPS time reference of %u bytes is shorter than %u, skipped",
                   m_tag.c_str(), "processEpisodic", length, kTimeReferenceSize);
        return;
    }
    std::memcpy(m_gpsTimeReference.data(), data, kTimeReferenceSize);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: received GPS time reference for fix offsets: %04d-%02d-%02d "
               "%02d:%02d:%02d",
               m_tag.c_str(), "processEpisodic", u16(data), data[2], data[3], data[4], data[5], data[6]);
    m_gpsTimeReferenceReceived = true;
}

// Decodes nothing; the record is only reported in the log.
void PMemExerciseParser::processEpisodicGPSDebugData()
{
    TLOG_ERROR("[%s] PMemExerciseParser::%s: Old debugging output formatting removed", m_tag.c_str(),
               "processEpisodicGPSDebugData");
}

// Every non-empty raw message becomes a sample that holds its type byte and the whole message as
// hex, timed by eventTime.
void PMemExerciseParser::processEpisodicRawGpsData(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    if (length < 1) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: empty raw GPS message, skipped", tag, "processEpisodicRawGpsData");
        return;
    }
    Tree sample;
    addInteger(sample, "GPSRawMessageType", data[0]);
    add(sample, "GPSRawMessage", Util::BufferToHexString(data, length));
    // Validity and type are the big-endian words right after the type byte, and speed is the word
    // at byte 40.
    if (data[0] == kRawNavigationType) {
        if (length >= kRawNavigationSize) {
            addInteger(sample, "GPSRawNavValid", u16be(data + 1));
            addInteger(sample, "GPSRawNavType", u16be(data + 3));
            addInteger(sample, "GPSRawSpeedOverGround", u16be(data + 40));
        } else {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: raw GPS message of type %d has %u bytes, fewer than %u: "
                       "navigation fields left out",
                       tag, "processEpisodicRawGpsData", kRawNavigationType, length, kRawNavigationSize);
        }
    }
    addNumber(sample, "Time", eventTime(time));
    appendSample(sample);
}

// Handles the older user-data form of a fix. Its sample carries the record's own GPSTimeOffset and
// no Time field. A value that fails its range check is logged and left out, and the rest of the
// sample is kept.
void PMemExerciseParser::processEpisodicGPS(const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    // Older firmware wrote shorter records: the missing fields read as 0.
    uint8_t record[kUserDataSize] = {};
    std::memcpy(record, data, std::min(length, kUserDataSize));
    // The flag is set by processEpisodicGpsData on the first fix whose UTC time is valid.
    if (m_locationBaseSet)
        return; // the fixes of the base, small and tiny records take over

    Tree sample;
    addInteger(sample, "GPSTimeOffset", u32(record));
    // Stored in 1e-7 degree: 601700000 reads as 60.17 degrees, which is in range, and is added as
    // about 1.0502 radians.
    const double latitude = s32(record + 4) * 1e-7;
    const double longitude = s32(record + 8) * 1e-7;
    if (longitude < -180 || longitude > 180 || latitude < -90 || latitude > 90) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: gps lat/lon is outside of limits (%f %f)", tag, "processEpisodicGPS",
                   latitude, longitude);
    } else {
        addNumber(sample, "Latitude", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, latitude));
        addNumber(sample, "Longitude", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, longitude));
    }
    // Accepted from -1000 to 10000 as read.
    const double altitude = s16(record + 12);
    if (altitude < -1000 || altitude > 10000)
        TLOG_ERROR("[%s] PMemExerciseParser:::%s: gps altitude is outside of limits (%f)", tag, "processEpisodicGPS",
                   altitude);
    else
        addNumber(sample, "GPSAltitude", altitude);
    // Hundredths of a degree, so 9000 reads as 90.00 and is added in radians. Values above 360 are
    // dropped.
    const double heading = u16(record + 14) * 0.01;
    if (heading > 360)
        TLOG_ERROR("[%s] PMemExerciseParser::%s: GPS heading outsied of limits (%f)", tag, "processEpisodicGPS",
                   heading);
    else
        addNumber(sample, "GPSHeading", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, heading));
    // EHPE is passed on raw, without scaling.
    addInteger(sample, "EHPE", record[16]);
    appendSample(sample);
}

// All 13 bytes are needed because every map row is read unconditionally.
void PMemExerciseParser::processEpisodicGPSTestData(uint32_t time, const uint8_t* data, uint32_t length)
{
    if (length < kTestDataSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: GPS test data of %u bytes is shorter than %u, skipped",
                   m_tag.c_str(), "processEpisodicGPSTestData", length, kTestDataSize);
        return;
    }
    Tree sample;
    // appendFields converts speed and the position errors from centimetre units. The DOP values
    // are then stored as text and rescaled by parsing that text back, so a raw 7 becomes 1.4.
    appendFields(sample, LoggedGpsTestDataMap, data);
    // Dilutions of precision are logged in fifths.
    for (auto& child : sample)
        if (child.first == "GpsHDOP" || child.first == "GpsVDOP")
            child.second.data() = formatDouble(std::strtod(child.second.data().c_str(), nullptr) / 5);
    addNumber(sample, "Time", eventTime(time));
    appendSample(sample);
}

// Decodes base, small and tiny fix records into one sample each and keeps the running fix state.
// m_gpsBase holds the last base record, and m_gpsCurrent holds the last fix of any of the three
// kinds. Short small and tiny records are dropped, while a short base record is zero-padded.
void PMemExerciseParser::processEpisodicGpsData(EpisodicDataId id, uint32_t time, const uint8_t* data,
                                                uint32_t length)
{
    const char* tag = m_tag.c_str();
    if (id == EPISODIC_GPS_SMALL && length < kSmallRecordSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: GPS small record of %u bytes is shorter than %u, skipped", tag,
                   "processEpisodicGpsData", length, kSmallRecordSize);
        return;
    }
    if (id == EPISODIC_GPS_TINY && length < kTinyRecordSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: GPS tiny record of %u bytes is shorter than %u, skipped", tag,
                   "processEpisodicGpsData", length, kTinyRecordSize);
        return;
    }
    // This check comes before startSample so that other ids leave no empty sample behind.
    if (id != EPISODIC_GPS_BASE && id != EPISODIC_GPS_SMALL && id != EPISODIC_GPS_TINY)
        return;
    // Every fix record that gets here makes a sample: built in its place.
    Tree& sample = startSample();
    const char* sampleType = nullptr;
    GpsFix fix;
    switch (id) {
    case EPISODIC_GPS_BASE: {
        // A shorter record reads as zero-padded.
        uint8_t record[kBaseRecordSize] = {};
        std::memcpy(record, data, std::min(length, kBaseRecordSize));
        // Layout: validity and type words, then date and time of day, latitude and longitude in
        // 1e-7 degree, altitude in hundredths, speed, heading in hundredths of a degree, EHPE,
        // satellite count and HDOP in fifths. The satellites start at byte 34.
        fix.navValid = u16(record);
        fix.navType = u16(record + 2);
        fix.year = u16(record + 4);
        fix.month = record[6];
        fix.day = record[7];
        fix.hour = record[8];
        fix.minute = record[9];
        fix.milliseconds = u16(record + 10);
        fix.latitude = s32(record + 12);
        fix.longitude = s32(record + 16);
        fix.altitude = s32(record + 20);
        fix.speed = u16(record + 24);
        fix.heading = u16(record + 26);
        fix.ehpe = u32(record + 28);
        fix.satellites = record[32];
        fix.hdop = record[33];
        // Saved before output so that later small records start from this fix.
        m_gpsBase = fix;

        add(sample, "NavType", Util::HexToString(fix.navType));
        // A zero validity word means the receiver validated the fix; any other value is reported
        // as not validated.
        add(sample, "NavValid", fix.navValid == 0 ? "validated" : "not validated");
        add(sample, "NavTypeExplanation", navTypeExplanation(fix.navType));
        Tree& satellites = add(sample, "Satellites", std::string());
        // All twelve entries are written, empty ones included.
        for (std::size_t i = 0; i < kSatelliteEntries; ++i) {
            const uint8_t* entry = record + kSatelliteOffset + 4 * i;
            Tree& satellite = add(satellites, "Satellite", std::string());
            appendFields(satellite, LoggedGpsSatelliteDataMap, entry);
            // State bit 0x20 sets CodeLocked and bit 0x80 sets Ephemeris. The raw State field is
            // then replaced by the Custom text: 0x00A0 gives "State 0xa0" with both flags true,
            // while 0 gives "State 0".
            const uint16_t state = u16(entry + 1);
            add(satellite, "CodeLocked", (state & 0x20) ? "true" : "false");
            add(satellite, "Ephemeris", (state & 0x80) ? "true" : "false");
            char custom[24];
            std::snprintf(custom, sizeof custom, state == 0 ? "State %x" : "State 0x%x", state);
            add(satellite, "Custom", custom);
            satellite.erase("State");
        }
        // A raw 12345 reads as 123.45. Altitude outside -1000 to 10000 is left out, and so is a
        // heading above 36000 hundredths.
        const double altitude = fix.altitude / 100.0;
        if (altitude >= -1000 && altitude <= 10000)
            addNumber(sample, "GPSAltitude", altitude);
        if (fix.heading <= 36000)
            addNumber(sample, "GPSHeading", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, fix.heading * 0.01));
        addNumber(sample, "GPSSpeed", fix.speed / 100.0);
        // HDOP is logged in fifths, so a raw 7 becomes 1.4.
        addNumber(sample, "GpsHDOP", fix.hdop / 5.0);
        addInteger(sample, "NumberOfSatellites", fix.satellites);
        sampleType = "gps-base";
        break;
    }
    case EPISODIC_GPS_SMALL:
        // Relative to the base record: small records do not accumulate.
        fix = m_gpsBase;
        fix.latitude = moved(fix.latitude, s16(data));
        fix.longitude = moved(fix.longitude, s16(data + 2));
        fix.milliseconds = u16(data + 4);
        // A whole-unit byte is scaled to hundredths: 12 becomes 1200 and is reported as 12.
        fix.ehpe = 100u * data[6];
        fix.satellites = data[7];
        addInteger(sample, "NumberOfSatellites", fix.satellites);
        sampleType = "gps-small";
        break;
    case EPISODIC_GPS_TINY:
        // Relative to the latest fix: tiny records accumulate.
        fix = m_gpsCurrent;
        // Each signed byte is a delta in steps of 10, so 0xFD moves the coordinate by -30, that is
        // -3e-6 degree.
        fix.latitude = moved(fix.latitude, static_cast<int8_t>(data[0]));
        fix.longitude = moved(fix.longitude, static_cast<int8_t>(data[1]));
        // Only the low six bits hold seconds, stored as milliseconds: 0x6A has low bits 0x2A = 42,
        // which gives 42000. The top two bits are not used here.
        fix.milliseconds = static_cast<uint16_t>(1000u * (data[2] & 0x3F));
        // The carried EHPE is capped at 700, so a tiny fix never reports more than 7.
        fix.ehpe = std::min(fix.ehpe, kTinyEhpeLimit);
        sampleType = "gps-tiny";
        break;
    default:
        return;
    }
    // Stored before output so the next tiny record builds on this fix, whatever kind it was.
    m_gpsCurrent = fix;

    const double seconds = eventTime(time);
    addNumber(sample, "Latitude", radiansOfE7(fix.latitude));
    addNumber(sample, "Longitude", radiansOfE7(fix.longitude));
    // EHPE is kept in hundredths and reported in whole units.
    addNumber(sample, "EHPE", fix.ehpe / 100.0);
    addNumber(sample, "Time", seconds);
    // Hours and minutes are added unchecked, so a valid last day of the
    // calendar can still run past its end: such a time is invalid too.
    bool valid = false;
    boost::posix_time::ptime utc;
    std::string utcText;
    // DeviceTimeToTime throws for a date or time it cannot represent. The catch turns that into an
    // invalid timestamp instead of stopping the parse.
    try {
        utc = Util::DeviceTimeToTime(Util::Date{fix.year, fix.month, fix.day},
                                     Util::TimeHMMSec{fix.hour, fix.minute, fix.milliseconds});
        utcText = Util::TimeToString(utc, true) + "Z";
        valid = true;
    } catch (const std::exception&) {
    }
    if (valid) {
        add(sample, "UTC", std::move(utcText));
        // Only the first valid fix pairs its UTC time with its event time in seconds. From then
        // on, processEpisodicGPS drops user-data records.
        if (!m_locationBaseSet) {
            m_locationBaseTime = utc;
            m_locationBaseOffset = seconds;
            m_locationBaseSet = true;
        }
    } else {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid UTC timestamp %d-%d-%d %d:%d:%d(ms)", tag,
                   "processEpisodicGpsData", fix.year, fix.month, fix.day, fix.hour, fix.minute, fix.milliseconds);
    }
    add(sample, "SampleType", sampleType);
}

// Reads a mark's latitude from data bytes 0-3 and its longitude from bytes 4-7, each described in
// the definition by a type, an optional ignore value, a scale and limits. A missing node, an
// unsupported type, an ignore match or a limit failure logs and adds nothing. So does a unit other
// than "degrees", which is checked only after both values are read. On success, one Location node
// is added with both values in radians.
void PMemExerciseParser::parseEpisodicLocation(const Tree& definition, const uint8_t* data, Tree& out) const
{
    const char* tag = m_tag.c_str();
    const char* function = "parseEpisodicLocation";
    const std::string name = definition.get<std::string>("name", "");
    const auto location = definition.get_child_optional("location");
    if (!location) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get location for %s", tag, function, name.c_str());
        return;
    }
    const auto latitude = location->get_child_optional("latitude");
    if (!latitude) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get latitude for %s", tag, function, name.c_str());
        return;
    }
    const auto longitude = location->get_child_optional("longitude");
    if (!longitude) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get longitude for %s", tag, function, name.c_str());
        return;
    }
    const auto latitudeValue = latitude->get_child_optional("value");
    if (!latitudeValue) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get latitude value for %s", tag, function, name.c_str());
        return;
    }
    const auto longitudeValue = longitude->get_child_optional("value");
    if (!longitudeValue) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get longitude value for %s", tag, function, name.c_str());
        return;
    }
    // get without a default throws when type is absent, unlike the optional lookups above.
    const std::string latitudeType = latitude->get<std::string>("type");
    const std::string longitudeType = longitude->get<std::string>("type");

    // One coordinate: raw value by its type, ignore value, scale, limits.
    auto coordinate = [&](const char* which, const std::string& type, const Tree& value,
                          const uint8_t* p) -> boost::optional<double> {
        double raw;
        bool ignored = false;
        if (type == "uint32") {
            const uint32_t v = u32(p);
            const auto ignore = value.get_optional<uint32_t>("ignoreif");
            // ignoreif is compared with the raw value, before scaling.
            ignored = ignore && *ignore == v;
            raw = v;
        } else if (type == "int32") {
            const int32_t v = s32(p);
            const auto ignore = value.get_optional<int32_t>("ignoreif");
            ignored = ignore && *ignore == v;
            raw = v;
        } else if (type == "float") {
            // No device definition has a float coordinate; its four bytes
            // are taken as a signed integer, the ignore value compared in
            // single precision.
            const int32_t v = s32(p);
            const auto ignore = value.get_optional<float>("ignoreif");
            ignored = ignore && *ignore == static_cast<float>(v);
            raw = v;
        } else if (type == "uint8" || type == "uint16" || type == "int8" || type == "int16" || type == "double") {
            // These types are refused because a coordinate takes exactly four bytes; the computed
            // size only goes into the message.
            const int size = type == "double" ? 8 : (type == "uint16" || type == "int16") ? 2 : 1;
            TLOG_ERROR("PMem: Data type %s has invalid type/size (%s (%d), size should be %d)", which, type.c_str(),
                       size, 4);
            return boost::none;
        } else {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: unknown data type %s of %s for %s, no location", tag, function,
                       type.c_str(), which, name.c_str());
            return boost::none;
        }
        if (ignored) {
            TLOG_DEBUG("PMem: Data type %s has ignore value (%u)", which, u32(p));
            return boost::none;
        }
        // Scale defaults to 1. An int32 of 601700000 with scale 1e-7 gives 60.17, which is then
        // checked against limit.min and limit.max.
        const double scaled = raw * value.get<double>("scale", 1.0);
        const auto min = value.get_optional<double>("limit.min");
        if (min && scaled < *min) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type min limit (actual: %f, limit: %f)",
                       tag, function, name.c_str(), scaled, *min);
            return boost::none;
        }
        const auto max = value.get_optional<double>("limit.max");
        if (max && scaled > *max) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type max limit (actual: %f, limit: %f)",
                       tag, function, name.c_str(), scaled, *max);
            return boost::none;
        }
        return scaled;
    };
    const boost::optional<double> lat = coordinate("latitude", latitudeType, *latitudeValue, data);
    if (!lat)
        return;
    const boost::optional<double> lon = coordinate("longitude", longitudeType, *longitudeValue, data + 4);
    if (!lon)
        return;
    // Only degrees are converted; any other unit drops the location even when both values passed.
    if (latitudeValue->get<std::string>("unit", "") != "degrees" ||
        longitudeValue->get<std::string>("unit", "") != "degrees")
        return;
    Tree& node = add(out, "Location", std::string());
    addNumber(node, "Latitude", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, *lat));
    addNumber(node, "Longitude", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, *lon));
}

} // namespace Logging
