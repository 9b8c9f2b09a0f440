// The first-generation route store built from arbitrary route trees (read
// from JSON) in both layouts, with and without the waypoint type table. A
// tree it cannot take raises the data tree's error or the device exception;
// a store it builds is 130,000 bytes, within the limits, its CRC covers
// exactly the route headers and points it counts, and everything after them
// is erased.

#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fuzz_corvane_route_store {
using Vuduzudad::Corvane::RouteStore;

namespace {

uint32_t u32(const std::vector<uint8_t>& b, std::size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

} // namespace

TARVO_FUZZ_TARGET(corvane_route_store)
{
    if (size < 1)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    boost::property_tree::ptree routes;
    try {
        routes = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const std::exception&) {
        return 0;
    }
    RouteStore::Layout layout;
    layout.altiGraph = (data[0] & 1) != 0;
    layout.mapTypes = (data[0] & 2) != 0;
    std::vector<uint8_t> image;
    RouteStore::Result result;
    try {
        result = RouteStore::build(routes, layout, image);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    } catch (const Tarvo::DeviceException&) {
        return 0;
    }
    if (result.outcome != RouteStore::Outcome::Built) {
        if (!image.empty())
            __builtin_trap();
        return 0;
    }
    if (image.size() != RouteStore::kSize || result.routes > RouteStore::kMaxRoutes ||
        result.points > RouteStore::kMaxPoints)
        __builtin_trap();
    const uint32_t headerSize = layout.altiGraph ? RouteStore::kAltiGraphRouteHeaderSize : RouteStore::kPlainRouteHeaderSize;
    const uint32_t pointSize = layout.altiGraph ? RouteStore::kAltiGraphPointSize : RouteStore::kPlainPointSize;
    const uint32_t pointsAt = layout.altiGraph ? RouteStore::kAltiGraphPointsOffset : RouteStore::kPlainPointsOffset;
    if (u32(image, 0) != (layout.altiGraph ? RouteStore::kAltiGraphFormat : RouteStore::kPlainFormat) ||
        u32(image, 4) != result.routes || u32(image, 8) != result.points)
        __builtin_trap();
    const uint32_t headers = result.routes * headerSize;
    const uint32_t points = result.points * pointSize;
    uint16_t crc = 0;
    if (headers + points > 0)
        crc = Vuduzudad::crc16CcittFalse(image.data() + pointsAt, points,
                                         Vuduzudad::crc16CcittFalse(image.data() + 32, headers));
    if (uint16_t(image[12] | (image[13] << 8)) != crc)
        __builtin_trap();
    for (uint32_t i = 32 + headers; i < pointsAt; ++i)
        if (image[i] != 0xFF)
            __builtin_trap();
    for (uint32_t i = pointsAt + points; i < image.size(); ++i)
        if (image[i] != 0xFF)
            __builtin_trap();
    return 0;
}
} // namespace fuzz_corvane_route_store
