#pragma once

// The web service's route resources for the stand-in web service: route
// documents and their route-points documents, by path. A route-points
// document is kept as its array of points and served either compressed
// ("CompressedRoutePoints": gzip and Base64 of the array's JSON text) or
// plain ("RoutePoints"). Every request must carry the credentials set on the
// server (401 otherwise); an unknown path answers 404. Scripted answers take
// the place of the stored document for one request each. Thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "WebStandIn.h"

namespace TestSupport {

class RouteResources {
public:
    using json = nlohmann::json;

    // Serves every path below `prefix` ("/routes/" by default) on `server`,
    // which must outlive the resources' use.
    explicit RouteResources(WebStandIn& server, const std::string& prefix = "/routes/");

    void addRoute(const std::string& path, const json& document);
    void addPoints(const std::string& path, const json& points, bool compressed);
    // Any body as the stored answer of `path` (a damaged document).
    void addRaw(const std::string& path, const std::string& body);
    // The next answer to `path`, once.
    void script(const std::string& path, StandInReply reply);

private:
    StandInReply answer(const RecordedRequest& request);

    std::mutex mMutex;
    std::map<std::string, std::string> mBodies;
    std::map<std::string, std::deque<StandInReply>> mScripts;
};

} // namespace TestSupport
