// The route store of the first wrist generation: golden stores of both
// layouts, the 180-degree wrap, the limits, the empty store, and the store
// written to the simulator model's PMEM memory in two writes and a
// finalize, read back whole.

#include "CorvaneRig.h"

#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstring>

namespace tests_Wrist_test_corvane_routes {
namespace {

using namespace WristTest;
using Vuduzudad::Corvane::RouteStore;

// Converts degrees to radians; the store reads "latitude" and "longitude" in radians, so every
// point goes through here.
double rad(double degrees)
{
    return degrees * M_PI / 180.0;
}

// Reads a little-endian 32-bit value starting at byte `at`. There is no bounds check, so `at + 3`
// must lie inside `b`.
uint32_t u32(const Bytes& b, std::size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
// Reinterprets the same four little-endian bytes as a two's-complement value, for the signed
// centre, extent and offset fields.
int32_t s32(const Bytes& b, std::size_t at)
{
    return int32_t(u32(b, at));
}
// Reads a little-endian 16-bit value; the bytes are promoted to int before the shift, so the high
// byte is not lost.
uint16_t u16(const Bytes& b, std::size_t at)
{
    return uint16_t(b[at] | (b[at + 1] << 8));
}
int16_t s16(const Bytes& b, std::size_t at)
{
    return int16_t(u16(b, at));
}

// Builds one route point with coordinates in radians. A negative `type` leaves "type" out, which
// gives the store's no-type case. In the altitude-graph test the default 30000 does not count as a
// real altitude: those points take 250 from a neighbour.
Tree point(double latDeg, double lonDeg, int type = -1, int altitude = 30000)
{
    Tree p;
    p.put("latitude", rad(latDeg));
    p.put("longitude", rad(lonDeg));
    if (type >= 0)
        p.put("type", type);
    p.put("altitude", altitude);
    return p;
}

// Builds one route tree. "pointcount" always matches the list given. The fixed ascent 10 and
// descent 20 reappear as the two trailing u16 fields of the altitude-graph record.
Tree route(const std::string& name, const std::vector<Tree>& points, uint32_t distance = 1234)
{
    Tree r;
    r.put("name", name);
    r.put("pointcount", points.size());
    r.put("distance", distance);
    r.put("ascent", 10);
    r.put("descent", 20);
    // `put_child` returns a reference to the child it inserted, so the points are added to the
    // stored "routepoints" and not to a copy.
    Tree& list = r.put_child("routepoints", Tree());
    for (const Tree& p : points)
        list.add_child("routepoint", p);
    return r;
}

// Wraps each route as a "route" child in order; an empty vector gives an empty tree, which the
// empty-store test also builds directly.
Tree routes(const std::vector<Tree>& list)
{
    Tree all;
    for (const Tree& r : list)
        all.add_child("route", r);
    return all;
}

// Sets the two layout flags and forwards to `RouteStore::build`. `altiGraph` selects the layout
// with 52-byte route records and 12-byte points instead of 48 and 8. `mapTypes` turns on
// point-type mapping.
RouteStore::Result build(const Tree& list, bool altiGraph, Bytes& image, bool mapTypes = false)
{
    RouteStore::Layout layout;
    layout.altiGraph = altiGraph;
    layout.mapTypes = mapTypes;
    return RouteStore::build(list, layout, image);
}

TEST(CorvaneRouteStore, PlainGoldenStore)
{
    // Two points 0.001 degree apart on the equator: 55 m either side of the
    // centre (trunc(5,000e-7 * 60 * 1852)).
    const Tree list = routes({route("Bravo", {point(0, 0, 3), point(0, 0.001, 5)}, 111),
                              route("Alpha", {point(0.002, 0)}, 0)});
    Bytes image;
    const auto result = build(list, false, image);
    ASSERT_EQ(result.outcome, RouteStore::Outcome::Built);
    // The image is always the full store size, whatever the number of routes.
    ASSERT_EQ(image.size(), 130000u);
    // The first four header bytes differ between the two layouts; compare with the altitude-graph
    // test and with `emptyHeader`.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x08, 0x30, 0x00, 0x01}));
    // The u32 at 4 counts routes (2) and the u32 at 8 counts points over all routes (2 + 1 = 3).
    // The u16 at 12 holds the CRC, and bytes 14..31 stay zero.
    EXPECT_EQ(u32(image, 4), 2u);
    EXPECT_EQ(u32(image, 8), 3u);
    EXPECT_EQ(Bytes(image.begin() + 14, image.begin() + 32), Bytes(18, 0));
    // Names descending: Bravo first, its points first in the point area.
    const std::size_t bravo = 32, alpha = 32 + 48;
    // Route records start right after the 32-byte header. The name is NUL-terminated inside the
    // record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[bravo])), "Bravo");
    // The u32 at 16 is the index of the route's first point in the point area (Bravo 0, Alpha 2).
    // The u16 at 20 is its point count, and the u32 at 22 is the given distance.
    EXPECT_EQ(u32(image, bravo + 16), 0u);
    EXPECT_EQ(u16(image, bravo + 20), 2);
    EXPECT_EQ(u32(image, bravo + 22), 111u);
    // Centre latitude and longitude are in units of 1e-7 degree: the midpoint of 0 and 0.001
    // degree is 5000. Offsets 34 and 38 are the half-extents in metres (55 east-west, 0
    // north-south).
    EXPECT_EQ(s32(image, bravo + 26), 0);
    EXPECT_EQ(s32(image, bravo + 30), 5000);
    EXPECT_EQ(s32(image, bravo + 34), 55);
    EXPECT_EQ(s32(image, bravo + 38), 0);
    EXPECT_EQ(image[bravo + 42], 3);
    EXPECT_EQ(image[bravo + 43], 0);
    EXPECT_EQ(image[bravo + 44], 5);
    // Bit 0 of byte 47 is the date-line shift flag; it is clear here (see the Fiji test).
    EXPECT_EQ(image[bravo + 47], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[alpha])), "Alpha");
    EXPECT_EQ(u32(image, alpha + 16), 2u);
    EXPECT_EQ(image[alpha + 42], 255); // no type
    // The point area starts at 32 + 50 * 48 = 2432, after room for 50 route records. Each point
    // holds an east offset then a north offset from its route's centre, in metres: Bravo's points
    // are -55 and +55, and Alpha's single point is 0.
    EXPECT_EQ(s32(image, 2432), -55);
    EXPECT_EQ(s32(image, 2440), 55);
    EXPECT_EQ(s32(image, 2448), 0);
    // Everything past the last point (2432 + 3 * 8 = 2456) and the unused record slots are filled
    // with 0xFF.
    EXPECT_EQ(image[2456], 0xFF);
    EXPECT_EQ(image[32 + 2 * 48], 0xFF);
    // The CRC is chained: CRC-16/CCITT-FALSE over the used route records (2 * 48 bytes), then
    // continued over the used points (3 * 8 bytes) with the first result as the initial value.
    const uint16_t crc = Vuduzudad::crc16CcittFalse(
        image.data() + 2432, 24, Vuduzudad::crc16CcittFalse(image.data() + 32, 96));
    EXPECT_EQ(u16(image, 12), crc);
}

TEST(CorvaneRouteStore, AltitudeGraphGoldenStore)
{
    // Three points on a meridian, 0.001 degree apart: 111 m steps north.
    const Tree list = routes({route("Hill", {point(0, 0, -1, 30000), point(0.001, 0, -1, 250),
                                             point(0.002, 0, -1, 30000)})});
    Bytes image;
    ASSERT_EQ(build(list, true, image).outcome, RouteStore::Outcome::Built);
    // The second layout's distinct header bytes.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x0C, 0x34, 0x00, 0x01}));
    // The 52-byte record carries ascent and descent as u16 at 48 and 50.
    EXPECT_EQ(u16(image, 32 + 48), 10);
    EXPECT_EQ(u16(image, 32 + 50), 20);
    // The centre latitude is the midpoint of 0 and 0.002 degree: 10000 in 1e-7 degree.
    EXPECT_EQ(s32(image, 32 + 26), 10000);
    // The altitude layout's point area starts at 32 + 50 * 52 = 2632; each 12-byte point holds
    // east and north (s32), altitude (s16 at +8) and a u16 at +10.
    const std::size_t p = 2632;
    // The first point lies 0.001 degree south of the centre: trunc(0.001 * 60 * 1852) = 111 m,
    // stored as -111.
    EXPECT_EQ(s32(image, p + 4), -111);
    EXPECT_EQ(s16(image, p + 8), 250); // the first real altitude
    EXPECT_EQ(u16(image, p + 10), 0);
    EXPECT_EQ(s16(image, p + 12 + 8), 250);
    // Over two equal steps the u16 at +10 runs 0, 32767, 65535, following the position along the
    // route: half of 65535 truncates to 32767.
    EXPECT_EQ(u16(image, p + 12 + 10), 32767);
    EXPECT_EQ(s16(image, p + 24 + 8), 250); // the one before
    EXPECT_EQ(u16(image, p + 24 + 10), 65535);
    // The chained CRC in this layout covers one 52-byte record and three 12-byte points.
    const uint16_t crc =
        Vuduzudad::crc16CcittFalse(image.data() + p, 36, Vuduzudad::crc16CcittFalse(image.data() + 32, 52));
    EXPECT_EQ(u16(image, 12), crc);
}

// "Same" sorts above "None" in descending order, so "None" gets the second record at 32 + 52.
TEST(CorvaneRouteStore, CoincidentPointsAndRoutesWithoutPoints)
{
    Bytes image;
    ASSERT_EQ(build(routes({route("Same", {point(10, 10, -1, 5), point(10, 10, -1, 6)}), route("None", {})}), true,
                    image)
                  .outcome,
              RouteStore::Outcome::Built);
    // Two points at one spot give a zero-length route, and the u16 at +10 of both points stays 0.
    EXPECT_EQ(u16(image, 2632 + 10), 0);
    EXPECT_EQ(u16(image, 2632 + 12 + 10), 0);
    const std::size_t none = 32 + 52;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[none])), "None");
    // A route with no points gets zero centre and zero extents.
    for (std::size_t at : {26, 30, 34, 38})
        EXPECT_EQ(s32(image, none + at), 0) << at;
}

// Points at 179 W and 179 E would span nearly the whole globe unless longitudes are shifted by 180
// degrees. After the shift they are 1 and -1 degree around a centre near 0.
TEST(CorvaneRouteStore, RouteAcrossTheDateLineIsShifted)
{
    Bytes image;
    ASSERT_EQ(build(routes({route("Fiji", {point(-17, -179), point(-17, 179)})}), false, image).outcome,
              RouteStore::Outcome::Built);
    EXPECT_EQ(image[32 + 47] & 1, 1);
    EXPECT_LT(std::abs(s32(image, 32 + 30)), 100); // centre near 0 in the shifted frame
    // About 1 degree either side at 17 S: ~106 km, not half the earth.
    EXPECT_NEAR(s32(image, 32 + 34), 106300, 500);
    // 1 degree of longitude at 17 S is about 60 * 1852 * cos(17) ≈ 106 km. The first point (179 W)
    // becomes the east one after the shift.
    EXPECT_NEAR(s32(image, 2432), 106300, 500);
    EXPECT_NEAR(s32(image, 2440), -106300, 500);
}

// Checks the limits: 50 routes, 1000 points per route and 10000 points in all. Any breach refuses
// the whole store.
TEST(CorvaneRouteStore, LimitsRefuseTheWholeStore)
{
    std::vector<Tree> many(51, route("R", {point(0, 0)}));
    std::vector<Tree> fifty(50, route("R", std::vector<Tree>(200, point(1, 1))));
    std::vector<Tree> longRoute = {route("Ok", {point(0, 0)}), route("Long", std::vector<Tree>(1001, point(0, 0)))};

    struct Row {
        const char* what;
        std::vector<Tree> list;
        RouteStore::Outcome outcome;
    };
    const Row rows[] = {
        {"51 routes", many, RouteStore::Outcome::TooManyRoutes},
        {"1,001 points in one route", longRoute, RouteStore::Outcome::TooManyRoutePoints},
        {"10,000 points", fifty, RouteStore::Outcome::Built},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Pre-filling with 0x11 shows that a refused build leaves the caller's image untouched. A
        // built image is not checked here.
        Bytes image(130000, 0x11);
        const auto result = build(routes(row.list), false, image);
        EXPECT_EQ(result.outcome, row.outcome);
        if (row.outcome != RouteStore::Outcome::Built) {
            EXPECT_EQ(image, Bytes(130000, 0x11));
        }
    }
    // 10,001 points in all.
    std::vector<Tree> over(49, route("R", std::vector<Tree>(200, point(1, 1))));
    // 49 * 200 + 201 = 10001 points: one over the total, while no route exceeds 1000.
    over.push_back(route("S", std::vector<Tree>(201, point(1, 1))));
    Bytes image;
    EXPECT_EQ(build(routes(over), false, image).outcome, RouteStore::Outcome::TooManyPoints);
}

TEST(CorvaneRouteStore, EmptyListIsTheClearedHeader)
{
    Bytes image;
    const auto result = build(Tree(), false, image);
    ASSERT_EQ(result.outcome, RouteStore::Outcome::Built);
    // An empty tree still builds, and its header equals `emptyHeader`.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 32), RouteStore::emptyHeader());
    // Past the header every byte is 0xFF, as in the unused areas of a filled store.
    EXPECT_EQ(Bytes(image.begin() + 32, image.end()), Bytes(130000 - 32, 0xFF));
    // `emptyHeader` carries the plain layout's first four bytes, then zero counts and a zero CRC.
    EXPECT_EQ(RouteStore::emptyHeader(), (Bytes{0x08, 0x30, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CorvaneRouteStore, MappedTypesAndMissingFields)
{
    Bytes image;
    ASSERT_EQ(build(routes({route("T", {point(0, 0, 26), point(0, 0, 99)})}), false, image, true).outcome,
              RouteStore::Outcome::Built);
    // With mapping on, type 26 is stored as 17 and the unmapped 99 as 255, the same value as "no
    // type".
    EXPECT_EQ(image[32 + 42], 17);
    EXPECT_EQ(image[32 + 43], 0);
    EXPECT_EQ(image[32 + 44], 255);
    EXPECT_EQ(image[32 + 45], 255);

    // "routepoints" and "distance" are required. Their absence throws `ptree_bad_path` rather than
    // returning an outcome.
    Tree noPoints = route("N", {});
    noPoints.erase("routepoints");
    EXPECT_THROW(build(routes({noPoints}), false, image), boost::property_tree::ptree_bad_path);
    Tree noDistance = route("D", {});
    noDistance.erase("distance");
    EXPECT_THROW(build(routes({noDistance}), false, image), boost::property_tree::ptree_bad_path);
}

// ---- on the device -------------------------------------------------------------------------

class CorvaneRoutesTest : public CorvaneRig {};

TEST_F(CorvaneRoutesTest, StoreIsWrittenInTwoPiecesAndFinalized)
{
    const Tree list = routes({route("Bravo", {point(0, 0, 3), point(0, 0.001, 5)})});
    // `saveRoutes` builds the store and writes it into PMEM at base 270000.
    ASSERT_EQ(corvane->saveRoutes(list), DEVICE_RESULT_OK);
    Bytes expected;
    // The expected image uses the device's own `needsWaypointMapping` as the mapping flag, so it
    // matches what `saveRoutes` built.
    build(list, false, expected, corvane->needsWaypointMapping());
    // The first write covers the header and the used route records (32 + 48 bytes).
    EXPECT_EQ(pmemAt(270000, 32 + 48), Bytes(expected.begin(), expected.begin() + 80));
    // The second write covers only the used points, at 270000 + 2432, 2 * 8 bytes; the 0xFF filler
    // between the two writes is not sent.
    EXPECT_EQ(pmemAt(272432, 16), Bytes(expected.begin() + 2432, expected.begin() + 2448));
    const auto finals = family->finalizeRequests();
    ASSERT_EQ(finals.size(), 1u);
    // The single finalize request names the store's base address in its first u32.
    EXPECT_EQ(u32(finals[0], 0), 270000u);

    Bytes image(130000);
    uint32_t length = 0;
    const std::size_t writes = family->rawWrites().size();
    // `saveBinRoutes` fills the caller's buffer with the whole 130000-byte image and its length.
    // The unchanged raw-write count shows it sends nothing to the device.
    ASSERT_EQ(corvane->saveBinRoutes(list, image.data(), length), DEVICE_RESULT_OK);
    EXPECT_EQ(length, 130000u);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(family->rawWrites().size(), writes);
}

TEST_F(CorvaneRoutesTest, RefusedStoreSendsNothing)
{
    std::vector<Tree> many(51, route("R", {point(0, 0)}));
    // A refused build maps to `DEVICE_RESULT_NOT_VALID_DATA`, before any PMEM write or finalize.
    EXPECT_EQ(corvane->saveRoutes(routes(many)), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(family->rawWrites().empty());
    EXPECT_TRUE(family->finalizeRequests().empty());
}

TEST_F(CorvaneRoutesTest, ClearRoutesWritesTheEmptyHeaderWithoutFinalize)
{
    // Clearing writes only the 32-byte empty header at the base; the route and point areas are
    // left as they were.
    ASSERT_EQ(corvane->clearRoutes(), DEVICE_RESULT_OK);
    EXPECT_EQ(pmemAt(270000, 32), RouteStore::emptyHeader());
    EXPECT_TRUE(family->finalizeRequests().empty());
    ASSERT_EQ(family->rawWrites().size(), 1u);
    EXPECT_EQ(family->rawWrites()[0].length, 32u);
}

} // namespace
} // namespace tests_Wrist_test_corvane_routes
