#pragma once

// What every step of the web service's operation chains reaches for first:
// the masked user tag for its log lines, the blackboard, the device tree, the
// call's REST client and a tree adapter of the service's definitions.

#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContext.h"

class TreeAdapter;

namespace Ridodu {

class PSContextData;
class PVConn;

namespace StepSupport {

// The user tag with its secrets masked; empty without a blackboard.
std::string tagOf(const StateMachine::ContextDataPtr& data);

// The chains always run on a PSContextData; anything else is a fault of the
// caller, thrown as std::logic_error and reported like any other failure of
// the step. The same holds for a missing device tree or REST client.
PSContextData& board(const StateMachine::ContextDataPtr& data);
boost::property_tree::ptree& deviceTree(PSContextData& data);
std::shared_ptr<PVConn> connection(PSContextData& data);

// The named tree adapter of the service's definitions; std::runtime_error
// when there is none.
std::shared_ptr<const TreeAdapter> treeAdapter(const std::string& name, const std::string& tag);

} // namespace StepSupport
} // namespace Ridodu
