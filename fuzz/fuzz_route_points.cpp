// Route points as the web service sends them, through the download's writer
// with the shipped definitions: the first byte picks whether the rest is the
// gzip stream (Base64-encoded here) or the Base64 text itself. Whatever
// arrives, the decoder stays within its cap, the route is written or the
// download fails with an exception of its own, and the device limits hold.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PathovaServiceWaypoints.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_route_points {
namespace {

void loadDefinitions()
{
    static const bool loaded = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return ServiceAdapterFactory::appInstance().initFromFile(std::string(TARVO_SOURCE_DIR) +
                                                                 "/config/ServiceAdapter.xml");
    }();
    if (!loaded)
        std::abort();
}

} // namespace

TARVO_FUZZ_TARGET(route_points)
{
    loadDefinitions();
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = (data[0] & 1) ? rest : Ridodu::encodeBase64(rest);

    boost::property_tree::ptree points;
    points.put("CompressedRoutePoints", text);
    try {
        boost::property_tree::ptree copy = points;
        Ridodu::uncompressRoutePoints(copy, "fuzz");
        if (copy.get_child_optional("CompressedRoutePoints") || !copy.get_child_optional("RoutePoints"))
            std::abort();
    } catch (const Ridodu::CompressedTextError&) {
    } catch (const std::runtime_error&) {
    }

    StateMachine::ActivityContextData::RouteMap routes;
    routes["/p/1"].name = "Fuzz";
    routes["/p/1"].points = points;
    boost::property_tree::ptree tree;
    try {
        if (Ridodu::processRouteUriToDeviceTree(routes, tree, "fuzz") != Ridodu::OK)
            std::abort();
    } catch (const Ridodu::CompressedTextError&) {
        return 0;
    } catch (const std::runtime_error&) {
        // Points that do not read, or are no list, fail the download.
        return 0;
    }
    const auto& written = tree.get_child("routes");
    if (written.size() > 1)
        std::abort();
    for (const auto& route : written)
        if (route.second.get_child("routepoints").size() > Ridodu::kMaxPointsPerRoute)
            std::abort();
    return 0;
}
} // namespace fuzz_route_points
