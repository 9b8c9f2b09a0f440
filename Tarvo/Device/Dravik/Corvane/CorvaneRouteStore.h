#pragma once

// The route store of the first wrist generation: one image in the log
// memory that holds every route. A 32-byte header (format mark, counts,
// CRC-16/CCITT-FALSE over what follows), the route headers sorted by name
// (descending), and at a fixed offset all route points as east/north offsets
// in metres from their route's centre; the altitude-graph layout adds each
// point's altitude and its position along the route. The third generation
// keeps the same image as one of its binary data areas.
//
// Plain functions: no state, any thread.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <vector>

namespace Vuduzudad {
namespace Corvane {

class RouteStore {
public:
    using Tree = boost::property_tree::ptree;

    static constexpr uint32_t kAddress = 270000;
    static constexpr uint32_t kSize = 130000;
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kMaxRoutes = 50;
    static constexpr uint32_t kMaxRoutePoints = 1000;
    static constexpr uint32_t kMaxPoints = 10000;
    static constexpr uint32_t kPlainFormat = 0x1003008;
    static constexpr uint32_t kAltiGraphFormat = 0x100340C;
    static constexpr uint32_t kPlainRouteHeaderSize = 48;
    static constexpr uint32_t kAltiGraphRouteHeaderSize = 52;
    static constexpr uint32_t kPlainPointSize = 8;
    static constexpr uint32_t kAltiGraphPointSize = 12;
    // Points follow room for kMaxRoutes route headers.
    static constexpr uint32_t kPlainPointsOffset = kHeaderSize + kMaxRoutes * kPlainRouteHeaderSize;
    static constexpr uint32_t kAltiGraphPointsOffset = kHeaderSize + kMaxRoutes * kAltiGraphRouteHeaderSize;
    // Altitude of a point that has none.
    static constexpr int32_t kNoAltitude = 30000;
    // What an absent or unmapped point type is stored as.
    static constexpr uint8_t kUnknownType = 255;

    enum class Outcome { Built, TooManyRoutes, TooManyRoutePoints, TooManyPoints };

    struct Layout {
        bool altiGraph = false;
        // Point types through the waypoint type table (else taken as they
        // are, subtype 0).
        bool mapTypes = false;
    };

    struct Result {
        Outcome outcome = Outcome::Built;
        uint32_t routes = 0;
        uint32_t points = 0;
        // Bytes of header and route headers, and where the points lie.
        uint32_t headersLength = 0;
        uint32_t pointsOffset = 0;
        uint32_t pointsLength = 0;
    };

    // Builds the kSize-byte image (resized when smaller) from a "routes"
    // list. A limit leaves the image untouched and names itself in the
    // outcome, with an ERROR line. A route without "distance" or
    // "routepoints" (altitude-graph layout: also "ascent", "descent")
    // raises the data tree's bad-path error; a point that does not convert
    // raises Tarvo::DeviceException "Failed to convert routepoint".
    static Result build(const Tree& routes, const Layout& layout, std::vector<uint8_t>& image);

    // The 32 bytes of a store without routes: plain format mark, the rest 0.
    static std::vector<uint8_t> emptyHeader();
};

} // namespace Corvane
} // namespace Vuduzudad
