/*
 * Small accessors the chain steps share: each turns a missing or wrong blackboard part into an
 * exception that the step's handler reports, and leavePartOut turns a failed settings download
 * into a step that succeeds.
 */
#include "Tarvo/REST/ChainStepSupport.h"

#include <stdexcept>

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"

namespace Ridodu {
namespace StepSupport {

std::string tagOf(const StateMachine::ContextDataPtr& data)
{
    return data ? Tarvo::maskSecrets(data->userTag) : std::string();
}

PSContextData& board(const StateMachine::ContextDataPtr& data)
{
    // dynamic_cast gives null for any other blackboard class, so a wrong type throws instead of
    // being read as a PSContextData.
    auto* ps = dynamic_cast<PSContextData*>(data.get());
    if (!ps)
        throw std::logic_error("the blackboard is not a PSContextData");
    return *ps;
}

boost::property_tree::ptree& deviceTree(PSContextData& data)
{
    if (!data.deviceTree)
        throw std::logic_error("no device tree on the blackboard");
    return *data.deviceTree;
}

std::shared_ptr<PVConn> connection(PSContextData& data)
{
    std::shared_ptr<PVConn> conn = data.getPVConnection();
    if (!conn)
        throw std::logic_error("no REST client on the blackboard");
    return conn;
}

std::shared_ptr<const TreeAdapter> treeAdapter(const std::string& name, const std::string& tag)
{
    std::shared_ptr<const TreeAdapter> adapter = ServiceAdapterFactory::appInstance().findTreeAdapter(name, tag);
    if (!adapter)
        throw std::runtime_error("no tree adapter \"" + name + "\"");
    return adapter;
}

bool leavesPartOut(ReturnCode code)
{
    // For example a 404 gives true and the part is skipped; OK and PENDING are no failure, and
    // UNAUTHORIZED still ends the chain.
    return code != OK && code != PENDING && code != UNAUTHORIZED;
}

ReturnCode leavePartOut(StateMachine::ActivityContextData& data, bool& flag, const std::string& step,
                        const char* part, const std::string& why)
{
    TLOG_ERROR("[%s] %s %s; the device keeps what it holds of its %s, the rest of the settings sync goes on",
               Tarvo::maskSecrets(data.userTag).c_str(), step.c_str(), Tarvo::maskSecrets(why).c_str(), part);
    flag = true;
    // Service code 0 together with OK makes the chain follow the step's OK transition as after a
    // real success; the flag is what records that the call did not do all its work.
    data.serviceCode = 0;
    return OK;
}

} // namespace StepSupport
} // namespace Ridodu
