// The content of the Mirel "Waypoints" area: a 32-byte header and one
// fixed-size record per waypoint in the order the device searches them.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"
#include "Tarvo/Device/Dravik/Mirel/MirelText.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

using Tree = EndDevice::Tree;
using Vuduzudad::Corvane::WaypointMapping;

// One waypoint before serialization. name and routeName are 16-byte fields that putText always
// zero-pads, so the strncmp ordering and the strnlen below stop at the text's end.
struct Waypoint {
    int32_t latitude = 0;
    int32_t longitude = 0;
    int16_t altitude = 0;
    char name[16] = {};
    char routeName[16] = {};
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint8_t routeIndex = 0;
    uint8_t type = 0, subtype = 0, typeIndex = 0;

    // Route name up, then route index up, then name DOWN (the device lists
    // a route's points that way), then the time to the minute up.
    bool operator<(const Waypoint& other) const
    {
        // A waypoint without a route has an all-zero routeName, so it sorts before every named
        // route.
        if (int c = std::strncmp(routeName, other.routeName, sizeof routeName))
            return c < 0;
        if (routeIndex != other.routeIndex)
            return routeIndex < other.routeIndex;
        // Names descend: within one route and index, "B" comes before "A". Seconds are never
        // compared, so records differing only there compare equal and keep their input order.
        if (int c = std::strncmp(name, other.name, sizeof name))
            return c > 0;
        if (year != other.year)
            return year < other.year;
        if (month != other.month)
            return month < other.month;
        if (day != other.day)
            return day < other.day;
        if (hour != other.hour)
            return hour < other.hour;
        return minute < other.minute;
    }
};

// Radians to 10^-7 degree, truncated toward zero and kept inside 32 bits.
int32_t coordinate(double radians)
{
    // Example: 1 radian is 57.2957795… degrees, which scales to 572957795.13… and truncates to
    // 572957795.
    const double scaled = std::trunc(Unit::Convert(Unit::UNIT_DEGREE, Unit::UNIT_RADIAN, radians) * 1e7);
    // Only NaN differs from itself; it maps to 0. Infinities fall into the clamps below.
    if (!(scaled == scaled))
        return 0;
    // Casting an out-of-range double to int32 is undefined, so the value saturates: 215 degrees
    // would scale past 2147483647.
    if (scaled >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (scaled <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(scaled);
}

// A whole number of the tree, or none when absent or not a number.
std::optional<int64_t> integerOf(const Tree& tree, const char* path)
{
    auto text = tree.get_optional<std::string>(path);
    if (!text)
        return std::nullopt;
    // A text that does not read as a double gives no value. The ±9.2e18 bound keeps the later
    // int64 cast inside range. For example, "12.7" gives 12 and "-3.9" gives -3.
    auto number = tree.get_optional<double>(path);
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    const double truncated = std::trunc(*number);
    if (truncated >= 9.2e18 || truncated <= -9.2e18)
        return std::nullopt;
    return int64_t(truncated);
}

void putText(char* field, const std::string& text)
{
    // The whole field is cleared first, so a short text leaves zeros after it.
    std::memset(field, 0, 16);
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), MirelDevice::kDeviceNameLength));
}

// Little-endian: 0x1234 is written as 34 12.
void put16(uint8_t* out, uint16_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void put32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

// The record layout is latitude, longitude, optional altitude, the two 16-byte texts, year, five
// time bytes, route index, type, subtype, type index and one zero byte. That is 52 bytes without
// altitude and 54 with it.
void writeRecord(uint8_t* out, const Waypoint& w, bool withAltitude)
{
    put32(out, uint32_t(w.latitude));
    put32(out + 4, uint32_t(w.longitude));
    std::size_t at = 8;
    if (withAltitude) {
        put16(out + at, uint16_t(w.altitude));
        at += 2;
    }
    std::memcpy(out + at, w.name, 16);
    std::memcpy(out + at + 16, w.routeName, 16);
    at += 32;
    put16(out + at, w.year);
    out[at + 2] = w.month;
    out[at + 3] = w.day;
    out[at + 4] = w.hour;
    out[at + 5] = w.minute;
    out[at + 6] = w.second;
    out[at + 7] = w.routeIndex;
    out[at + 8] = w.type;
    out[at + 9] = w.subtype;
    out[at + 10] = w.typeIndex;
    out[at + 11] = 0;
}

} // namespace

uint32_t MirelDevice::maxWaypointRecords(bool withAltitude)
{
    const uint32_t record = withAltitude ? kWaypointRecordSizeAltitude : kWaypointRecordSizePlain;
    // Integer division: any remainder after the last whole record stays filled with 0xFF.
    return (kWaypointImageSize - kWaypointHeaderSize) / record;
}

void MirelDevice::waypointsTreeToBinArray(const Tree& waypoints, std::vector<uint8_t>& image,
                                          uint32_t& size, const std::string& model,
                                          const std::string& version)
{
    // Filling with 0xFF leaves unused record space, and the header bytes after the first six, at
    // 0xFF.
    image.assign(kWaypointImageSize, 0xFF);
    size = kWaypointImageSize;
    TLOG_DEBUG("Model: %s, Version: %s", model.c_str(), version.c_str());
    const bool withAltitude = DravikDevice::needsWaypointAltitude(model, version);
    const bool utf8 = DravikDevice::supportsUtf8Encoding(model, version);
    const bool mapped = DravikDevice::needsWaypointMapping(model, version);
    const uint32_t recordSize = withAltitude ? kWaypointRecordSizeAltitude : kWaypointRecordSizePlain;

    auto deviceText = [utf8](const std::string& text) {
        // Without UTF-8 support the text is converted to ISO 8859 and cut at a plain byte count.
        // With UTF-8 support the cut moves back to a character boundary.
        return MirelText::shortName(utf8 ? text : Util::ConvertToISO8859(text), utf8);
    };

    std::vector<Waypoint> records;
    for (const auto& child : waypoints) {
        const Tree& entry = child.second;
        // Entries with no children carry no waypoint fields and are skipped.
        if (entry.empty())
            continue;
        Waypoint w;
        w.latitude = coordinate(entry.get<double>("latitude", 0.0));
        w.longitude = coordinate(entry.get<double>("longitude", 0.0));
        if (withAltitude)
            w.altitude = int16_t(uint16_t(uint64_t(integerOf(entry, "altitude").value_or(kUnknownAltitude))));
        putText(w.name, deviceText(entry.get<std::string>("name", "")));
        const std::string routeName = entry.get<std::string>("routename", "");
        if (!routeName.empty()) {
            putText(w.routeName, deviceText(routeName));
            // The route index is set only for waypoints that have a route name, and is clamped:
            // 300 gives 255 and -1 gives 0.
            w.routeIndex = uint8_t(std::clamp<int64_t>(integerOf(entry, "routeindex").value_or(0), 0, 255));
        }
        Util::Date date;
        Util::TimeHMS time;
        Util::StringToDateTime(entry.get<std::string>("timestamp", ""), date, time);
        w.year = date.year;
        w.month = date.month;
        w.day = date.day;
        w.hour = time.hour;
        w.minute = time.minute;
        w.second = time.second;
        const std::optional<int64_t> type = integerOf(entry, "type");
        if (mapped) {
            // Mapped models take both type and subtype from the mapping. Other models keep only
            // the type's low 8 bits with subtype 0. A missing type counts as kUnknownDeviceType in
            // both cases.
            WaypointMapping::mapWaypointTypeToCorvane(type.value_or(Vuduzudad::Corvane::kUnknownDeviceType),
                                                      w.type, w.subtype);
        } else {
            w.type = uint8_t(type.value_or(Vuduzudad::Corvane::kUnknownDeviceType));
            w.subtype = 0;
        }
        // The type index is guessed from the name as stored, that is, converted and cut, not from
        // the entry's original text.
        w.typeIndex = WaypointMapping::guessWaypointTypeIndex(std::string(w.name, strnlen(w.name, 16)));
        records.push_back(w);
    }

    std::stable_sort(records.begin(), records.end());
    const uint32_t fits = maxWaypointRecords(withAltitude);
    if (records.size() > fits) {
        // Nothing may be written past the image: the first waypoints in the
        // device's order go in, the rest is left out.
        TLOG_ERROR("MirelDevice::waypointsTreeToBinArray: %u waypoints, the image holds %u; the rest is "
                   "left out",
                   unsigned(records.size()), unsigned(fits));
        // The records are already sorted, so the ones kept are the first in the device's order.
        records.resize(fits);
    }

    uint32_t position = kWaypointHeaderSize;
    for (const Waypoint& w : records) {
        writeRecord(image.data() + position, w, withAltitude);
        position += recordSize;
    }
    const uint16_t count = uint16_t(records.size());
    // The CRC covers only the written records, not the 0xFF fill; an empty list gets 0xFFFF.
    const uint16_t crc =
        count == 0 ? 0xFFFF : Vuduzudad::crc16CcittFalse(image.data() + kWaypointHeaderSize, count * recordSize);
    // The header holds the format word, the record count and the CRC, all little-endian at bytes
    // 0, 2 and 4.
    put16(image.data(), withAltitude ? kWaypointFormatAltitude : kWaypointFormatPlain);
    put16(image.data() + 2, count);
    put16(image.data() + 4, crc);
    TLOG_DEBUG("%s, size(%d), crc(%d), pos(%d) hdr.wpCount(%d) hdr.wpCount * sizeof(Waypoint)=%d",
               "waypointsTreeToBinArray", int(kWaypointImageSize), int(crc), int(position), int(count),
               int(count * recordSize));
}
