/*
 * Turns a property tree of routes into the flat route-store image: a 32-byte header, a table of
 * fixed-size route headers and, at a fixed offset, every point as metre offsets from its route's
 * centre. build reads each route's fields and converts its points through the routepoint field
 * maps (mapPoint, mapPoints). It then works out the bounding box, centre, extents and end types,
 * and appends the point records in input order. Finally it sorts the headers by name, lays both
 * parts into the image and computes the CRC over them. Every limit and every conversion comes
 * before the image is touched, so a refused or failed build leaves it as it was.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRecords.h"
#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace Vuduzudad {
namespace Corvane {

namespace {

using Tree = RouteStore::Tree;

constexpr float kPiSingle = 3.14159265358979323846f;
// One minute of arc on the ground.
constexpr double kMetresPerMinute = 1852.0;

// Little-endian, low byte first, as every multi-byte field of the image is written.
void putU16(uint8_t* out, uint16_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void putU32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

// The four bytes are read little-endian and then taken as signed, so FF FF FF FF gives -1.
int32_t getS32(const uint8_t* in)
{
    return int32_t(uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24));
}

int16_t getS16(const uint8_t* in)
{
    return int16_t(uint16_t(in[0]) | (uint16_t(in[1]) << 8));
}

// A double to a 32-bit integer, truncated and kept inside the range.
int32_t clampInt32(double value)
{
    // NaN is the only value unequal to itself; it becomes 0 instead of reaching the cast. Others
    // truncate toward zero and saturate: 3e9 gives 2147483647, -7.9 gives -7.
    if (!(value == value))
        return 0;
    value = std::trunc(value);
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

// Latitude and longitude in 10^-7 degree from the field map, altitude in metres (altitude graph
// only), and east/north, the metre offsets from the route centre that build fills in.
struct Point {
    int32_t latitude = 0;
    int32_t longitude = 0;
    int16_t altitude = 0;
    int32_t east = 0;
    int32_t north = 0;
};

// Sized for the larger altitude-graph header and zeroed; the plain layout copies only its first 48
// bytes into the image.
struct RouteHeader {
    uint8_t bytes[RouteStore::kAltiGraphRouteHeaderSize] = {};
};

// The point's coordinates (and altitude) through its field map.
Point mapPoint(const Tree& node, bool altiGraph)
{
    // Sized for the larger altitude-graph record and zeroed, so either map can write into it; any
    // exception from the conversion is rethrown as the DeviceException.
    uint8_t raw[RouteStore::kAltiGraphPointSize] = {};
    try {
        Serialization::TreeToStruct(altiGraph ? altigraphRoutepoint : corvaneRoutepoint, raw, sizeof raw, node);
    } catch (const std::exception& e) {
        throw Tarvo::DeviceException("Failed to convert routepoint");
    }
    Point point;
    point.longitude = getS32(raw);
    point.latitude = getS32(raw + 4);
    if (altiGraph)
        point.altitude = getS16(raw + 8);
    return point;
}

std::vector<Point> mapPoints(const Tree& routepoints, bool altiGraph)
{
    std::vector<Point> points;
    points.reserve(routepoints.size());
    for (const auto& child : routepoints)
        points.push_back(mapPoint(child.second, altiGraph));
    return points;
}

// The integer at `path`, or `fallback` when absent; a value that is no
// number counts as 0, out-of-range values are cut to the field.
template <typename T>
T fieldValue(const Tree& tree, const char* path, bool required)
{
    // A required field uses get_child, which throws the tree's bad-path error when absent; an
    // optional field that is absent gives 0.
    const auto node = required ? boost::optional<const Tree&>(tree.get_child(path)) : tree.get_child_optional(path);
    if (!node)
        return T(0);
    double value = 0;
    try {
        // std::stod reads a leading number and ignores what follows, so "12 m" gives 12; text with
        // no number, or a number outside double's range, counts as 0.
        value = std::stod(node->data());
    } catch (const std::exception&) {
        value = 0;
    }
    if (!(value == value))
        return T(0);
    value = std::trunc(value);
    // Saturates to the field type: "-5" read as uint16_t gives 0, "70000" gives 65535.
    if (value <= double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value >= double(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(value);
}

uint8_t pointType(const Tree& node)
{
    // A present type goes through fieldValue, so text that is no number yields 0 and anything
    // above 255 yields 255.
    if (!node.get_child_optional("type"))
        return RouteStore::kUnknownType;
    return fieldValue<uint8_t>(node, "type", false);
}

} // namespace

std::vector<uint8_t> RouteStore::emptyHeader()
{
    // Counts and CRC are zero, the same header build writes for an empty list in the plain layout.
    std::vector<uint8_t> header(kHeaderSize, 0);
    putU32(header.data(), kPlainFormat);
    return header;
}

RouteStore::Result RouteStore::build(const Tree& routes, const Layout& layout, std::vector<uint8_t>& image)
{
    const bool altiGraph = layout.altiGraph;
    const uint32_t headerSize = altiGraph ? kAltiGraphRouteHeaderSize : kPlainRouteHeaderSize;
    Result result;
    result.pointsOffset = altiGraph ? kAltiGraphPointsOffset : kPlainPointsOffset;

    // Checked before any route is read, so a refused list leaves the image untouched.
    if (routes.size() > kMaxRoutes) {
        TLOG_ERROR("CorvaneDevice::saveRoutes: too many routes (%d)", int(routes.size()));
        result.outcome = Outcome::TooManyRoutes;
        return result;
    }

    std::vector<RouteHeader> headers;
    std::vector<uint8_t> pointBytes;
    // Running count of points already emitted; each route header stores it at byte 16 as the index
    // of its first point. Because of this, the headers can be sorted later without moving any
    // points.
    uint32_t collected = 0;
    for (const auto& entry : routes) {
        // A copy, because the meridian wrap below rewrites the longitudes of its points and the
        // input tree is const.
        Tree route = entry.second;
        RouteHeader header;
        uint8_t* h = header.bytes;
        // The name is cut to 15 bytes and byte 15 keeps the header's zero, so the name always ends
        // inside its 16-byte field, which the name sort relies on.
        const std::string name = Util::ConvertToISO8859(route.get<std::string>("name", ""));
        std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 15));
        putU32(h + 16, collected);
        // The point count comes from the route's "pointcount" field, not from the points converted
        // below; an absent field stores 0.
        putU16(h + 20, fieldValue<uint16_t>(route, "pointcount", false));
        putU32(h + 22, fieldValue<uint32_t>(route, "distance", true));
        if (altiGraph) {
            putU16(h + 48, fieldValue<uint16_t>(route, "ascent", true));
            putU16(h + 50, fieldValue<uint16_t>(route, "descent", true));
        }
        Tree& routepoints = route.get_child("routepoints");
        // More than kMaxRoutePoints in one route stops the build here, before anything reaches the
        // image.
        if (routepoints.size() > kMaxRoutePoints) {
            TLOG_ERROR("CorvaneDevice::saveRoutes: too many points (%d) in route %s", int(routepoints.size()),
                       name.c_str());
            result.outcome = Outcome::TooManyRoutePoints;
            return result;
        }

        std::vector<Point> points = mapPoints(routepoints, altiGraph);
        // Bounding box in 10^-7 degree: the minima start at INT32_MAX and the maxima at INT32_MIN,
        // so the first point sets all four.
        auto corners = [&points](int32_t& minLat, int32_t& maxLat, int32_t& minLon, int32_t& maxLon) {
            minLat = minLon = std::numeric_limits<int32_t>::max();
            maxLat = maxLon = std::numeric_limits<int32_t>::min();
            for (const Point& p : points) {
                minLat = std::min(minLat, p.latitude);
                maxLat = std::max(maxLat, p.latitude);
                minLon = std::min(minLon, p.longitude);
                maxLon = std::max(maxLon, p.longitude);
            }
        };
        int32_t centreLat = 0;
        int32_t centreLon = 0;
        if (!points.empty()) {
            int32_t minLat, maxLat, minLon, maxLon;
            corners(minLat, maxLat, minLon, maxLon);
            // A box reaching from 90°W or further west to 90°E or further east is taken to cross
            // the 180° meridian. Bit 0x01 of byte 47 is set, and each longitude in the tree
            // (radians) moves by π toward zero, so 179°E and 179°W become -1° and +1°. The points
            // are then converted and boxed again.
            if (minLon <= -900000000 && maxLon >= 900000000) {
                TLOG_DEBUG("CorvaneDevice::saveRoutes: wrapping route %s around 180 degrees meridian", name.c_str());
                h[47] |= 0x01;
                for (auto& child : routepoints) {
                    float longitude = child.second.get<float>("longitude", 0.0f);
                    longitude = longitude < 0 ? longitude + kPiSingle : longitude - kPiSingle;
                    child.second.put("longitude", double(longitude));
                }
                points = mapPoints(routepoints, altiGraph);
                corners(minLat, maxLat, minLon, maxLon);
            }
            // The sum is taken in 64 bits, since two values near the int32 limits would overflow;
            // the division truncates toward zero.
            centreLat = int32_t((int64_t(minLat) + int64_t(maxLat)) / 2);
            centreLon = int32_t((int64_t(minLon) + int64_t(maxLon)) / 2);
        }
        putU32(h + 26, uint32_t(centreLat));
        putU32(h + 30, uint32_t(centreLon));

        // The centre latitude in radians; its cosine shortens east-west distances away from the
        // equator.
        const double centreRadians = double(float(centreLat)) / 1e7 * double(kPiSingle) / 180.0;
        const double cosine = std::cos(centreRadians);
        int32_t eastExtent = 0;
        int32_t northExtent = 0;
        for (Point& p : points) {
            const float dLon = float(int64_t(p.longitude) - centreLon);
            const float dLat = float(int64_t(p.latitude) - centreLat);
            // Degrees times 60 minutes times 1852 m per minute: a dLat of 100000 (0.01°) gives
            // 1111.2 m, truncated to 1111. dLon is handled the same way, scaled by the cosine.
            p.east = clampInt32(cosine * double(dLon) / 1e7 * 60.0 * kMetresPerMinute);
            p.north = clampInt32(double(dLat) / 1e7 * 60.0 * kMetresPerMinute);
            // |INT32_MIN| does not fit an int32, so a point clamped to it counts as INT32_MAX; the
            // extents are the largest absolute east and north offsets.
            eastExtent = std::max(eastExtent, p.east == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(p.east));
            northExtent = std::max(northExtent, p.north == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(p.north));
        }
        putU32(h + 34, uint32_t(eastExtent));
        putU32(h + 38, uint32_t(northExtent));

        // Start and end type from the first and the last point.
        if (!routepoints.empty()) {
            uint8_t startType = kUnknownType, startSub = 0, endType = kUnknownType, endSub = 0;
            // With mapTypes, every point goes through the waypoint type table and the first and
            // last results are kept. Otherwise the raw types of the first and last point are
            // stored and the subtypes stay 0.
            if (layout.mapTypes) {
                bool first = true;
                for (const auto& child : routepoints) {
                    uint8_t type = 0, subtype = 0;
                    WaypointMapping::mapWaypointTypeToCorvane(pointType(child.second), type, subtype);
                    if (first) {
                        startType = type;
                        startSub = subtype;
                        first = false;
                    }
                    endType = type;
                    endSub = subtype;
                }
            } else {
                startType = pointType(routepoints.front().second);
                endType = pointType(routepoints.back().second);
            }
            h[42] = startType;
            h[43] = startSub;
            h[44] = endType;
            h[45] = endSub;
        } else {
            // A route without points stores kUnknownType at both ends; the subtype bytes 43 and 45
            // keep the header's zero.
            h[42] = h[44] = kUnknownType;
        }

        if (altiGraph) {
            // First pass: the total path length as the sum of straight segments between
            // consecutive east/north offsets, and the first altitude that is not kNoAltitude.
            double total = 0;
            int32_t firstAltitude = kNoAltitude;
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i > 0)
                    total += std::hypot(double(points[i].east) - points[i - 1].east,
                                        double(points[i].north) - points[i - 1].north);
                if (firstAltitude == kNoAltitude && points[i].altitude != kNoAltitude)
                    firstAltitude = points[i].altitude;
            }
            double along = 0;
            int16_t previous = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i > 0)
                    along += std::hypot(double(points[i].east) - points[i - 1].east,
                                        double(points[i].north) - points[i - 1].north);
                uint16_t position = 0;
                if (total > 0)
                    position = uint16_t(std::min(65535.0, std::trunc(along / total * 65535.0)));
                int16_t altitude = points[i].altitude;
                // A missing altitude takes the previous point's stored altitude. The first point
                // takes the first known altitude, which stays kNoAltitude when no point has one.
                if (altitude == kNoAltitude)
                    altitude = i == 0 ? int16_t(firstAltitude) : previous;
                previous = altitude;
                uint8_t raw[kAltiGraphPointSize];
                // Altitude-graph point record of 12 bytes: east at 0, north at 4, altitude at 8,
                // position at 10.
                putU32(raw, uint32_t(points[i].east));
                putU32(raw + 4, uint32_t(points[i].north));
                putU16(raw + 8, uint16_t(altitude));
                putU16(raw + 10, position);
                pointBytes.insert(pointBytes.end(), raw, raw + kAltiGraphPointSize);
            }
        } else {
            // Plain point record of 8 bytes: east and north only.
            for (const Point& p : points) {
                uint8_t raw[kPlainPointSize];
                putU32(raw, uint32_t(p.east));
                putU32(raw + 4, uint32_t(p.north));
                pointBytes.insert(pointBytes.end(), raw, raw + kPlainPointSize);
            }
        }
        collected += uint32_t(points.size());
        headers.push_back(header);
    }

    // Checked after all routes are converted but still before the image is written, so this limit
    // also leaves it untouched.
    if (collected > kMaxPoints) {
        TLOG_ERROR("CorvaneDevice::saveRoutes: too many route points (%d) to save to device", int(collected));
        result.outcome = Outcome::TooManyPoints;
        return result;
    }

    // Sorted descending by the 16-byte name field; the sort is stable, so equal names keep their
    // input order. The points stay where they were appended, because each header carries its own
    // start index.
    std::stable_sort(headers.begin(), headers.end(), [](const RouteHeader& a, const RouteHeader& b) {
        return std::strncmp(reinterpret_cast<const char*>(a.bytes), reinterpret_cast<const char*>(b.bytes), 16) > 0;
    });

    if (image.size() < kSize)
        image.resize(kSize);
    // The whole store first reads as erased (0xFF), then the 32-byte header is zeroed. The gap
    // between the last route header and pointsOffset, and the space after the points, stay 0xFF.
    std::fill(image.begin(), image.begin() + kSize, 0xFF);
    std::fill(image.begin(), image.begin() + kHeaderSize, 0);
    uint8_t* out = image.data();
    for (std::size_t i = 0; i < headers.size(); ++i)
        std::memcpy(out + kHeaderSize + i * headerSize, headers[i].bytes, headerSize);
    if (!pointBytes.empty())
        std::memcpy(out + result.pointsOffset, pointBytes.data(), pointBytes.size());

    const uint32_t headersBytes = uint32_t(headers.size()) * headerSize;
    uint16_t crc = 0;
    // The CRC runs over the written route headers and then continues over the points, skipping the
    // 0xFF gap between them; with no routes at all it stays 0.
    if (headersBytes != 0 || !pointBytes.empty()) {
        crc = Vuduzudad::crc16CcittFalse(out + kHeaderSize, headersBytes);
        crc = Vuduzudad::crc16CcittFalse(pointBytes.data(), pointBytes.size(), crc);
    }
    // Header fields: format mark at 0, route count at 4, point total at 8, CRC at 12; bytes 14-31
    // stay zero.
    putU32(out, altiGraph ? kAltiGraphFormat : kPlainFormat);
    putU32(out + 4, uint32_t(headers.size()));
    putU32(out + 8, collected);
    putU16(out + 12, crc);

    result.routes = uint32_t(headers.size());
    result.points = collected;
    // Covers the 32-byte header and the route headers actually written, not the room reserved up
    // to pointsOffset.
    result.headersLength = kHeaderSize + headersBytes;
    result.pointsLength = uint32_t(pointBytes.size());
    return result;
}

} // namespace Corvane
} // namespace Vuduzudad
