// Route names: the first line of the input is the new route's name, every
// further line the route name of a waypoint already in the tree. Making the
// name unique always ends, with a name that is free or "Unknown".
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PathovaServiceWaypoints.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_route_names {
TARVO_FUZZ_TARGET(route_names)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    std::string name;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = input.find('\n', start);
        const std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first) {
            name = line;
            first = false;
        } else {
            boost::property_tree::ptree waypoint;
            waypoint.put("routename", line);
            tree.add_child("waypoints.waypoint", waypoint);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const bool wasFree = !name.empty() && static_cast<unsigned char>(name[0]) < 224 &&
                         !Ridodu::isRouteNameAlreadyUsed(tree, name, "fuzz");
    const std::string before = name;
    Ridodu::makeRouteNameUnique(tree, name, "fuzz");
    if (wasFree && name != before)
        std::abort();
    if (name != "Unknown" && Ridodu::isRouteNameAlreadyUsed(tree, name, "fuzz"))
        std::abort();
    return 0;
}
} // namespace fuzz_route_names
