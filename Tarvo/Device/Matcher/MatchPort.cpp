#include "Tarvo/Device/Matcher/MatchPort.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Matcher/MatchTree.h"

#include <exception>

namespace Vuduzudad {

bool MatchPort::match(const PortInfo& description) const
{
    // A port proxied by the programming adapter may carry any device, so it
    // is tested against every entry whatever the entry's port type.
    if (description.getPortType() != PORT_TYPE_PROXY && description.getPortType() != portType)
        return false;
    try {
        boost::property_tree::ptree own;
        description.createMatchTree(own);
        return matchTrees(matchTree, own);
    } catch (const std::exception& e) {
        TLOG_ERROR("MatchPort: got exception during matching: %s", e.what());
        return false;
    }
}

bool MatchPort::match(const boost::property_tree::ptree& tree) const
{
    return matchTrees(matchTree, tree);
}

} // namespace Vuduzudad
