// The point-of-interest merge and the upload body over arbitrary web lists
// and device marks: the input is a JSON object whose "Waypoints" is the web
// list and whose "Device" (device form) or "Zml" (markup form) members are
// the device's points with their "action" marks. The merge ends with 0 or,
// leaving the device's list as it was, with 3; the merged list holds no more
// than the web list and the new points.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PathovaServiceWaypoints.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_poi_merge {
namespace {

using ptree = boost::property_tree::ptree;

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

std::size_t count(const ptree& tree, const char* path)
{
    boost::optional<const ptree&> node = tree.get_child_optional(path);
    return node ? node->size() : 0;
}

std::size_t newPoints(const ptree& tree, const char* path)
{
    std::size_t n = 0;
    if (boost::optional<const ptree&> node = tree.get_child_optional(path))
        for (const auto& child : *node)
            n += child.second.get<std::string>("action", "") == "new" ? 1 : 0;
    return n;
}

} // namespace

TARVO_FUZZ_TARGET(poi_merge)
{
    loadDefinitions();
    ptree input;
    try {
        input = Ridodu::JSONAdapter::deserializeToPtree(std::string(reinterpret_cast<const char*>(data), size), false);
    } catch (const std::exception&) {
        return 0;
    }
    ptree tree;
    tree.put("device.serial", "1234567890");
    if (boost::optional<ptree&> device = input.get_child_optional("Device"))
        for (const auto& child : *device)
            tree.add_child("waypoints.waypoint", child.second);
    if (boost::optional<ptree&> zml = input.get_child_optional("Zml"))
        for (const auto& child : *zml)
            tree.add_child("zml.WayPoints.WayPoint", child.second);
    const ptree before = tree;

    auto board = std::make_shared<Ridodu::PSContextData>();
    board->userTag = "fuzz";
    board->deviceTree = &tree;
    board->answerTree = input;
    Ridodu::ConvertAndMergeDevicePOIs merge;
    const Ridodu::ReturnCode code = merge.run(board);
    if (code == Ridodu::GENERAL_ERROR) {
        if (tree != before)
            std::abort();
        return 0;
    }
    if (code != Ridodu::OK)
        std::abort();
    const std::size_t web = count(input, "Waypoints");
    const bool zml = before.get_child_optional("zml.WayPoints") && !before.get_child_optional("waypoints");
    const std::size_t added = zml ? newPoints(before, "zml.WayPoints") : newPoints(before, "waypoints");
    const std::size_t merged = before.get_child_optional("zml.WayPoints") ? count(tree, "zml.WayPoints")
                                                                          : count(tree, "waypoints");
    if (merged > web + added)
        std::abort();

    Ridodu::UpdatePOIs update;
    const Ridodu::ReturnCode uploaded = update.run(board);
    if (uploaded != Ridodu::OK && uploaded != Ridodu::GENERAL_ERROR)
        std::abort();
    return 0;
}
} // namespace fuzz_poi_merge
