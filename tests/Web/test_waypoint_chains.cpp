// The waypoint sync through the web service facade against the stand-in's
// user-device store and route resources: the request sequence, the merge of
// the device's marked points with the web list in both tree forms, the
// routes written to the tree, the failures that end the sync and the route
// answers that are left out; and tables of the matching rule, route names,
// ascent rounding and the device's route limits.

#include <cmath>

#include <gtest/gtest.h>

#include "SettingsChainSupport.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceWaypoints.h"
#include "support/RouteResources.h"

namespace tests_Web_test_waypoint_chains {
using nlohmann::json;
using TestSupport::StandInReply;
using namespace WebTest;

namespace {

// The device's list as it gave it, with the marks the web took settled: a
// point deleted on the device gone, a new one unmarked.
ptree marksSettled(ptree list)
{
    // erase returns the next element, so the loop advances only when it keeps a point. Every kept
    // point loses its action member, whatever it held.
    for (auto point = list.begin(); point != list.end();) {
        if (point->second.get<std::string>("action", "") == "delete") {
            point = list.erase(point);
            continue;
        }
        point->second.erase("action");
        ++point;
    }
    return list;
}

// kCorvane is used with device-form trees and kMirel with markup-form trees.
const std::string kCorvane = "1234567890";
const std::string kMirel = "0230400517";
// The query that route points requests carry after the credentials.
const std::string kPointsQuery = "&compressdata=true&type=routepoints&maxpoints=1000";

// Web points in web form, with positions in degrees; the device-form tree holds them in radians.
const json kP1 = {{"Name", "Harbour view"}, {"Latitude", 60.1699}, {"Longitude", 24.9384}, {"Type", 5},
                  {"CreationLocalTime", "2026-05-01T10:00:00"}};
const json kP2 = {{"Name", "Old mill"}, {"Latitude", 60.2}, {"Longitude", 25.01}, {"Type", 3},
                  {"CreationLocalTime", "2026-05-03T12:30:00"}};

// Degrees to radians, the unit of device-form positions.
double radians(double degrees)
{
    return degrees / 180.0 * M_PI;
}

// Method and path without the query, in the order the server received them.
std::vector<std::string> calls(const TestSupport::WebStandIn& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

// A missing member reads as "-" and a missing list gives an empty vector, which the expectations
// below use to tell absent from empty.
std::vector<std::string> childValues(const ptree& tree, const std::string& list, const std::string& key)
{
    std::vector<std::string> out;
    if (boost::optional<const ptree&> node = tree.get_child_optional(list))
        for (const auto& child : *node)
            out.push_back(child.second.get<std::string>(key, "-"));
    return out;
}

// The Name of each web point, or "-" when a point has none.
std::vector<std::string> names(const json& list)
{
    std::vector<std::string> out;
    for (const json& point : list)
        out.push_back(point.value("Name", "-"));
    return out;
}

// Runs whole syncs through the facade against the test server's user-device and route resources.
class WaypointChains : public TracedTest {
protected:
    // Definitions and chains are loaded before anything runs a sync. The store, the server's
    // credential check and the facade all use the same app key and user.
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
        Ridodu::registerWebSyncChains();
        store.setAppkey(kAppKey);
        store.addUser(kUser.email, kUser.userkey);
        server.setCredentials(kAppKey, kUser.userkey, kUser.email);
        facade.setUrl(server.baseUrl());
        facade.setAppkey(kAppKey);
        facade.setUser(kUser.email);
        facade.setUserkey(kUser.userkey);
    }

    // The user device with the web's points and routes.
    void registerDevice(const std::string& serial, const json& waypoints, const char* routeUris)
    {
        // The store's user-device record for serial, with the given points and, when given, the
        // route URIs; nullptr leaves the fixture's own RouteURIs in place.
        json document = userDeviceFixture(serial);
        document["Waypoints"] = waypoints;
        if (routeUris)
            document["RouteURIs"] = routeUris;
        store.registerDevice(kUser.email, document);
    }

    // Two routes listed in the other order than their points URIs sort:
    // "Hike" (plain points, none named) and "Lakeside" (compressed, one named).
    void addTwoRoutes()
    {
        // Numbers chosen to exercise the tree's limits. Hike's ascent of 310.4 rounds to 310, and
        // its negative descent becomes 65535. Lakeside has no date and no descent, and its ascent
        // of 65534.5 rounds up to 65535.
        routes.addRoute("/routes/1", {{"Name", "Hike"},
                                      {"LastModificationDate", "2026-04-01T09:00:00"},
                                      {"Distance", 12000},
                                      {"AscentAltitude", 310.4},
                                      {"DescentAltitude", -3.2},
                                      {"RoutePointsURI", "/routes/p/b"}});
        routes.addRoute("/routes/2", {{"Name", "Lakeside"},
                                      {"Distance", 5400},
                                      {"AscentAltitude", 65534.5},
                                      {"RoutePointsURI", "/routes/p/a"}});
        // Hike's points: two unnamed points with altitudes, served plainly (false).
        routes.addPoints("/routes/p/b",
                         json::array({{{"Latitude", 60.0}, {"Longitude", 25.0}, {"Altitude", 20}},
                                      {{"Latitude", 60.01}, {"Longitude", 25.02}, {"Altitude", 35}}}),
                         false);
        // Served in compressed form (true). Only the second point has a name and a type.
        routes.addPoints("/routes/p/a",
                         json::array({{{"Latitude", 61.0}, {"Longitude", 24.0}},
                                      {{"Latitude", 61.01}, {"Longitude", 24.01}, {"Type", 5}, {"Name", "Bridge"}},
                                      {{"Latitude", 61.02}, {"Longitude", 24.02}}}),
                         true);
    }

public:
    // server is declared first because store and routes take it in their initializers, and members
    // are built in declaration order.
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    TestSupport::RouteResources routes{server};
    Ridodu::PathovaService facade{Pathova::Testing};
};

TEST_F(WaypointChains, MergesUploadsAndDownloadsRoutesInPointsUriOrder)
{
    // The empty piece between the commas is skipped, so exactly two routes are requested.
    registerDevice(kCorvane, json::array({kP1, kP2}), "/routes/1,,/routes/2");
    addTwoRoutes();
    const ptree fixture = deviceTreeFixture("waypoints.xml");
    ptree tree = fixture;

    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);

    const std::string user = "/userdevices/" + kCorvane;
    // The order is: a changes-only fetch, the upload of the merged list, another changes-only
    // fetch for the routes, each route in listed order, then the points documents in URI order
    // (p/a before p/b).
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GET " + user, "PUT " + user, "GET " + user,
                                                       "GET /routes/1", "GET /routes/2", "GET /routes/p/a",
                                                       "GET /routes/p/b"}));
    const auto requests = server.requests();
    EXPECT_TRUE(requests[0].hasQuery("onlychangedsettings"));
    EXPECT_EQ(requests[1].queryValue("resetchangedsettings"), "true");
    EXPECT_TRUE(requests[2].hasQuery("onlychangedsettings"));
    EXPECT_EQ(requests[3].target, "/routes/1?" + credentialQuery());
    // Route requests carry only the credentials; points requests add the compression, type and
    // maximum-points query.
    EXPECT_EQ(requests[5].target, "/routes/p/a?" + credentialQuery() + kPointsQuery);

    // The body: the device document of the tree with the merged list.
    const json body = json::parse(requests[1].body);
    EXPECT_EQ(body["SerialNumber"], kCorvane);
    EXPECT_EQ(body["Model"], "Corvane");
    // Only the points go up; the tree's settings are not part of the body.
    EXPECT_FALSE(body.contains("Settings"));
    ASSERT_EQ(names(body["Waypoints"]), (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn"}));
    // The third point is the device's new one, converted from the tree's radians back to degrees:
    // 61.5 and 23.75, with type 12.
    const json& n = body["Waypoints"][2];
    EXPECT_NEAR(n["Latitude"].get<double>(), 61.5, 1e-9);
    EXPECT_NEAR(n["Longitude"].get<double>(), 23.75, 1e-9);
    EXPECT_EQ(n["Type"], 12);
    EXPECT_EQ(n["CreationLocalTime"], "2026-06-02T08:15:00");
    // The store now holds exactly what was uploaded.
    EXPECT_EQ(names(store.document(kCorvane)["Waypoints"]), names(body["Waypoints"]));

    // The tree: web copies, the new point (its mark done with once the web
    // holds it), then the route points.
    EXPECT_EQ(childValues(tree, "waypoints", "name"),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn", "Bridge", "A", "B"}));
    // No point keeps an action mark once the sync has run.
    EXPECT_EQ(childValues(tree, "waypoints", "action"), (std::vector<std::string>{"-", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(childValues(tree, "waypoints", "routename"),
              (std::vector<std::string>{"-", "-", "-", "Lakeside", "Hike", "Hike"}));
    EXPECT_EQ(childValues(tree, "waypoints", "routeindex"), (std::vector<std::string>{"-", "-", "-", "0", "0", "1"}));
    EXPECT_EQ(childValues(tree, "waypoints", "type"), (std::vector<std::string>{"5", "3", "12", "5", "23", "24"}));
    // Lakeside has no LastModificationDate, so Bridge gets none; both Hike points take Hike's
    // date.
    EXPECT_EQ(childValues(tree, "waypoints", "timestamp"),
              (std::vector<std::string>{"2026-05-01T10:00:00", "2026-05-03T12:30:00", "2026-06-02T08:15:00", "none",
                                        "2026-04-01T09:00:00", "2026-04-01T09:00:00"}));
    const ptree& harbour = tree.get_child("waypoints").front().second;
    EXPECT_NEAR(harbour.get<double>("latitude"), radians(60.1699), 1e-12);
    EXPECT_NEAR(harbour.get<double>("longitude"), radians(24.9384), 1e-12);
    const ptree& b = tree.get_child("waypoints").back().second;
    EXPECT_NEAR(b.get<double>("latitude"), radians(60.01), 1e-12);

    EXPECT_EQ(childValues(tree, "routes", "name"), (std::vector<std::string>{"Lakeside", "Hike"}));
    EXPECT_EQ(childValues(tree, "routes", "pointcount"), (std::vector<std::string>{"3", "2"}));
    EXPECT_EQ(childValues(tree, "routes", "distance"), (std::vector<std::string>{"5400", "12000"}));
    // Both descents are 65535: Hike's is negative, and Lakeside has none.
    EXPECT_EQ(childValues(tree, "routes", "ascent"), (std::vector<std::string>{"65535", "310"}));
    EXPECT_EQ(childValues(tree, "routes", "descent"), (std::vector<std::string>{"65535", "65535"}));
    // Hike is written last, after Lakeside, following the points URI order.
    const ptree& hike = tree.get_child("routes").back().second;
    ASSERT_EQ(hike.get_child("routepoints").size(), 2u);
    const ptree& first = hike.get_child("routepoints").front().second;
    EXPECT_NEAR(first.get<double>("latitude"), radians(60.0), 1e-12);
    EXPECT_NEAR(first.get<double>("longitude"), radians(25.0), 1e-12);
    EXPECT_EQ(first.get<std::string>("altitude"), "20");
    // Lakeside's route holds all three of its points, although only Bridge shows in the waypoints
    // list.
    EXPECT_EQ(tree.get_child("routes").front().second.get_child("routepoints").size(), 3u);

    // The device was not saved: it still holds its mark, and the web already
    // holds the point. The second sync adds no second copy.
    server.clearRequests();
    // The same fixture again, so the new mark on Summit cairn comes again. This time it matches
    // the web copy and is logged instead of added.
    ptree again = fixture;
    ASSERT_EQ(facade.syncDeviceWaypoints(again, false, false), 0);
    EXPECT_EQ(names(store.document(kCorvane)["Waypoints"]),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn"}));
    EXPECT_EQ(childValues(again, "waypoints", "name"),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn", "Bridge", "A", "B"}));
    EXPECT_EQ(LogCapture::instance().count("is already in the list"), 1u);
    // One context is destroyed per sync, two in all.
    EXPECT_EQ(LogCapture::instance().count("~SyncDeviceWaypointsContext"), 2u);
}

TEST_F(WaypointChains, MarkupDevicesMergeInTheirOwnForm)
{
    registerDevice(kMirel, json::array({kP1, kP2}), nullptr);
    ptree tree = deviceTreeFixture("zml_waypoints.xml");

    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);

    // The new point keeps the device's whole name; the list stays in the
    // markup form and gets no device-form list of its own besides the
    // (empty) one the route download adds.
    EXPECT_EQ(childValues(tree, "zml.WayPoints", "Name"),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn on the north ridge"}));
    // The new point is the last one, with the device's time, degrees and type in markup form.
    const ptree& n = tree.get_child("zml.WayPoints").back().second;
    EXPECT_EQ(n.get<std::string>("Timestamp"), "2026-06-02T08:15:00");
    EXPECT_DOUBLE_EQ(n.get<double>("Location.Latitude"), 61.5);
    EXPECT_EQ(n.get<std::string>("Type"), "12");
    EXPECT_TRUE(tree.get_child("waypoints").empty());
    EXPECT_TRUE(tree.get_child("routes").empty());
    const json body = json::parse(server.requests()[1].body);
    EXPECT_EQ(names(body["Waypoints"]),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn on the north ridge"}));
    // Web positions go up in degrees, unchanged by the markup device's form.
    EXPECT_DOUBLE_EQ(body["Waypoints"][0]["Latitude"].get<double>(), 60.1699);
}

TEST_F(WaypointChains, FailuresEndTheSyncWithTheirCode)
{
    const std::string user = "/userdevices/" + kCorvane;
    struct Row {
        const char* name;
        std::function<void(WaypointChains&, ptree&)> setup;
        int32_t code;
        std::vector<std::string> calls;
        const char* logged;
    };
    // Each row breaks one step. A 401 on the first fetch ends with 2 after one call, a 500 on the
    // upload ends with 3 after two calls, and a tree without a serial ends with 6 before any
    // request.
    const std::vector<Row> rows = {
        {"unauthorized fetch",
         [](WaypointChains& t, ptree&) { t.store.script("GET", StandInReply::text(401, "{}")); }, 2,
         {"GET " + user}, nullptr},
        {"failed upload",
         [](WaypointChains& t, ptree&) { t.store.script("PUT", StandInReply::text(500, "{}")); }, 3,
         {"GET " + user, "PUT " + user}, nullptr},
        {"no serial", [](WaypointChains&, ptree& tree) { tree.get_child("device").erase("serial"); }, 6, {},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        registerDevice(kCorvane, json::array({kP1}), "/routes/1,/routes/2");
        addTwoRoutes();
        ptree tree = deviceTreeFixture("waypoints.xml");
        // The setup runs after the fixture is read, so the no-serial row can remove the serial
        // from this very tree.
        row.setup(*this, tree);
        EXPECT_EQ(facade.syncDeviceWaypoints(tree, true, true), row.code);
        EXPECT_EQ(calls(server), row.calls);
        // A failure before the routes leaves the tree without a routes list and with no point
        // carrying a route name.
        EXPECT_FALSE(tree.get_child_optional("routes")) << "no route is written";
        for (const std::string& name : childValues(tree, "waypoints", "routename"))
            EXPECT_EQ(name, "-");
        if (row.logged) {
            EXPECT_EQ(LogCapture::instance().count(row.logged), 1u);
        }
    }
}

// A route the web lists that does not come, or comes without what makes it a
// route: written without it, the device would lose that route. The routes'
// points share the device's store with the others, so the device keeps its
// whole list as it gave it (the web's new point comes at the next sync); the
// merged points are uploaded, and the caller is told a part was left out; the
// rest of the routes are not asked for.
TEST_F(WaypointChains, ARouteThatDoesNotComeLeavesTheDevicesRoutesAsTheyAre)
{
    const std::string user = "/userdevices/" + kCorvane;
    // Every row gets through the fetch, the upload and the second fetch before the routes fail.
    const std::vector<std::string> untilRoutes = {"GET " + user, "PUT " + user, "GET " + user};
    const auto through = [&](std::vector<std::string> more) {
        std::vector<std::string> all = untilRoutes;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Close mode ends the connection without any reply.
    StandInReply unanswered;
    unanswered.mode = StandInReply::Mode::Close;
    const json hike = {{"Distance", 12000}, {"RoutePointsURI", "/routes/p/b"}};
    struct Row {
        const char* name;
        std::function<void(WaypointChains&)> setup;
        std::vector<std::string> calls;
        const char* logged;
    };
    // A failed request (a missing route, 500, 503, no answer) stops at that route. A route that
    // comes but does not read still lets the next route be fetched, but no points are asked for. A
    // failing points document stops after the first one, p/a.
    const std::vector<Row> rows = {
        {"second of three routes missing",
         [](WaypointChains& t) {
             json document = userDeviceFixture(kCorvane);
             document["Waypoints"] = json::array({kP1, kP2});
             document["RouteURIs"] = "/routes/1,/routes/gone,/routes/2";
             t.store.registerDevice(kUser.email, document);
         },
         through({"GET /routes/1", "GET /routes/gone"}), "GetRoutes run FETCH_ROUTE /routes/gone 2"},
        {"route 500", [](WaypointChains& t) { t.routes.script("/routes/1", StandInReply::text(500, "{}")); },
         through({"GET /routes/1"}), "GetRoutes run FETCH_ROUTE /routes/1 "},
        {"route 503", [](WaypointChains& t) { t.routes.script("/routes/1", StandInReply::text(503, "{}")); },
         through({"GET /routes/1"}), "GetRoutes run FETCH_ROUTE /routes/1 "},
        {"route unanswered", [&](WaypointChains& t) { t.routes.script("/routes/1", unanswered); },
         through({"GET /routes/1"}), "GetRoutes run FETCH_ROUTE /routes/1 "},
        {"route null", [](WaypointChains& t) { t.routes.script("/routes/1", StandInReply::text(200, "null")); },
         through({"GET /routes/1", "GET /routes/2"}), "/routes/1 unreadable"},
        {"route without its name",
         [&](WaypointChains& t) { t.routes.script("/routes/1", StandInReply::text(200, hike.dump())); },
         through({"GET /routes/1", "GET /routes/2"}), "route /routes/1 unreadable: it has no Name"},
        {"route without its length",
         [](WaypointChains& t) {
             const json lakeside = {{"Name", "Lakeside"}, {"RoutePointsURI", "/routes/p/a"}};
             t.routes.script("/routes/1", StandInReply::text(200, lakeside.dump()));
         },
         through({"GET /routes/1", "GET /routes/2"}), "route /routes/1 unreadable: it has no Distance"},
        {"failed points request",
         [](WaypointChains& t) { t.routes.script("/routes/p/a", StandInReply::text(503, "{}")); },
         through({"GET /routes/1", "GET /routes/2", "GET /routes/p/a"}), nullptr},
        {"points empty body", [](WaypointChains& t) { t.routes.script("/routes/p/a", StandInReply::text(200, "")); },
         through({"GET /routes/1", "GET /routes/2", "GET /routes/p/a"}), nullptr},
        {"points without their list",
         [](WaypointChains& t) { t.routes.script("/routes/p/a", StandInReply::text(200, "{\"Name\":\"x\"}")); },
         through({"GET /routes/1", "GET /routes/2", "GET /routes/p/a"}), "/routes/p/a name no RoutePoints"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        // Every row starts from the same web record and routes; the row's setup then overrides one
        // piece.
        registerDevice(kCorvane, json::array({kP1, kP2}), "/routes/1,/routes/2");
        addTwoRoutes();
        row.setup(*this);
        ptree tree = deviceTreeFixture("waypoints.xml");
        // A route the device already holds, by its points.
        ptree start = tree.get_child("waypoints").front().second;
        start.put("name", "A");
        start.put("routename", "Old trail");
        start.put("routeindex", 0);
        tree.get_child("waypoints").push_back({"waypoint", start});
        // Taken after the extra point is added, so the comparison includes it.
        const ptree held = tree.get_child("waypoints");
        std::vector<std::string> leftOut;
        // Reports each serial whose routes or points were left out; here it must be called once,
        // for kCorvane.
        facade.setPartLeftOutObserver([&](const std::string& serial) { leftOut.push_back(serial); });
        // Log counts build up across rows, so the expectation is this baseline plus one.
        const std::size_t lines = LogCapture::instance().count("the device keeps its routes as they are");

        // Still 0: the left-out route is reported through the observer, not through the return
        // code.
        EXPECT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
        EXPECT_EQ(leftOut, (std::vector<std::string>{kCorvane}));
        EXPECT_EQ(calls(server), row.calls);
        EXPECT_FALSE(tree.get_child_optional("routes")) << "no route is written";
        EXPECT_EQ(tree.get_child("waypoints"), marksSettled(held))
            << "the device's list as it gave it, the marks the web took settled";
        // The merge itself still reaches the web: Summit cairn was uploaded.
        EXPECT_EQ(names(store.document(kCorvane)["Waypoints"]),
                  (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn"}));
        EXPECT_EQ(LogCapture::instance().count("the device keeps its routes as they are"), lines + 1);
        if (row.logged) {
            EXPECT_EQ(LogCapture::instance().count(row.logged), 1u);
        }
        LogCapture::instance().start();
    }
    // The observer captures leftOut by reference, so it is removed before that local goes away.
    facade.setPartLeftOutObserver(nullptr);
}

TEST_F(WaypointChains, WithoutRoutesOnlyTheFetchesAndEmptyLists)
{
    registerDevice(kCorvane, json::array(), nullptr);
    ptree tree = deviceTreeFixture("settings.xml");
    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
    const std::string user = "/userdevices/" + kCorvane;
    // The changes-only answer names no routes; the whole one is sure of it.
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GET " + user, "PUT " + user, "GET " + user, "GET " + user}));
    ASSERT_TRUE(tree.get_child_optional("waypoints"));
    EXPECT_TRUE(tree.get_child("waypoints").empty());
    ASSERT_TRUE(tree.get_child_optional("routes"));
    EXPECT_TRUE(tree.get_child("routes").empty());
    // The upload still sends an explicit empty list.
    EXPECT_EQ(json::parse(server.requests()[1].body)["Waypoints"], json::array());
}

// The fetch asks only for what changed, and such an answer may leave the
// lists out: they are not known to be empty, so the whole user device is
// fetched before either is read.
TEST_F(WaypointChains, ListsLeftOutOfTheChangesAreFetchedWhole)
{
    registerDevice(kCorvane, json::array({kP1, kP2}), "/routes/1,/routes/2");
    addTwoRoutes();
    // Changes-only answers now leave both lists out, so each such fetch is followed by a whole
    // one: two GETs before the upload and two after it.
    store.leaveListsOutOfChanges(true);
    ptree tree = deviceTreeFixture("waypoints.xml");

    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
    const std::string user = "/userdevices/" + kCorvane;
    ASSERT_EQ(calls(server), (std::vector<std::string>{"GET " + user, "GET " + user, "PUT " + user, "GET " + user,
                                                       "GET " + user, "GET /routes/1", "GET /routes/2",
                                                       "GET /routes/p/a", "GET /routes/p/b"}));
    const auto requests = server.requests();
    // Requests 0 and 3 are the changes-only fetches; 1 and 4 are the whole ones.
    for (std::size_t i : {0u, 3u})
        EXPECT_TRUE(requests[i].hasQuery("onlychangedsettings")) << i;
    for (std::size_t i : {1u, 4u})
        EXPECT_FALSE(requests[i].hasQuery("onlychangedsettings")) << i;
    const std::vector<std::string> merged = {"Harbour view", "Old mill", "Summit cairn"};
    EXPECT_EQ(names(store.document(kCorvane)["Waypoints"]), merged);
    EXPECT_EQ(childValues(tree, "waypoints", "name"),
              (std::vector<std::string>{"Harbour view", "Old mill", "Summit cairn", "Bridge", "A", "B"}));
    EXPECT_EQ(childValues(tree, "routes", "name"), (std::vector<std::string>{"Lakeside", "Hike"}));
}

// The points' own whole fetch (behind a changes-only answer that left the
// list out) comes without the list, with something else in its place, or
// not at all. A whole user device always names its points, so none of these
// is "the web holds none": read so, the merge would take the device's
// unmarked points off it and put the device's list over the web's. The
// device's tree stays as it gave it (a markup device's list with its marks,
// and a web point without its time leaves that list so as well), the web is
// sent nothing, the caller is told a part was left out, and the routes are
// not asked for.
TEST_F(WaypointChains, PointsTheWebDoesNotGiveWholeAreLeftOut)
{
    // The whole document with an empty route list; changes below is the same document without
    // RouteURIs.
    json whole = userDeviceFixture(kCorvane);
    whole["RouteURIs"] = "";
    json listNoObject = whole;
    listNoObject["Waypoints"] = {{"Error", "busy"}};
    // A markup device's web record with its second point short of a member.
    const auto mirelShortOf = [](const char* member) {
        json point = kP2;
        point.erase(member);
        json document = userDeviceFixture(kMirel);
        document["Waypoints"] = json::array({kP1, point});
        return document;
    };
    // Three markup records, each with the second web point missing its time, its name or its type.
    const json noTime = mirelShortOf("CreationLocalTime"), noName = mirelShortOf("Name"),
               noType = mirelShortOf("Type");
    json changes = whole;
    changes.erase("RouteURIs");
    // The answer to the first user-device GET: a changes-only document.
    const StandInReply changesOnly = StandInReply::text(200, changes.dump());
    StandInReply unanswered;
    unanswered.mode = StandInReply::Mode::Close;
    struct Row {
        const char* name;
        std::string serial;
        const char* fixture;
        // The answers of the user-device GETs, in order (the store's own
        // where none is given).
        std::vector<StandInReply> answers;
        // The number of user-device GETs expected. It is two where the whole fetch is the one that
        // fails, and one where the changes-only fetch fails or the markup record does not read.
        std::size_t requests;
        // A markup device's web record.
        const json* mirelDocument = nullptr;
    };
    // In these rows the whole fetch lacks the list, gives an object, fails with 503, gives null or
    // gets no reply; or the changes-only fetch fails; or a markup device's web point is missing a
    // member.
    const std::vector<Row> rows = {
        {"no Waypoints", kCorvane, "waypoints.xml", {changesOnly, StandInReply::text(200, whole.dump())}, 2},
        {"Waypoints not a list", kCorvane, "waypoints.xml",
         {changesOnly, StandInReply::text(200, listNoObject.dump())}, 2},
        {"503", kCorvane, "waypoints.xml", {changesOnly, StandInReply::text(503, "{}")}, 2},
        {"null", kCorvane, "waypoints.xml", {changesOnly, StandInReply::text(200, "null")}, 2},
        {"unanswered", kCorvane, "waypoints.xml", {changesOnly, unanswered}, 2},
        {"503 to the changes-only fetch", kCorvane, "waypoints.xml", {StandInReply::text(503, "{}")}, 1},
        {"markup device, a web point without its time", kMirel, "zml_waypoints.xml", {}, 1, &noTime},
        {"markup device, a web point without its name", kMirel, "zml_waypoints.xml", {}, 1, &noName},
        {"markup device, a web point without its type", kMirel, "zml_waypoints.xml", {}, 1, &noType},
    };
    std::vector<std::string> leftOut;
    facade.setPartLeftOutObserver([&](const std::string& serial) { leftOut.push_back(serial); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        leftOut.clear();
        registerDevice(row.serial, json::array({kP1, kP2}), "/routes/1");
        // The markup record is registered after the plain one for the same serial.
        if (row.mirelDocument)
            store.registerDevice(kUser.email, *row.mirelDocument);
        addTwoRoutes();
        const std::string user = "/userdevices/" + row.serial;
        for (const StandInReply& answer : row.answers)
            store.script("GET", answer);
        // A snapshot of the web list: nothing may be uploaded over it.
        const json webBefore = store.document(row.serial)["Waypoints"];
        const ptree fixture = deviceTreeFixture(row.fixture);
        ptree tree = fixture;
        // Baseline, since log counts build up across rows.
        const std::size_t lines = LogCapture::instance().count("the device keeps its points and routes as they are");

        EXPECT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
        EXPECT_EQ(leftOut, std::vector<std::string>{row.serial});
        // Only user-device GETs: no upload and no route request.
        EXPECT_EQ(calls(server), std::vector<std::string>(row.requests, "GET " + user));
        // The whole tree, marks included, must compare equal to the fixture.
        EXPECT_EQ(tree, fixture) << "the device's points and routes as it gave them";
        EXPECT_EQ(store.document(row.serial)["Waypoints"], webBefore);
        EXPECT_EQ(LogCapture::instance().count("the device keeps its points and routes as they are"), lines + 1);
    }
    facade.setPartLeftOutObserver(nullptr);
}

// A whole user device that holds no points names an empty list: the web
// then holds none, and of the device's points only those made on it stay.
TEST_F(WaypointChains, AUserDeviceWithoutPointsKeepsOnlyThePointsMadeOnTheDevice)
{
    // The calls are a changes-only fetch and a whole fetch, the upload, then the same pair again
    // before the routes.
    json document = userDeviceFixture(kCorvane);
    document.erase("Waypoints");
    document.erase("RouteURIs");
    store.registerDevice(kUser.email, document);
    ptree tree = deviceTreeFixture("waypoints.xml");
    ptree gone = tree.get_child("waypoints").front().second;
    gone.put("name", "Gone");
    gone.put("action", "delete");
    // A point marked for deletion that the web never held; it must not come back.
    tree.get_child("waypoints").push_back({"waypoint", gone});

    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
    const std::string user = "/userdevices/" + kCorvane;
    ASSERT_EQ(calls(server),
              (std::vector<std::string>{"GET " + user, "GET " + user, "PUT " + user, "GET " + user, "GET " + user}));
    // Of the fixture's points only the new Summit cairn survives: unmarked points are dropped and
    // Gone is deleted.
    const std::vector<std::string> kept = {"Summit cairn"};
    EXPECT_EQ(childValues(tree, "waypoints", "name"), kept);
    // Request 2 is the upload, after the two fetches.
    EXPECT_EQ(names(json::parse(server.requests()[2].body)["Waypoints"]), kept);
    EXPECT_EQ(names(store.document(kCorvane)["Waypoints"]), kept);
    ASSERT_TRUE(tree.get_child_optional("routes"));
    EXPECT_TRUE(tree.get_child("routes").empty());
}

// A route answer that does not read fails the download: written without it,
// the device's route store would lose that route. The tree gets no route, and
// the routes are left out.
TEST_F(WaypointChains, UnreadableRouteAnswersFailTheDownload)
{
    // A middle byte has bits flipped and six bytes are cut from the end, so the test expects the
    // decompression to fail.
    std::string damaged = Ridodu::gzipCompress("[{\"Latitude\":61.0,\"Longitude\":24.0}]");
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
    damaged.resize(damaged.size() - 6);
    // Two bytes longer than kMaxRoutePointsText once the brackets are counted.
    const std::string huge = "[" + std::string(Ridodu::kMaxRoutePointsText, ' ') + "]";
    struct Row {
        const char* name;
        const char* path;
        std::string body;
    };
    // Each row spoils one document: the route body, a missing points URI or distance, or the
    // points in plain or compressed form, down to one point's coordinate.
    const std::vector<Row> rows = {
        {"route document not JSON", "/routes/2", "<html>busy</html>"},
        {"route without points URI", "/routes/2", R"({"Name":"Lakeside","Distance":5})"},
        {"route without its length", "/routes/2", R"({"Name":"Lakeside","RoutePointsURI":"/routes/p/a"})"},
        {"points not JSON", "/routes/p/a", "{\"RoutePoints\":"},
        {"bad Base64", "/routes/p/a", R"({"CompressedRoutePoints":"@@@@"})"},
        {"damaged gzip",
         "/routes/p/a", json{{"CompressedRoutePoints", Ridodu::encodeBase64(damaged)}}.dump()},
        {"over the cap", "/routes/p/a", json{{"CompressedRoutePoints", Ridodu::compressToBase64(huge)}}.dump()},
        {"compressed text not JSON",
         "/routes/p/a", json{{"CompressedRoutePoints", Ridodu::compressToBase64("[{\"Latitude\":")}}.dump()},
        {"points not a list", "/routes/p/a", R"({"RoutePoints":{"Error":"busy"}})"},
        {"compressed points not a list",
         "/routes/p/a", json{{"CompressedRoutePoints", Ridodu::compressToBase64("{\"Error\":\"busy\"}")}}.dump()},
        {"a point without its latitude", "/routes/p/a",
         R"({"RoutePoints":[{"Latitude":61.0,"Longitude":24.0},{"Longitude":24.01}]})"},
        {"a compressed point without its longitude", "/routes/p/a",
         json{{"CompressedRoutePoints", Ridodu::compressToBase64(R"([{"Latitude":61.0}])")}}.dump()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        registerDevice(kCorvane, json::array(), "/routes/1,/routes/2");
        addTwoRoutes();
        // row.body is served at row.path for this row.
        routes.addRaw(row.path, row.body);
        ptree tree = deviceTreeFixture("waypoints.xml");
        const ptree held = tree.get_child("waypoints");
        // Baseline for error lines, which build up across rows.
        const std::size_t errorsBefore = LogCapture::instance().count("[ERROR]");
        bool leftOut = false;
        // Any left-out report counts here; the serial is not checked.
        facade.setPartLeftOutObserver([&](const std::string&) { leftOut = true; });
        EXPECT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
        EXPECT_TRUE(leftOut);
        facade.setPartLeftOutObserver(nullptr);
        // A spoiled answer leaves no routes list in the tree at all.
        EXPECT_FALSE(tree.get_child_optional("routes"));
        EXPECT_EQ(tree.get_child("waypoints"), marksSettled(held))
            << "the device's list as it gave it, the marks the web took settled";
        // At least one error line is logged for the spoiled answer.
        EXPECT_GE(LogCapture::instance().count("[ERROR]"), errorsBefore + 1);
    }
}

TEST_F(WaypointChains, ALaterRouteWithTheSamePointsWinsAndEmptyPointsAddNothing)
{
    registerDevice(kCorvane, json::array(), "/routes/1,/routes/2,/routes/3");
    addTwoRoutes();
    // Route 3 shares Hike's points URI and gives its distance as text with a fraction.
    routes.addRoute("/routes/3", {{"Name", "Hike again"}, {"Distance", "12.5"}, {"RoutePointsURI", "/routes/p/b"}});
    // Lakeside's points are now an empty list.
    routes.addPoints("/routes/p/a", json::array(), true);
    ptree tree = deviceTreeFixture("settings.xml");
    ASSERT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
    // Three user-device calls, three routes and two points documents make 8. p/b is fetched once,
    // although two routes share it.
    EXPECT_EQ(server.requestCount(), 8u) << "three routes, two points documents";
    // Route 3 replaces Hike, which has the same points, and Lakeside, with no points, adds no
    // route.
    EXPECT_EQ(childValues(tree, "routes", "name"), (std::vector<std::string>{"Hike again"}));
    EXPECT_EQ(childValues(tree, "routes", "distance"), (std::vector<std::string>{"0"})) << "not an integer";
    EXPECT_EQ(childValues(tree, "waypoints", "routename"), (std::vector<std::string>{"Hike again", "Hike again"}));
    // Neither case counts as a part left out.
    EXPECT_EQ(LogCapture::instance().count("left out"), 0u);
}

TEST_F(WaypointChains, AMissingAdapterLeavesTheRoutesOutWithAnErrorLine)
{
    std::string definitions = sourceFile("config/ServiceAdapter.xml");
    // The routepoints tree is cut from the definitions text. 7 is the length of </tree>, so the
    // closing tag is removed too.
    const std::size_t start = definitions.find("<tree name=\"routepoints\">");
    ASSERT_NE(start, std::string::npos);
    definitions.erase(start, definitions.find("</tree>", start) + 7 - start);
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions));

    registerDevice(kCorvane, json::array({kP1}), "/routes/1,/routes/2");
    addTwoRoutes();
    ptree tree = deviceTreeFixture("waypoints.xml");
    bool leftOut = false;
    facade.setPartLeftOutObserver([&](const std::string&) { leftOut = true; });
    // Without the routepoints adapter the sync still returns 0. The routes are reported as left
    // out, and an error line names routepoints.
    EXPECT_EQ(facade.syncDeviceWaypoints(tree, true, true), 0);
    EXPECT_TRUE(leftOut);
    facade.setPartLeftOutObserver(nullptr);
    EXPECT_FALSE(tree.get_child_optional("routes"));
    EXPECT_GE(LogCapture::instance().count("routepoints"), 1u);
    bool errorNamesIt = false;
    // Looks for a single line that carries both ERROR and routepoints.
    for (const std::string& line : LogCapture::instance().lines())
        errorNamesIt |= line.find("ERROR") != std::string::npos && line.find("routepoints") != std::string::npos;
    EXPECT_TRUE(errorNamesIt);
    // The full definitions are loaded again so that the changed set does not reach later tests.
    loadShippedDefinitions();
}

// --- tables without the web service

ptree point(const std::string& name, const std::string& time, double lat, double lon)
{
    ptree p;
    p.put("name", name);
    // An empty time leaves the timestamp member out altogether.
    if (!time.empty())
        p.put("timestamp", time);
    p.put("latitude", lat);
    p.put("longitude", lon);
    return p;
}

TEST(WaypointMatching, NameTimeAndPosition)
{
    // Names match on their first 15 bytes (Lookout tower n). Times 59 s apart either way match,
    // and 61 s apart do not. Positions 0.9 apart in both coordinates match, and 1.0 apart in one
    // do not. A missing or unreadable time never matches.
    const ptree base = point("Lookout tower north", "2026-05-01T10:00:00", 1.0, 2.0);
    struct Row {
        const char* name;
        ptree other;
        bool match;
    } rows[] = {
        {"same", base, true},
        {"differs after 15 bytes", point("Lookout tower nXXXX", "2026-05-01T10:00:00", 1.0, 2.0), true},
        {"differs within 15 bytes", point("Lookout tower Xorth", "2026-05-01T10:00:00", 1.0, 2.0), false},
        {"59 s", point("Lookout tower north", "2026-05-01T10:00:59", 1.0, 2.0), true},
        {"59 s before", point("Lookout tower north", "2026-05-01T09:59:01", 1.0, 2.0), true},
        {"61 s", point("Lookout tower north", "2026-05-01T10:01:01", 1.0, 2.0), false},
        {"an hour", point("Lookout tower north", "2026-05-01T11:00:00", 1.0, 2.0), false},
        {"0.9 apart", point("Lookout tower north", "2026-05-01T10:00:30", 1.9, 1.1), true},
        {"1.0 apart", point("Lookout tower north", "2026-05-01T10:00:00", 2.0, 2.0), false},
        {"no timestamp", point("Lookout tower north", "", 1.0, 2.0), false},
        {"unreadable timestamp", point("Lookout tower north", "yesterday", 1.0, 2.0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With false the other point is read in device form, as base is.
        EXPECT_EQ(Ridodu::waypointsMatch(base, row.other, false, "t"), row.match);
    }
    const ptree late = point("Gate", "2026-05-01T23:59:50", 0, 0);
    // Only 20 s apart but on different days, and still no match.
    EXPECT_FALSE(Ridodu::waypointsMatch(late, point("Gate", "2026-05-02T00:00:10", 0, 0), false, "t"));

    // Two nameless points carry different defaults and never match.
    ptree a = point("x", "2026-05-01T10:00:00", 0, 0);
    a.erase("name");
    EXPECT_FALSE(Ridodu::waypointsMatch(a, a, false, "t"));

    ptree zml;
    zml.put("Name", "Lookout tower north and more");
    zml.put("Timestamp", "2026-05-01T10:00:20");
    zml.put("Location.Latitude", 1.5);
    zml.put("Location.Longitude", 2.5);
    // true reads the other point in markup form: the same first 15 name bytes, 20 s later, and 0.5
    // off in each coordinate.
    EXPECT_TRUE(Ridodu::waypointsMatch(base, zml, true, "t"));
}

class MergeSteps : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
    }

    // Runs the merge on `tree` with the web list `web`; returns its code.
    Ridodu::ReturnCode merge(ptree& tree, const json& web)
    {
        // The merge step runs on its own, without the facade or the server. The context gets the
        // device tree and an answer tree made from the web list wrapped under Waypoints.
        auto data = std::make_shared<Ridodu::PSContextData>();
        data->userTag = "u***";
        data->deviceTree = &tree;
        data->answerTree = Ridodu::JSONAdapter::deserializeToPtree(json{{"Waypoints", web}}.dump(), false);
        Ridodu::ConvertAndMergeDevicePOIs step;
        return step.run(data);
    }
};

ptree deviceForm(const json& web, const char* action)
{
    ptree p;
    p.put("name", web["Name"].get<std::string>());
    p.put("timestamp", web["CreationLocalTime"].get<std::string>());
    // Device form holds radians; no type is written.
    p.put("latitude", radians(web["Latitude"].get<double>()));
    p.put("longitude", radians(web["Longitude"].get<double>()));
    if (action)
        p.put("action", action);
    return p;
}

TEST_F(MergeSteps, MarksDecideWhatTheListKeeps)
{
    json p1Later = kP1;
    // Five minutes later, outside the matching window, so a deletion of kP1 does not match it.
    p1Later["CreationLocalTime"] = "2026-05-01T10:05:00";
    json n = {{"Name", "Ferry"}, {"Latitude", 60.3}, {"Longitude", 25.1}, {"CreationLocalTime", "2026-07-01T07:00:00"}};
    json noTime = kP2;
    noTime.erase("CreationLocalTime");
    struct Row {
        const char* name;
        json web;
        std::vector<std::pair<json, const char*>> device;
        std::vector<std::string> expected;
        Ridodu::ReturnCode code = Ridodu::OK;
    };
    json noPosition = kP2;
    noPosition.erase("Latitude");
    // The result is the web list with deleted matches removed and new unmatched points added.
    // Unmarked device points and points with an unknown mark are dropped, and a deletion of a new
    // point cancels it.
    const std::vector<Row> rows = {
        {"deleted point leaves, unmarked device points are dropped",
         json::array({kP1, kP2}), {{kP1, "delete"}, {kP2, nullptr}}, {"Old mill"}},
        {"only the first of two equal entries goes", json::array({kP1, kP2, kP1}), {{kP1, "delete"}},
         {"Old mill", "Harbour view"}},
        {"a deletion that matches nothing", json::array({p1Later}), {{kP1, "delete"}}, {"Harbour view"}},
        {"a deletion after a new point removes it again", json::array(), {{n, "new"}, {n, "delete"}}, {}},
        {"an unknown action is not carried over", json::array({kP1}), {{n, "moved"}}, {"Harbour view"}},
        // A web point without its time or position does not read: the
        // device keeps its list as it gave it, marks and all.
        {"a web entry without timestamp", json::array({kP1, noTime}), {{kP2, "delete"}}, {"Old mill"},
         Ridodu::GENERAL_ERROR},
        {"a web entry without latitude", json::array({noPosition}), {{kP1, "new"}}, {"Harbour view"},
         Ridodu::GENERAL_ERROR},
        {"a new point the web holds already", json::array({kP1}), {{kP1, "new"}}, {"Harbour view"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ptree tree;
        tree.put("device.serial", kCorvane);
        for (const auto& d : row.device)
            tree.add_child("waypoints.waypoint", deviceForm(d.first, d.second));
        ASSERT_EQ(merge(tree, row.web), row.code);
        // On GENERAL_ERROR the expected names are the device's own points, left as given.
        EXPECT_EQ(childValues(tree, "waypoints", "name"), row.expected);
    }
}

// A point as a markup device keeps it: its position in degrees.
ptree markupForm(const json& web, const char* action)
{
    ptree p;
    p.put("Name", web["Name"].get<std::string>());
    p.put("Timestamp", web["CreationLocalTime"].get<std::string>());
    p.put("Location.Latitude", web["Latitude"].get<double>());
    p.put("Location.Longitude", web["Longitude"].get<double>());
    if (action)
        p.put("action", action);
    return p;
}

TEST_F(MergeSteps, MarkupPointsMeetTheWebListInItsOwnUnits)
{
    json n = {{"Name", "Ferry"}, {"Latitude", 60.3}, {"Longitude", 25.1}, {"CreationLocalTime", "2026-07-01T07:00:00"}};
    struct Row {
        const char* name;
        std::vector<std::pair<json, const char*>> device;
        std::vector<std::string> expected;
    };
    // The web list is kP1 and kP2 in every row; a new point it already holds is not added twice.
    const std::vector<Row> rows = {
        {"a point deleted on the device leaves", {{kP1, "delete"}, {kP2, nullptr}}, {"Old mill"}},
        {"a new point the web holds already", {{kP2, "new"}}, {"Harbour view", "Old mill"}},
        {"a new point", {{n, "new"}}, {"Harbour view", "Old mill", "Ferry"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ptree tree;
        tree.put("device.serial", kMirel);
        for (const auto& d : row.device)
            tree.add_child("zml.WayPoints.WayPoint", markupForm(d.first, d.second));
        ASSERT_EQ(merge(tree, json::array({kP1, kP2})), Ridodu::OK);
        EXPECT_EQ(childValues(tree, "zml.WayPoints", "Name"), row.expected);
        // Back in degrees, where the web and the device had them.
        for (const auto& [key, point] : tree.get_child("zml.WayPoints")) {
            const std::string name = point.get<std::string>("Name");
            // Picks the web point each name came from, to compare positions.
            const json& web = name == "Ferry" ? n : name == "Old mill" ? kP2 : kP1;
            EXPECT_NEAR(point.get<double>("Location.Latitude"), web["Latitude"].get<double>(), 1e-9) << name;
            EXPECT_NEAR(point.get<double>("Location.Longitude"), web["Longitude"].get<double>(), 1e-9) << name;
        }
    }
}

TEST_F(MergeSteps, NothingOnTheDeviceTakesTheWebList)
{
    ptree tree;
    tree.put("device.serial", kCorvane);
    // A device with no points takes the web list as it is.
    ASSERT_EQ(merge(tree, json::array({kP2})), Ridodu::OK);
    EXPECT_EQ(childValues(tree, "waypoints", "name"), (std::vector<std::string>{"Old mill"}));
    ptree none;
    // With both lists empty, the device-form list is still created, empty.
    ASSERT_EQ(merge(none, json::array()), Ridodu::OK);
    ASSERT_TRUE(none.get_child_optional("waypoints"));
    EXPECT_TRUE(none.get_child("waypoints").empty());
}

TEST(RouteAltitude, RoundsOrIsUnknown)
{
    struct Row {
        const char* text;
        uint16_t expected;
    } rows[] = {{"310.4", 310}, {"310.5", 311}, {"0", 0}, {"-0.2", 65535}, {"-3.2", 65535},
                {"65534.4", 65534}, {"65534.5", 65535}, {"70000", 65535}, {"high", 65535}, {"1e400", 65535}};
    // Values round half up. Any negative value (even -0.2, which would round to 0), values
    // rounding to 65535 or more, text that does not read, and 1e400 all give 65535.
    for (const Row& row : rows) {
        ptree doc;
        doc.put("AscentAltitude", row.text);
        EXPECT_EQ(Ridodu::routeAltitude(doc, "AscentAltitude"), row.expected) << row.text;
    }
    // A missing member is also 65535.
    EXPECT_EQ(Ridodu::routeAltitude(ptree(), "AscentAltitude"), 65535);
}

TEST(RouteUris, SplitAtCommasWithoutEmptyPieces)
{
    // Empty pieces are dropped but blanks are kept, so /routes/2 keeps its trailing blank.
    EXPECT_EQ(Ridodu::splitRouteUris(",/routes/1,,/routes/2 ,"),
              (std::vector<std::string>{"/routes/1", "/routes/2 "}));
    EXPECT_TRUE(Ridodu::splitRouteUris("").empty());
}

TEST(RouteNames, TakenNamesGetTheNextNumber)
{
    struct Row {
        std::vector<std::string> taken;
        std::string name;
        std::string expected;
    };
    // 15 characters in 19 bytes: shortened by whole characters.
    const std::string utf8Base = "J\u00e4rvenp\u00e4\u00e4 j\u00e4rvi";
    // A free name is kept. A taken one gets a number after a blank, or its own trailing number
    // plus one (Lap10 becomes Lap 11), and an all-digit name counts as text. Names are compared
    // and cut at 15 bytes, so Mountain loop north becomes Mountain loop 1 (15 bytes), and the
    // taken Mountain loop nXYZ already blocks it. An empty name gives Route 0.
    const std::vector<Row> rows = {
        {{}, "Hike", "Hike"},
        {{"Hike"}, "Hike", "Hike 1"},
        {{"Run 5"}, "Run 5", "Run 6"},
        {{"Lap10"}, "Lap10", "Lap 11"},
        {{"2019"}, "2019", "2019 1"},
        {{"Mountain loop north"}, "Mountain loop north", "Mountain loop 1"},
        {{"Mountain loop nXYZ"}, "Mountain loop north", "Mountain loop 1"},
        {{"Hike", "Hike 1", "Hike 2"}, "Hike", "Hike 3"},
        {{}, "", "Route 0"},
        {{"Route 0"}, "\xE2\x80\x94 dash", "Route 1"},
        {{"Free but long name here"}, "Free but long", "Free but long"},
        {{utf8Base}, utf8Base, "J\u00e4rvenp\u00e4\u00e4  1"},
        {{"Lap 9223372036854775807"}, "Lap 9223372036854775807", "Lap 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ptree tree;
        for (const std::string& taken : row.taken) {
            ptree wp;
            wp.put("routename", taken);
            // Each taken name sits on a point of the tree's waypoints list, which is where the
            // function looks.
            tree.add_child("waypoints.waypoint", wp);
        }
        std::string name = row.name;
        // For the 19-byte name the cut keeps whole characters up to 13 bytes, which is Järvenpää
        // and a blank, and adds " 1" to reach 15. The largest 64-bit count cannot go up, and that
        // row expects Lap 1.
        Ridodu::makeRouteNameUnique(tree, name, "t");
        EXPECT_EQ(name, row.expected);
    }
}

TEST(RouteNames, HopelessNumbersGiveUp)
{
    // A number too long to sit beside a blank in 15 bytes keeps its prefix
    // however far it counts.
    ptree tree;
    ptree wp;
    wp.put("routename", " 100000000000000000");
    tree.add_child("waypoints.waypoint", wp);
    std::string name = " 100000000000000000";
    Ridodu::makeRouteNameUnique(tree, name, "t");
    // Once every number fails, the name falls back to Unknown.
    EXPECT_EQ(name, "Unknown");
}

class RouteLimits : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
    }

    // Builds a route of the given number of points under RoutePoints.RoutePoints, 1e-4 apart in
    // latitude.
    static StateMachine::ActivityContextData::RouteInfo route(const std::string& name, std::size_t points)
    {
        StateMachine::ActivityContextData::RouteInfo info;
        info.name = name;
        for (std::size_t i = 0; i < points; ++i) {
            ptree p;
            p.put("Latitude", 60.0 + static_cast<double>(i) * 1e-4);
            p.put("Longitude", 25.0);
            info.points.add_child("RoutePoints.RoutePoints", p);
        }
        return info;
    }
};

TEST_F(RouteLimits, TheFirstRoutesThatFitAreKept)
{
    Ridodu::PSContextData::RouteMap many;
    // Keys are zero-padded so that key order is numeric order: /p/00 to /p/50, one point each.
    for (int i = 0; i < 51; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "/p/%02d", i);
        many[key] = route("R" + std::to_string(i), 1);
    }
    ptree tree;
    Ridodu::processRouteUriToDeviceTree(many, tree, "t");
    // Routes beyond kMaxDeviceRoutes are cut from the end: R49 is the last one kept, and one line
    // logs the rest as left out.
    ASSERT_EQ(tree.get_child("routes").size(), Ridodu::kMaxDeviceRoutes);
    EXPECT_EQ(tree.get_child("routes").back().second.get<std::string>("name"), "R49");
    EXPECT_EQ(LogCapture::instance().count("left out: the device takes 50 routes"), 1u);

    // Key order here is by text: /p/0, /p/1, /p/10, /p/2 up to /p/9, then /p/9x. Long has one
    // point too many and goes. The ten full routes fill kMaxDeviceRoutePoints exactly, so Small,
    // last in order, no longer fits.
    Ridodu::PSContextData::RouteMap big;
    big["/p/0"] = route("Long", Ridodu::kMaxPointsPerRoute + 1);
    for (int i = 1; i <= 10; ++i)
        big["/p/" + std::to_string(i)] = route("Full" + std::to_string(i), Ridodu::kMaxPointsPerRoute);
    big["/p/9x"] = route("Small", 1);
    ptree full;
    Ridodu::processRouteUriToDeviceTree(big, full, "t");
    std::size_t points = 0;
    for (const auto& r : full.get_child("routes"))
        points += r.second.get<std::size_t>("pointcount");
    EXPECT_EQ(full.get_child("routes").size(), 10u);
    EXPECT_EQ(points, Ridodu::kMaxDeviceRoutePoints);
    // Full1 comes first once Long is gone.
    EXPECT_EQ(childValues(full, "routes", "name").front(), "Full1");
    EXPECT_EQ(LogCapture::instance().count("route /p/0 left out: 1001 points"), 1u);
    EXPECT_EQ(LogCapture::instance().count("route /p/9x left out: 1 points more"), 1u);
}

TEST_F(RouteLimits, RouteNamesAreFreeAmongTheTreesRoutes)
{
    ptree tree;
    ptree wp;
    wp.put("name", "Start");
    wp.put("routename", "Hike");
    tree.add_child("waypoints.waypoint", wp);
    Ridodu::PSContextData::RouteMap two;
    two["/p/a"] = route("Hike", 2);
    two["/p/b"] = route("Hike", 2);
    Ridodu::processRouteUriToDeviceTree(two, tree, "t");
    EXPECT_EQ(childValues(tree, "routes", "name"), (std::vector<std::string>{"Hike 1", "Hike 2"}));
    EXPECT_EQ(childValues(tree, "waypoints", "routename"),
              (std::vector<std::string>{"Hike", "Hike 1", "Hike 1", "Hike 2", "Hike 2"}));
}

} // namespace
} // namespace tests_Web_test_waypoint_chains
