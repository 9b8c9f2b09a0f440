#pragma once

// The steps of the waypoint chains: merging the device's points of interest
// with the user-device document's "Waypoints" and sending the merged list
// back, and downloading the user's routes into the device tree.
//
// Points of interest. The device tree holds them in one of two forms:
//   "waypoints.waypoint"   name, timestamp, latitude, longitude (radians on the
//                          first-generation wrist computer), type, action
//   "zml.WayPoints.WayPoint"  Name, Timestamp, Location.Latitude,
//                          Location.Longitude, Type, action
// "action" marks what the user did on the device since the last sync: "new"
// or "delete". The merged list is the web list, less the first entry that
// matches each deleted point, plus each new point that no entry matches yet
// (a device keeps its marks until it is saved, so the same point arrives as
// "new" again after a sync that did not reach the device).
//
// Routes travel from the web to the device only: "RouteURIs" of the
// user-device document names the route documents, each of which names its
// route-points document ("RoutePointsURI"). Routes reach the tree as
// "routes.route" and their named points as "waypoints.waypoint" with
// "routename" and "routeindex"; a route without named points gets a start
// point "A" and an end point "B".
//
// All state of a call lives on its blackboard (Ridodu::PSContextData); the
// steps run on the caller's thread. Route answers are web service input: a
// route whose document or points cannot be read is left out with an ERROR
// line, the others are still written; a failed request ends the chain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContextData.h"
#include "Tarvo/REST/PathovaServiceSettings.h"

namespace Ridodu {

// The decompressed route-points text of one route. The service sends at most
// 1000 points a route, a few hundred bytes each; anything near this is not a
// route but a stream built to exhaust memory.
constexpr std::size_t kMaxRoutePointsText = 4 * 1024 * 1024;

// What the wrist computers' route store takes; a save beyond any of them is
// refused whole, so the download keeps the routes that fit.
constexpr std::size_t kMaxDeviceRoutes = 50;
constexpr std::size_t kMaxPointsPerRoute = 1000;
constexpr std::size_t kMaxDeviceRoutePoints = 10000;

// Names on the device hold 15 bytes; names are compared on those.
constexpr std::size_t kDeviceNameBytes = 15;

// Whether the working-list entry `entry` (device form) is the same point as
// the device point `point` (device form, or ZML form when `zml`): the first
// 15 bytes of the names, the same calendar day less than a minute apart, and
// each coordinate less than 1.0 apart in the units the trees hold. A point
// whose timestamp is missing or unreadable matches nothing.
bool waypointsMatch(const boost::property_tree::ptree& entry, const boost::property_tree::ptree& point, bool zml,
                    const std::string& tag);

// "RouteURIs" split at ",", empty pieces dropped, pieces kept as they are.
std::vector<std::string> splitRouteUris(const std::string& text);

// Ascent or descent of a route document member: the value rounded to whole
// metres when it is at least 0 and rounds to at most 65534, else 65535.
uint16_t routeAltitude(const boost::property_tree::ptree& document, const std::string& member);

// True when a waypoint of the tree belongs to a route whose name shares its
// first 15 bytes with `name`.
bool isRouteNameAlreadyUsed(const boost::property_tree::ptree& tree, const std::string& name,
                            const std::string& tag);

// Makes `name` free among the tree's route names: "Run 5" -> "Run 6",
// "Lap10" -> "Lap 11", "2019" -> "2019 1", shortened to 15 bytes at a
// character boundary. An empty name, or one whose first byte is 224 or more,
// starts as "Route 0". Always ends; when no free name turns up within as
// many tries as the tree has waypoints, the name becomes "Unknown".
void makeRouteNameUnique(const boost::property_tree::ptree& tree, std::string& name, const std::string& tag);

// Replaces "CompressedRoutePoints" (Base64 of gzip of a JSON array) by
// "RoutePoints". Throws CompressedTextError for a damaged stream or one whose
// text passes kMaxRoutePointsText, std::runtime_error for text that is not
// JSON; the tree is unchanged then.
void uncompressRoutePoints(boost::property_tree::ptree& routeTree, const std::string& tag);

// Appends one route and its waypoints (or "A" and "B") to the tree; a route
// without points adds nothing.
void convertRoutePointsToWaypoints(const boost::property_tree::ptree& routeTree, const std::string& name,
                                   const std::string& timestamp, uint32_t distance, uint16_t ascent,
                                   uint16_t descent, boost::property_tree::ptree& tree, const std::string& tag);

// Writes every route of `routes` in key order into the tree, within the
// device limits, and makes sure "waypoints" and "routes" exist. Returns 0;
// a missing tree adapter or a tree error is passed on.
ReturnCode processRouteUriToDeviceTree(const StateMachine::ActivityContextData::RouteMap& routes,
                                       boost::property_tree::ptree& tree, const std::string& tag);

// Merges the device's marked points with the web list into the device tree.
RIDODU_SETTINGS_STEP(ConvertAndMergeDevicePOIs);

// Builds the user-device document of the device tree with the merged list as
// "Waypoints", as the request body of UpdateUserDevice.
RIDODU_SETTINGS_STEP(UpdatePOIs);

// The points chain's GET of the user device (the same step, named alike).
// Failing for any reason but a refused user or a pending answer, it fails
// the points (and the routes behind them) alone: the device keeps both as it
// holds them and the settings still reach it (see PSContextData::pointsLeftOut).
class GetUserDeviceForPoints : public GetUserDevice {
public:
    ReturnCode run(StateMachine::ContextDataPtr data) override;
};

// The routes chain's GET of the user device (the same step, named alike).
// Failing for any reason but a refused user or a pending answer, it fails
// the routes alone: the device keeps its routes as it holds them and the
// points and settings still reach it (see PSContextData::routesLeftOut).
class GetUserDeviceForRoutes : public GetUserDevice {
public:
    ReturnCode run(StateMachine::ContextDataPtr data) override;
};

// GET of every route that "RouteURIs" names; a failed GET stops with 3.
RIDODU_SETTINGS_STEP(GetRoutes);

// GET of every saved route's points, in route-points URI order; a failed GET
// stops with 3.
class GetRoutePoints : public StateMachine::Operation {
public:
    static const std::string ID;
    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& key,
                        const std::string& body) override;
    virtual bool hasRoutes(StateMachine::ContextDataPtr data);
};

// Writes the saved routes into the device tree.
RIDODU_SETTINGS_STEP(ProcessRouteUriToDeviceTree);

} // namespace Ridodu
