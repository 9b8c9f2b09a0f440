#pragma once

// The chains of the settings calls of the web service facade, each one a
// table of steps on WebSyncChain:
//
//   SyncDeviceSettingsContext  CreateDevice -> GetUserDevice -> ConvertSettings
//                              -> UpdateSettings -> UpdateUserDevice
//                              -> CustomModesContext -> TrainingProgramContext
//                              -> UserDeviceRulesContext; a fetch answering
//                              404 registers the device (CreateNotFoundDevice)
//                              and fetches again, one answering 401 ends with
//                              CreateUnauthorizedDevice
//   CustomModesContext         GetUserDevice (whole document) -> ConvertSettings
//                              -> GetCustomModesRules -> HandleCustomModes
//   TrainingProgramContext     GetTPPlan -> GetTPMember -> HandleTrainingProgram
//   UserDeviceRulesContext     GetUserDevice (whole document) -> ConvertSettings
//                              -> GetUserDeviceRules -> HandleUserDeviceRules
//   GetDeviceSettingsContext   GetUserDevice -> ConvertSettings
//                              -> GetCustomModesRules -> HandleCustomModes
//                              -> TrainingProgramContext -> UserDeviceRulesContext
//   GetRulesContext, PostRuleContext, DeleteRuleContext
//                              GetRules, PostRule, DeleteRule (RulesContext)
//   CreateDeviceContext        CreateDevice -> CreateNotFoundDevice: builds
//                              the user-device document and registers it
//   GetSgeeFileContext         GetSgeeFile
//   GetUserDeviceContext       GetUserDevice
//
// Every step leads on only with code 0; any other code ends the chain, and a
// nested chain that ends early ends its parent with the same code.
//
// Each logs DEBUG "~" and its name when destroyed.

#include "Tarvo/REST/WebSyncChain.h"

namespace Ridodu {

#define RIDODU_WEB_SYNC_CHAIN(Name)                 \
    class Name : public WebSyncChain {              \
    public:                                         \
        static const ChainTable& chainTable();      \
        Name() : WebSyncChain(chainTable()) {}      \
    }

RIDODU_WEB_SYNC_CHAIN(SyncDeviceSettingsContext);
RIDODU_WEB_SYNC_CHAIN(CreateDeviceContext);
RIDODU_WEB_SYNC_CHAIN(GetSgeeFileContext);
RIDODU_WEB_SYNC_CHAIN(GetUserDeviceContext);
RIDODU_WEB_SYNC_CHAIN(CustomModesContext);
RIDODU_WEB_SYNC_CHAIN(TrainingProgramContext);
RIDODU_WEB_SYNC_CHAIN(UserDeviceRulesContext);
RIDODU_WEB_SYNC_CHAIN(GetDeviceSettingsContext);

// The base of the three one-step rule chains; it has no steps of its own and
// is never run by itself. Logs DEBUG "~RulesContext" when destroyed.
class RulesContext : public WebSyncChain {
public:
    ~RulesContext() override;

protected:
    explicit RulesContext(const ChainTable& table) : WebSyncChain(table) {}
};

#define RIDODU_RULES_CHAIN(Name)                    \
    class Name : public RulesContext {              \
    public:                                         \
        static const ChainTable& chainTable();      \
        Name() : RulesContext(chainTable()) {}      \
    }

RIDODU_RULES_CHAIN(GetRulesContext);
RIDODU_RULES_CHAIN(PostRuleContext);
RIDODU_RULES_CHAIN(DeleteRuleContext);

} // namespace Ridodu
