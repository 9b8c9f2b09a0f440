// The one list of the chain classes that the web service facade runs.
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/FirmwareServiceContext.h"
#include "Tarvo/REST/PathovaServiceTimeline.h"
#include "Tarvo/REST/SyncDeviceMovesContext.h"
#include "Tarvo/REST/SyncDeviceSettingsContext.h"
#include "Tarvo/REST/SyncDeviceWaypointsContext.h"
#include "Tarvo/REST/WebSyncChain.h"

namespace Ridodu {

namespace {

// Registers Chain under the name from its chain table; the factory runs on each call, so every run
// gets a newly built chain with init() already called, not a shared instance.
template <typename Chain>
void add()
{
    registerChain(Chain::chainTable().name, [] {
        auto chain = std::make_shared<Chain>();
        chain->init();
        // The registry is handed the chain as its StateMachine::Operation base.
        return std::static_pointer_cast<StateMachine::Operation>(chain);
    });
}

} // namespace

// Each listed class must offer a static chainTable() with a name, a default constructor and
// init(), as add() uses all three.
void registerWebSyncChains()
{
    add<SyncDeviceSettingsContext>();
    add<CreateDeviceContext>();
    add<GetSgeeFileContext>();
    add<GetUserDeviceContext>();
    add<SyncDeviceMovesContext>();
    add<SyncDeviceWaypointsContext>();
    add<FirmwareServiceContext>();
    add<FirmwareVersionServiceContext>();
    add<FirmwareInfoServiceContext>();
    add<FirmwareImageServiceContext>();
    add<TimelinePostServiceContext>();
    add<TimelineGetServiceContext>();
    add<GetDeviceSettingsContext>();
    add<GetRulesContext>();
    add<PostRuleContext>();
    add<DeleteRuleContext>();
}

} // namespace Ridodu
