#pragma once

// What every step of the web service's operation chains reaches for first:
// the masked user tag for its log lines, the blackboard, the device tree, the
// call's REST client and a tree adapter of the service's definitions.

#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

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

// Whether a download of one part of the settings sync that ended with
// `code` leaves that part out (leavePartOut) instead of ending the chain:
// every failure does but an unauthorized user, whom every later request
// would refuse as well. A failure of one part says nothing of the others,
// and ending there would keep the device from all of them at every sync
// for as long as that one part fails.
bool leavesPartOut(ReturnCode code);

// Marks the part `flag` left out: the device keeps what it holds of it, an
// ERROR line names the part and why, and the call reports that it did not
// do all its work. The step then returns OK (and sets service code 0) so
// that the rest of the sync goes on; the next sync asks for the part again.
ReturnCode leavePartOut(StateMachine::ActivityContextData& data, bool& flag, const std::string& step,
                        const char* part, const std::string& why);

} // namespace StepSupport
} // namespace Ridodu
