#include "Tarvo/REST/ChainStepSupport.h"

#include <stdexcept>

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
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

} // namespace StepSupport
} // namespace Ridodu
