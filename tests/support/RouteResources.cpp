/*
 * Serves GET requests under one path prefix from two tables kept under one mutex: stored bodies by
 * path and queues of one-off scripted replies by path. The add methods fill the bodies, script
 * queues replies, and answer, which the server calls for each request, uses a queued reply before
 * the stored body.
 */
#include "RouteResources.h"

#include "Tarvo/REST/CompressedText.h"

namespace TestSupport {

RouteResources::RouteResources(WebStandIn& server, const std::string& prefix)
{
    server.onPrefix("GET", prefix, [this](const RecordedRequest& request) { return answer(request); },
                    WebStandIn::kAllCredentials);
}

void RouteResources::addRoute(const std::string& path, const json& document)
{
    addRaw(path, document.dump());
}

void RouteResources::addPoints(const std::string& path, const json& points, bool compressed)
{
    json document = json::object();
    // A compressed document carries the points' JSON text passed through compressToBase64; either
    // way the stored body is the wrapping object's text.
    if (compressed)
        document["CompressedRoutePoints"] = Ridodu::compressToBase64(points.dump());
    else
        document["RoutePoints"] = points;
    addRaw(path, document.dump());
}

void RouteResources::addRaw(const std::string& path, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A later add for the same path replaces the earlier body.
    mBodies[path] = body;
}

void RouteResources::script(const std::string& path, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[path].push_back(std::move(reply));
}

StandInReply RouteResources::answer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // find rather than indexing, so a request to a path that was never scripted adds no empty
    // queue.
    auto scripted = mScripts.find(request.path);
    if (scripted != mScripts.end() && !scripted->second.empty()) {
        StandInReply reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        return reply;
    }
    auto it = mBodies.find(request.path);
    if (it == mBodies.end())
        return StandInReply::text(404, "{\"Error\":\"unknown route\"}");
    return StandInReply::text(200, it->second);
}

} // namespace TestSupport
