#include "Tarvo/REST/PathovaServiceWaypoints.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"

namespace Ridodu {

const std::string ConvertAndMergeDevicePOIs::ID = "ConvertAndMergeDevicePOIs";
const std::string UpdatePOIs::ID = "UpdatePOIs";
const std::string GetRoutes::ID = "GetRoutes";
const std::string GetRoutePoints::ID = "GetRoutePoints";
const std::string ProcessRouteUriToDeviceTree::ID = "ProcessRouteUriToDeviceTree";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::deviceTree;
using StepSupport::connection;
using StepSupport::treeAdapter;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;
using RouteInfo = StateMachine::ActivityContextData::RouteInfo;

constexpr const char* kDeviceAdapter = "device";
constexpr const char* kWaypointsAdapter = "waypoints";
constexpr const char* kRoutePointsAdapter = "routepoints";
constexpr const char* kZmlToRestAdapter = "waypoint_zml2rest";
constexpr const char* kRestToZmlAdapter = "waypoints_zml2rest";
constexpr const char* kWaypoints = "waypoints";
constexpr const char* kZmlWaypoints = "zml.WayPoints";
constexpr const char* kRoutes = "routes";
constexpr const char* kWebWaypoints = "Waypoints";
constexpr const char* kRouteUris = "RouteURIs";
constexpr int kStartPointType = 23;
constexpr int kEndPointType = 24;

std::string prefix(const std::string& text)
{
    return text.substr(0, kDeviceNameBytes);
}

// A coordinate as the tree holds it; 0 when missing or not a number.
double coordinate(const ptree& point, const char* path)
{
    boost::optional<std::string> text = point.get_optional<std::string>(path);
    if (!text)
        return 0;
    std::optional<double> value = ValueText::parseDouble(*text);
    return value ? *value : 0;
}

bool sameSpot(double a, double b)
{
    // The difference truncated toward zero must be 0.
    return std::fabs(a - b) < 1.0;
}

// The time of a point, or nothing (with a DEBUG line) when it has none or
// one that does not read.
boost::optional<boost::posix_time::ptime> timeOf(const ptree& point, const char* key, const std::string& tag)
{
    boost::optional<std::string> text = point.get_optional<std::string>(key);
    if (!text) {
        TLOG_DEBUG("[%s] %s: a waypoint without %s matches nothing", tag.c_str(), "waypointsMatch", key);
        return boost::none;
    }
    try {
        return ::Util::StringToTime(*text);
    } catch (const std::exception&) {
        TLOG_DEBUG("[%s] %s: unreadable %s <%s>, the waypoint matches nothing", tag.c_str(), "waypointsMatch", key,
                   text->c_str());
        return boost::none;
    }
}

// A changes-only answer may leave out a member that did not change on the
// web; read as missing, a list would be taken for an empty one.
ReturnCode fetchWholeUserDeviceFor(const ContextDataPtr& data, const char* member, const std::string& operation)
{
    PSContextData& ps = board(data);
    if (data->full || ps.answerTree.get_child_optional(member))
        return OK;
    TLOG_DEBUG("[%s] %s %s: the answer leaves %s out; fetching the whole user device", tagOf(data).c_str(),
               operation.c_str(), "run", member);
    // Only this fetch asks for the whole document: the flag is the call's.
    struct Restore {
        bool& flag;
        ~Restore() { flag = false; }
    } restore{data->full};
    data->full = true;
    GetUserDevice fetch;
    return fetch.run(data);
}

// A route the web lists that did not come, or did not read: written without
// it the device's route store would lose that route, and the points and
// settings do not depend on the routes. So the device keeps its routes as it
// holds them, the rest of the sync goes on, and the caller is told that this
// part was left out (the next sync tries it again).
ReturnCode leaveRoutesOut(const ContextDataPtr& data, const std::string& operation)
{
    TLOG_ERROR("[%s] %s %s the routes did not all come from the web; the device keeps its routes as they are",
               tagOf(data).c_str(), operation.c_str(), "run");
    board(data).routesLeftOut = true;
    return GENERAL_ERROR;
}

// The web's points could not be had whole: the device keeps its points and
// routes as it holds them, marks and all, the web is sent nothing, and the
// caller is told that this part was left out (the next sync asks again).
ReturnCode leavePointsOut(const ContextDataPtr& data, const std::string& operation, const std::string& why)
{
    TLOG_ERROR("[%s] %s %s %s; the device keeps its points and routes as they are", tagOf(data).c_str(),
               operation.c_str(), "run", Tarvo::maskSecrets(why).c_str());
    board(data).pointsLeftOut = true;
    return GENERAL_ERROR;
}

} // namespace

// --- the matching rule

bool waypointsMatch(const ptree& entry, const ptree& point, bool zml, const std::string& tag)
{
    const std::string pointName = point.get<std::string>(zml ? "Name" : "name", "unknown2");
    if (prefix(entry.get<std::string>("name", "unknown1")) != prefix(pointName))
        return false;

    boost::optional<boost::posix_time::ptime> a = timeOf(entry, "timestamp", tag);
    if (!a)
        return false;
    boost::optional<boost::posix_time::ptime> b = timeOf(point, zml ? "Timestamp" : "timestamp", tag);
    if (!b)
        return false;
    if (a->date() != b->date())
        return false;
    const boost::posix_time::time_duration apart = *a - *b;
    if (apart.hours() != 0 || apart.minutes() != 0)
        return false;

    return sameSpot(coordinate(entry, "latitude"), coordinate(point, zml ? "Location.Latitude" : "latitude")) &&
           sameSpot(coordinate(entry, "longitude"), coordinate(point, zml ? "Location.Longitude" : "longitude"));
}

// --- ConvertAndMergeDevicePOIs

namespace {

// Removes the first entry of the list that matches `point`.
void removeFirstMatch(ptree& list, const ptree& point, bool zml, const std::string& tag)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (waypointsMatch(it->second, point, zml, tag)) {
            TLOG_DEBUG("[%s] %s %s: Found <%s> matching waypoint to delete.", tag.c_str(),
                       ConvertAndMergeDevicePOIs::ID.c_str(), "run",
                       it->second.get<std::string>("name", "unknown1").c_str());
            list.erase(it);
            return;
        }
    }
}

bool holdsMatch(const ptree& list, const ptree& point, bool zml, const std::string& tag)
{
    for (const auto& entry : list) {
        if (waypointsMatch(entry.second, point, zml, tag))
            return true;
    }
    return false;
}

} // namespace

ReturnCode ConvertAndMergeDevicePOIs::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    const char* id = ID.c_str();
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), id, "run");
    try {
        PSContextData& ps = board(data);
        ptree& tree = deviceTree(ps);
        std::shared_ptr<const TreeAdapter> waypoints = treeAdapter(kWaypointsAdapter, tag);

        // The points' own whole fetch failing fails the points alone: the
        // settings do not depend on them.
        const ReturnCode fetched = fetchWholeUserDeviceFor(data, kWebWaypoints, ID);
        if (fetched != OK)
            return StepSupport::leavesPartOut(fetched)
                       ? leavePointsOut(data, ID, "the whole user device could not be fetched")
                       : fetched;
        // A whole user device always names its points, with an empty list
        // for none: one without the list is a short answer, and read as "the
        // web holds none" the merge would take the device's points off it
        // or put the device's list over the web's.
        auto web = ps.answerTree.get_child_optional(kWebWaypoints);
        if (!web)
            return leavePointsOut(data, ID, "the whole user device names no Waypoints");
        if (!JSONAdapter::isListNode(*web, kWebWaypoints))
            return leavePointsOut(data, ID, "the user device's Waypoints is not a list");
        // Without its time a point would reach the device with a made-up one
        // (a markup device could not write it at all) and go back to the web
        // with none; without its position it would stand at 0,0; without its
        // name or type it would reach the device blank and go back to the web
        // over the point it was, with null in their place.
        for (const auto& child : *web)
            for (const char* member : {"CreationLocalTime", "Latitude", "Longitude", "Name", "Type"})
                if (!child.second.get_child_optional(member))
                    return leavePointsOut(data, ID, std::string("a web point has no ") + member);
        // A record made from the device's own body just now holds no points
        // of the device's: its empty list stands for none of them, so the
        // device's list, with its marks applied, is the list of both sides.
        const bool deviceListStands = ps.registered && web->empty();
        if (deviceListStands)
            TLOG_DEBUG("[%s] %s %s: the device was registered just now: the device's list stands", tag.c_str(), id,
                       "run");
        ptree list;
        for (const auto& child : *web) {
            ptree entry;
            waypoints->convert(entry, child.second, true, tag);
            TLOG_DEBUG("[%s] %s %s: Added waypoint <%s> from PV to working tree path", tag.c_str(), id, "run",
                       entry.get<std::string>("name", "unknown").c_str());
            list.push_back({"waypoint", entry});
        }

        const bool zml = !tree.get_child_optional(kWaypoints) && tree.get_child_optional(kZmlWaypoints);
        if (auto device = tree.get_child_optional(kWaypoints)) {
            const ptree points = *device;
            for (const auto& child : points) {
                const ptree& point = child.second;
                const std::string name = point.get<std::string>("name", "unknown");
                boost::optional<std::string> action = point.get_optional<std::string>("action");
                if (!action) {
                    TLOG_DEBUG("[%s] %s %s: Unchanged waypoint <%s>", tag.c_str(), id, "run", name.c_str());
                    // A route's points come again with its route.
                    if (deviceListStands && !point.get_child_optional("routename"))
                        list.push_back({"waypoint", point});
                } else if (*action == "delete") {
                    TLOG_DEBUG("[%s] %s %s: Deleting waypoint <%s> from working tree. It was deleted on device",
                               tag.c_str(), id, "run", name.c_str());
                    removeFirstMatch(list, point, false, tag);
                } else if (*action == "new") {
                    if (holdsMatch(list, point, false, tag)) {
                        TLOG_DEBUG("[%s] %s %s: New waypoint <%s> is already in the list", tag.c_str(), id, "run",
                                   name.c_str());
                        continue;
                    }
                    TLOG_DEBUG("[%s] %s %s: Adding new waypoint <%s> from device to working tree", tag.c_str(), id,
                               "run", name.c_str());
                    list.push_back({"waypoint", point});
                } else {
                    TLOG_DEBUG("[%s] %s %s: Unknown waypoint action %s", tag.c_str(), id, "run", action->c_str());
                }
            }
        } else if (zml) {
            std::shared_ptr<const TreeAdapter> zmlToRest = treeAdapter(kZmlToRestAdapter, tag);
            // A markup point in the working list's form: the markup holds
            // its position in degrees, the list in radians, so a point is
            // compared and added only after the same rules the list went
            // through.
            auto inListForm = [&](const ptree& point) {
                ptree web;
                zmlToRest->convert(web, point, false, tag);
                ptree entry;
                waypoints->convert(entry, web, true, tag);
                // The device's whole name, whatever the rules make of it.
                entry.put("name", point.get<std::string>("Name", "unknown2"));
                return entry;
            };
            const ptree points = tree.get_child(kZmlWaypoints);
            for (const auto& child : points) {
                const ptree& point = child.second;
                const std::string name = point.get<std::string>("Name", "unknown");
                boost::optional<std::string> action = point.get_optional<std::string>("action");
                if (!action) {
                    TLOG_DEBUG("[%s] %s %s: Unchanged ZML waypoint <%s>", tag.c_str(), id, "run", name.c_str());
                    if (deviceListStands)
                        list.push_back({"waypoint", inListForm(point)});
                } else if (*action == "delete") {
                    TLOG_DEBUG("[%s] %s %s: Deleting ZML waypoint <%s> from working tree. It was deleted on device",
                               tag.c_str(), id, "run", name.c_str());
                    removeFirstMatch(list, inListForm(point), false, tag);
                } else if (*action == "new") {
                    ptree entry = inListForm(point);
                    if (holdsMatch(list, entry, false, tag)) {
                        TLOG_DEBUG("[%s] %s %s: New ZML waypoint <%s> is already in the list", tag.c_str(), id,
                                   "run", name.c_str());
                        continue;
                    }
                    TLOG_DEBUG("[%s] %s %s: Adding new ZML waypoint <%s> from device to working tree", tag.c_str(),
                               id, "run", name.c_str());
                    list.push_back({"waypoint", entry});
                } else {
                    TLOG_DEBUG("[%s] %s %s: Unknown waypoint action %s", tag.c_str(), id, "run", action->c_str());
                }
            }
        }

        // Everything is converted before the tree changes, so a failure
        // leaves the device's list as it was.
        if (tree.get_child_optional(kZmlWaypoints)) {
            std::shared_ptr<const TreeAdapter> restToZml = treeAdapter(kRestToZmlAdapter, tag);
            ptree zmlList;
            for (const auto& entry : list) {
                ptree web;
                waypoints->convert(web, entry.second, false, tag);
                ptree converted;
                restToZml->convert(converted, web, true, tag);
                zmlList.push_back({"WayPoint", converted.get_child("zml.WayPoints.WayPoint")});
            }
            tree.put_child(kZmlWaypoints, zmlList);
        } else {
            tree.put_child(kWaypoints, list);
        }
        return OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode ConvertAndMergeDevicePOIs::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                               const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

// --- UpdatePOIs

ReturnCode UpdatePOIs::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s: Entering phase 4", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        const ptree& tree = deviceTree(ps);
        std::shared_ptr<const TreeAdapter> device = treeAdapter(kDeviceAdapter, tag);
        ptree web;
        device->convert(web, tree, false, tag);
        nlohmann::json document = JSONAdapter::convert(web, device->rules(), nullptr, true);

        nlohmann::json list = nlohmann::json::array();
        auto points = tree.get_child_optional(kWaypoints);
        auto zmlPoints = tree.get_child_optional(kZmlWaypoints);
        const ptree* source = nullptr;
        const char* adapterName = nullptr;
        if (points && !points->empty()) {
            source = &*points;
            adapterName = kWaypointsAdapter;
        } else if (zmlPoints && !zmlPoints->empty()) {
            source = &*zmlPoints;
            adapterName = kZmlToRestAdapter;
        }
        if (source) {
            std::shared_ptr<const TreeAdapter> rules = treeAdapter(adapterName, tag);
            for (const auto& child : *source) {
                ptree converted;
                rules->convert(converted, child.second, false, tag);
                list.push_back(JSONAdapter::convert(converted, rules->rules(), nullptr, true));
            }
        }
        document["Waypoints"] = list;
        ps.requestBody = JSONAdapter::serialize(document);
        return response(data, OK, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return response(data, GENERAL_ERROR, "", "");
    }
}

ReturnCode UpdatePOIs::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

// --- routes: helpers

std::vector<std::string> splitRouteUris(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty())
            pieces.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

uint16_t routeAltitude(const ptree& document, const std::string& member)
{
    boost::optional<std::string> text = document.get_optional<std::string>(member);
    if (!text)
        return RouteInfo::kUnknownAltitude;
    std::optional<double> value = ValueText::parseDouble(*text);
    if (!value || *value < 0)
        return RouteInfo::kUnknownAltitude;
    const double rounded = std::trunc(*value + 0.5);
    if (rounded > RouteInfo::kUnknownAltitude - 1)
        return RouteInfo::kUnknownAltitude;
    return static_cast<uint16_t>(rounded);
}

namespace {

// A route document as a record; false (with an ERROR line) when it cannot
// be used.
bool readRouteDocument(const std::string& uri, const std::string& body, RouteInfo& record, std::string& key,
                       const std::string& tag)
{
    ptree document;
    try {
        document = JSONAdapter::deserializeToPtree(body, false);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] %s %s route %s unreadable: %s", tag.c_str(), GetRoutes::ID.c_str(), "response",
                   uri.c_str(), Tarvo::maskSecrets(e.what()).c_str());
        return false;
    }
    key = document.get<std::string>("RoutePointsURI", "");
    if (key.empty()) {
        TLOG_ERROR("[%s] %s %s route %s unreadable: it names no RoutePointsURI", tag.c_str(),
                   GetRoutes::ID.c_str(), "response", uri.c_str());
        return false;
    }
    // Without its name the route would reach the device under a made-up one.
    boost::optional<std::string> name = document.get_optional<std::string>("Name");
    if (!name) {
        TLOG_ERROR("[%s] %s %s route %s unreadable: it has no Name", tag.c_str(), GetRoutes::ID.c_str(),
                   "response", uri.c_str());
        return false;
    }
    // Nor without its length: the device would show the route as 0 m long.
    boost::optional<std::string> distance = document.get_optional<std::string>("Distance");
    if (!distance) {
        TLOG_ERROR("[%s] %s %s route %s unreadable: it has no Distance", tag.c_str(), GetRoutes::ID.c_str(),
                   "response", uri.c_str());
        return false;
    }
    record.uri = uri;
    record.name = *name;
    record.lastModified = document.get<std::string>("LastModificationDate", "none");
    const std::optional<int64_t> parsed = ValueText::parseSigned(*distance, INT32_MIN, INT32_MAX);
    record.distance = parsed ? static_cast<int32_t>(*parsed) : 0;
    record.ascent = routeAltitude(document, "AscentAltitude");
    record.descent = routeAltitude(document, "DescentAltitude");
    return true;
}

// The common end of both route responses: one answer fewer awaited.
ReturnCode settleRouteAnswer(StateMachine::ActivityContextData& data)
{
    const int32_t outstanding = data.routeCounterDown();
    const ReturnCode status = data.getProcessedRoutesStatus();
    if (outstanding == 0)
        return status;
    if (status == OK)
        data.serviceCode = 7;
    return PENDING;
}

} // namespace

// --- GetUserDeviceForPoints

ReturnCode GetUserDeviceForPoints::run(ContextDataPtr data)
{
    const ReturnCode code = GetUserDevice::run(data);
    if (code == OK || code == UNAUTHORIZED || code == PENDING)
        return code;
    return leavePointsOut(data, ID, "the user device could not be fetched");
}

// --- GetUserDeviceForRoutes

ReturnCode GetUserDeviceForRoutes::run(ContextDataPtr data)
{
    const ReturnCode code = GetUserDevice::run(data);
    if (code == OK || code == UNAUTHORIZED || code == PENDING)
        return code;
    return leaveRoutesOut(data, ID);
}

// --- GetRoutes

ReturnCode GetRoutes::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    std::vector<std::string> uris;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        // The routes' own fetch failing fails the routes alone: the points
        // and the settings do not depend on them.
        if (fetchWholeUserDeviceFor(data, kRouteUris, ID) != OK)
            return leaveRoutesOut(data, ID);
        // A whole document always names the routes, with an empty text when
        // the user has none: one without the list is a short answer, and
        // taken as "no routes" it would empty the device's route store.
        auto listed = ps.answerTree.get_child_optional(kRouteUris);
        if (!listed)
            throw std::runtime_error("the user device's whole answer names no RouteURIs");
        if (listed && !listed->empty())
            throw std::runtime_error("the user device's RouteURIs is not a text");
        uris = splitRouteUris(listed ? listed->data() : std::string());
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return leaveRoutesOut(data, ID);
    }
    ReturnCode last = OK;
    for (const std::string& uri : uris) {
        std::string body;
        const ReturnCode code = conn->getRoute(uri, body);
        data->routeCounterUp(1);
        last = response(data, code, uri, body);
        if (code != OK && last != PENDING) {
            TLOG_ERROR("[%s] %s %s FETCH_ROUTE %s %d", tag.c_str(), ID.c_str(), "run",
                       Tarvo::maskSecrets(uri).c_str(), static_cast<int>(code));
            return leaveRoutesOut(data, ID);
        }
    }
    // An answer that came but did not read.
    if (last != OK && last != PENDING)
        return leaveRoutesOut(data, ID);
    return last;
}

ReturnCode GetRoutes::response(ContextDataPtr data, ReturnCode code, const std::string& uri, const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "response");
    if (code == PENDING) {
        data->serviceCode = 7;
        return PENDING;
    }
    const ReturnCode status = data->getProcessedRoutesStatus();
    if (code != OK) {
        if (status == OK) {
            data->serviceCode = 3;
            data->setProcessedRoutesStatus(code);
        }
    } else if (status == OK) {
        RouteInfo record;
        std::string key;
        if (readRouteDocument(uri, body, record, key, tag)) {
            data->saveRouteResponse(key, record);
            data->serviceCode = 0;
        } else {
            // Without it the device's route store would be rewritten one
            // route short.
            data->serviceCode = 3;
            data->setProcessedRoutesStatus(GENERAL_ERROR);
        }
    }
    return settleRouteAnswer(*data);
}

// --- GetRoutePoints

bool GetRoutePoints::hasRoutes(ContextDataPtr data)
{
    return !data->getSavedRouteResponses().empty();
}

ReturnCode GetRoutePoints::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    try {
        if (!hasRoutes(data))
            return OK;
        std::shared_ptr<PVConn> conn = connection(board(data));
        const StateMachine::ActivityContextData::RouteMap routes = data->getSavedRouteResponses();
        ReturnCode last = OK;
        for (const auto& route : routes) {
            std::string body;
            const ReturnCode code = conn->getRoutePoints(route.first, body);
            data->routeCounterUp(1);
            last = response(data, code, route.first, body);
            if (last != OK && last != PENDING) {
                data->serviceCode = 3;
                return leaveRoutesOut(data, ID);
            }
        }
        return last;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return leaveRoutesOut(data, ID);
    }
}

ReturnCode GetRoutePoints::response(ContextDataPtr data, ReturnCode code, const std::string& key,
                                    const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "response");
    if (code == PENDING) {
        data->serviceCode = 7;
        return PENDING;
    }
    const ReturnCode status = data->getProcessedRoutesStatus();
    if (code != OK) {
        if (status == OK) {
            data->serviceCode = 3;
            data->setProcessedRoutesStatus(code);
        }
    } else if (status == OK) {
        data->serviceCode = 0;
        try {
            ptree document = JSONAdapter::deserializeToPtree(body, false);
            // A document without its points is not a route without points:
            // read as one, the route would be dropped from the device.
            if (!document.get_child_optional("CompressedRoutePoints") && !document.get_child_optional("RoutePoints"))
                throw std::runtime_error("the points of route " + Tarvo::maskSecrets(key) + " name no RoutePoints");
            data->saveRoutePointsResponse(key, document);
        } catch (const std::exception& e) {
            handleException(data, "response", e.what());
            data->setProcessedRoutesStatus(GENERAL_ERROR);
        }
    }
    return settleRouteAnswer(*data);
}

// --- route names

bool isRouteNameAlreadyUsed(const ptree& tree, const std::string& name, const std::string& tag)
{
    if (auto waypoints = tree.get_child_optional(kWaypoints)) {
        const std::string wanted = prefix(name);
        for (const auto& child : *waypoints) {
            if (prefix(child.second.get<std::string>("routename", "")) == wanted) {
                TLOG_DEBUG("[%s] %s, route name <%s> was already being used", tag.c_str(), "isRouteNameAlreadyUsed",
                           name.c_str());
                return true;
            }
        }
    }
    TLOG_DEBUG("[%s] %s,route name <%s> was free", tag.c_str(), "isRouteNameAlreadyUsed", name.c_str());
    return false;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string trimBlanks(const std::string& text)
{
    const char* blanks = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Drops the last character of a UTF-8 text: its continuation bytes and the
// byte that leads them.
void dropLastCharacter(std::string& text)
{
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty())
        text.pop_back();
}

} // namespace

void makeRouteNameUnique(const ptree& tree, std::string& name, const std::string& tag)
{
    const char* id = "makeRouteNameUnique";
    try {
        if (name.empty() || static_cast<unsigned char>(name[0]) >= 224) {
            TLOG_TRACE("PathovaService: changing route name from <%s> to <Route 0>", name.c_str());
            name = "Route 0";
        }
        // Every try below makes a name of at most 15 bytes that no earlier
        // try made (the number grows), so one more try than there are
        // waypoints finds a free one. Only numbers too long to fit beside a
        // blank in 15 bytes can keep a taken prefix; they give up.
        auto waypoints = tree.get_child_optional(kWaypoints);
        std::size_t triesLeft = (waypoints ? waypoints->size() : 0) + 1;
        while (isRouteNameAlreadyUsed(tree, name, tag)) {
            if (triesLeft-- == 0)
                throw std::runtime_error("no free route name");
            std::size_t digits = name.size();
            while (digits > 0 && isDigit(name[digits - 1]))
                --digits;
            std::string base = name;
            int64_t number = 1;
            if (digits < name.size() && digits > 0) {
                base = trimBlanks(name.substr(0, digits));
                std::optional<int64_t> value = ValueText::parseSigned(name.substr(digits), 0, INT64_MAX - 1);
                number = value ? *value + 1 : 1;
            }
            TLOG_TRACE("[%s] %s, changing route name from: base name <%s>, number %lld", tag.c_str(), id,
                       base.c_str(), static_cast<long long>(number));
            const std::string digitsText = std::to_string(number);
            while (!base.empty() && base.size() + 1 + digitsText.size() > kDeviceNameBytes)
                dropLastCharacter(base);
            name = base + " " + digitsText;
            TLOG_TRACE("[%s] %s, changed route name to <%s>", tag.c_str(), id, name.c_str());
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] - %s Exception %s", tag.c_str(), id, e.what());
        name = "Unknown";
    }
}

// --- route points

void uncompressRoutePoints(ptree& routeTree, const std::string& tag)
{
    auto compressed = routeTree.get_child_optional("CompressedRoutePoints");
    if (!compressed)
        return;
    TLOG_TRACE("[%s] %s, found compressed route points, uncompressing", tag.c_str(), "uncompressRoutePoints");
    const std::string text = decompressFromBase64(compressed->data(), kMaxRoutePointsText);
    ptree parsed = JSONAdapter::deserializeToPtree("{\"RoutePoints\":" + text + "}", true);
    ptree points = parsed.get_child("RoutePoints", ptree());
    routeTree.erase("CompressedRoutePoints");
    routeTree.put_child("RoutePoints", points);
}

namespace {

// A "Type" of 0 to 255 and a "Name": a named point of the route.
bool isRouteWaypoint(const ptree& point)
{
    boost::optional<std::string> type = point.get_optional<std::string>("Type");
    return type && ValueText::parseUnsigned(*type, 255) && point.get_child_optional("Name");
}

void addWaypoint(ptree& tree, ptree waypoint, const std::string& routeName, unsigned index,
                 const std::string& timestamp)
{
    waypoint.put("routename", routeName);
    waypoint.put("routeindex", index);
    waypoint.put("timestamp", timestamp);
    tree.add_child("waypoints.waypoint", waypoint);
}

} // namespace

void convertRoutePointsToWaypoints(const ptree& routeTree, const std::string& name, const std::string& timestamp,
                                   uint32_t distance, uint16_t ascent, uint16_t descent, ptree& tree,
                                   const std::string& tag)
{
    const char* id = "convertRoutePointsToWaypoints";
    std::shared_ptr<const TreeAdapter> waypoints = treeAdapter(kWaypointsAdapter, tag);
    std::shared_ptr<const TreeAdapter> routePoints = treeAdapter(kRoutePointsAdapter, tag);
    auto points = routeTree.get_child_optional("RoutePoints");
    if (!points)
        return;
    TLOG_TRACE("[%s] %s, found uncompressed route points", tag.c_str(), id);

    ptree route;
    unsigned index = 0;
    unsigned count = 0;
    bool named = false;
    const ptree* first = nullptr;
    const ptree* last = nullptr;
    for (const auto& child : *points) {
        const ptree& point = child.second;
        if (!first && (!point.empty() || !point.data().empty()))
            first = &point;
        last = &point;
        if (isRouteWaypoint(point)) {
            ptree waypoint;
            waypoints->convert(waypoint, point, true, tag);
            TLOG_TRACE("[%s] %s, found route waypoint <%s>", tag.c_str(), id,
                       point.get<std::string>("Name").c_str());
            addWaypoint(tree, waypoint, name, index++, timestamp);
            named = true;
        }
        ptree converted;
        routePoints->convert(converted, point, true, tag);
        TLOG_TRACE("[%s] %s, added routepoint with type %d", tag.c_str(), id, converted.get<int>("type", 88));
        route.add_child("routepoints.routepoint", converted);
        ++count;
    }
    if (!route.get_child_optional("routepoints"))
        return;

    TLOG_TRACE("[%s] %s,routepoints exist for route <%s>, add to device tree", tag.c_str(), id, name.c_str());
    route.put("name", name);
    route.put("pointcount", count);
    route.put("distance", distance);
    route.put("ascent", ascent);
    route.put("descent", descent);
    tree.add_child("routes.route", route);
    if (named)
        return;

    TLOG_INFO("[%s] %s,no waypoints for route <%s>, force adding start point and end point", tag.c_str(), id,
              name.c_str());
    const ptree& start = first ? *first : *last;
    ptree a;
    waypoints->convert(a, start, true, tag);
    a.put("name", "A");
    a.put("type", kStartPointType);
    addWaypoint(tree, a, name, 0, timestamp);
    ptree b;
    waypoints->convert(b, *last, true, tag);
    b.put("name", "B");
    b.put("type", kEndPointType);
    addWaypoint(tree, b, name, 1, timestamp);
}

ReturnCode processRouteUriToDeviceTree(const StateMachine::ActivityContextData::RouteMap& routes, ptree& tree,
                                       const std::string& tag)
{
    const char* id = "processRouteUriToDeviceTree";
    TLOG_TRACE("[%s] %s", tag.c_str(), id);
    try {
        // Both adapters up front: without them no route is written at all.
        treeAdapter(kWaypointsAdapter, tag);
        treeAdapter(kRoutePointsAdapter, tag);

        std::size_t routeCount = 0;
        std::size_t pointCount = 0;
        if (auto existing = tree.get_child_optional(kRoutes)) {
            for (const auto& route : *existing) {
                ++routeCount;
                if (auto points = route.second.get_child_optional("routepoints"))
                    pointCount += points->size();
            }
        }

        for (const auto& entry : routes) {
            const RouteInfo& record = entry.second;
            const std::string uri = Tarvo::maskSecrets(entry.first);
            ptree points = record.points;
            // Points that do not read fail the download: the route store is
            // rewritten whole, and one route short it would lose that route.
            uncompressRoutePoints(points, tag);
            auto list = points.get_child_optional("RoutePoints");
            if (list && !JSONAdapter::isListNode(*list, "RoutePoints"))
                throw std::runtime_error("the points of route " + uri + " are not a list");
            // A point without its position would lead the route through 0,0.
            if (list)
                for (const auto& point : *list)
                    for (const char* member : {"Latitude", "Longitude"})
                        if (!point.second.get_child_optional(member))
                            throw std::runtime_error("a point of route " + uri + " has no " + member);
            const std::size_t count = list ? list->size() : 0;
            if (count == 0)
                continue;
            if (routeCount >= kMaxDeviceRoutes) {
                TLOG_ERROR("[%s] %s, route %s left out: the device takes %zu routes", tag.c_str(), id, uri.c_str(),
                           kMaxDeviceRoutes);
                continue;
            }
            if (count > kMaxPointsPerRoute) {
                TLOG_ERROR("[%s] %s, route %s left out: %zu points, the device takes %zu a route", tag.c_str(), id,
                           uri.c_str(), count, kMaxPointsPerRoute);
                continue;
            }
            if (pointCount + count > kMaxDeviceRoutePoints) {
                TLOG_ERROR("[%s] %s, route %s left out: %zu points more than the device's %zu in all", tag.c_str(),
                           id, uri.c_str(), count, kMaxDeviceRoutePoints);
                continue;
            }
            std::string name = record.name;
            makeRouteNameUnique(tree, name, tag);
            convertRoutePointsToWaypoints(points, name, record.lastModified, static_cast<uint32_t>(record.distance),
                                          record.ascent, record.descent, tree, tag);
            ++routeCount;
            pointCount += count;
        }

        if (!tree.get_child_optional(kWaypoints))
            tree.put_child(kWaypoints, ptree());
        if (!tree.get_child_optional(kRoutes))
            tree.put_child(kRoutes, ptree());
        return OK;
    } catch (const std::exception& e) {
        TLOG_DEBUG("[%s] %s, Execption: %s", tag.c_str(), id, e.what());
        throw;
    }
}

// --- ProcessRouteUriToDeviceTree

ReturnCode ProcessRouteUriToDeviceTree::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        ptree& tree = deviceTree(ps);
        const StateMachine::ActivityContextData::RouteMap routes = ps.getSavedRouteResponses();
        // All routes or none: a failure leaves the tree as it was.
        ptree written = tree;
        processRouteUriToDeviceTree(routes, written, tag);
        tree.swap(written);
        return OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return leaveRoutesOut(data, ID);
    }
}

ReturnCode ProcessRouteUriToDeviceTree::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                                 const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

} // namespace Ridodu
