/*
 * Builds the step tables of the settings chains. Each chainTable() holds one function-local static
 * ChainTable, built on its first call and shared by every instance of its chain. A table is a
 * chain name, the step factories, transition rows written as (step ID, code, next step ID), and
 * three flags. Rows name steps by their ID strings, so renaming a step means renaming its rows
 * too. After a step, a code with no row ends the chain with that code.
 */
#include "Tarvo/REST/SyncDeviceSettingsContext.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PathovaServiceCustomModes.h"
#include "Tarvo/REST/PathovaServiceSettings.h"
#include "Tarvo/REST/PathovaServiceTraining.h"

namespace Ridodu {

const ChainTable& SyncDeviceSettingsContext::chainTable()
{
    // The step list is not the run order; the rows set it. After GetUserDevice, 404 goes to
    // CreateNotFoundDevice, whose 0 leads back to GetUserDevice for a second fetch. 401 goes to
    // CreateUnauthorizedDevice, which has no row, so its code ends the chain.
    // UserDeviceRulesContext has no row either and is the last step.
    static const ChainTable table{
        "SyncDeviceSettingsContext",
        {step<CreateDevice>(), step<GetUserDevice>(), step<ConvertSettings>(), step<CreateUnauthorizedDevice>(),
         step<CreateNotFoundDevice>(), step<CustomModesContext>(), step<TrainingProgramContext>(),
         step<UserDeviceRulesContext>(), step<UpdateSettings>(), step<UpdateUserDevice>()},
        {
            {"CreateDevice", OK, "GetUserDevice"},
            {"GetUserDevice", OK, "ConvertSettings"},
            {"GetUserDevice", NOT_FOUND, "CreateNotFoundDevice"},
            {"GetUserDevice", UNAUTHORIZED, "CreateUnauthorizedDevice"},
            {"CreateNotFoundDevice", OK, "GetUserDevice"},
            {"ConvertSettings", OK, "UpdateSettings"},
            {"UpdateSettings", OK, "UpdateUserDevice"},
            {"UpdateUserDevice", OK, "CustomModesContext"},
            {"CustomModesContext", OK, "TrainingProgramContext"},
            {"TrainingProgramContext", OK, "UserDeviceRulesContext"},
        },
        /*setsFullSettings=*/false,
        /*responseLogsCode=*/false,
        /*responseResumes=*/true,
    };
    return table;
}

const ChainTable& CreateDeviceContext::chainTable()
{
    // Building the document alone would report a device as created that the
    // web service never saw: the chain registers it as well.
    static const ChainTable table{
        "CreateDeviceContext",
        {step<CreateDevice>(), step<CreateNotFoundDevice>()},
        {{"CreateDevice", OK, "CreateNotFoundDevice"}},
    };
    return table;
}

const ChainTable& GetSgeeFileContext::chainTable()
{
    // One step and no rows: the chain ends with GetSgeeFile's code.
    static const ChainTable table{"GetSgeeFileContext", {step<GetSgeeFile>()}, {}};
    return table;
}

const ChainTable& GetUserDeviceContext::chainTable()
{
    // Same one-step shape as GetSgeeFileContext, but passes the two response flags as
    // GetDeviceSettingsContext does.
    static const ChainTable table{
        "GetUserDeviceContext", {step<GetUserDevice>()}, {},
        /*setsFullSettings=*/false,
        /*responseLogsCode=*/true,
        /*responseResumes=*/true,
    };
    return table;
}

const ChainTable& CustomModesContext::chainTable()
{
    // This and UserDeviceRulesContext are the only tables here that pass setsFullSettings=true.
    // Both fetch and convert the user device again before reading their rules.
    static const ChainTable table{
        "CustomModesContext",
        {step<GetUserDevice>(), step<ConvertSettings>(), step<GetCustomModesRules>(), step<HandleCustomModes>()},
        {
            {"GetUserDevice", OK, "ConvertSettings"},
            {"ConvertSettings", OK, "GetCustomModesRules"},
            {"GetCustomModesRules", OK, "HandleCustomModes"},
        },
        /*setsFullSettings=*/true,
    };
    return table;
}

const ChainTable& TrainingProgramContext::chainTable()
{
    // Leaves all three flags at the ChainTable defaults. Both fetches must end with 0 before
    // HandleTrainingProgram runs.
    static const ChainTable table{
        "TrainingProgramContext",
        {step<GetTPPlan>(), step<GetTPMember>(), step<HandleTrainingProgram>()},
        {
            {"GetTPPlan", OK, "GetTPMember"},
            {"GetTPMember", OK, "HandleTrainingProgram"},
        },
    };
    return table;
}

const ChainTable& UserDeviceRulesContext::chainTable()
{
    static const ChainTable table{
        "UserDeviceRulesContext",
        {step<GetUserDevice>(), step<ConvertSettings>(), step<GetUserDeviceRules>(), step<HandleUserDeviceRules>()},
        {
            {"GetUserDevice", OK, "ConvertSettings"},
            {"ConvertSettings", OK, "GetUserDeviceRules"},
            {"GetUserDeviceRules", OK, "HandleUserDeviceRules"},
        },
        /*setsFullSettings=*/true,
    };
    return table;
}

const ChainTable& GetDeviceSettingsContext::chainTable()
{
    // Runs the custom-mode steps inline and then the two nested chains. It has no CreateDevice,
    // UpdateSettings or UpdateUserDevice step.
    static const ChainTable table{
        "GetDeviceSettingsContext",
        {step<GetUserDevice>(), step<ConvertSettings>(), step<GetCustomModesRules>(), step<HandleCustomModes>(),
         step<TrainingProgramContext>(), step<UserDeviceRulesContext>()},
        {
            {"GetUserDevice", OK, "ConvertSettings"},
            {"ConvertSettings", OK, "GetCustomModesRules"},
            {"GetCustomModesRules", OK, "HandleCustomModes"},
            {"HandleCustomModes", OK, "TrainingProgramContext"},
            {"TrainingProgramContext", OK, "UserDeviceRulesContext"},
        },
        /*setsFullSettings=*/false,
        /*responseLogsCode=*/true,
        /*responseResumes=*/true,
    };
    return table;
}

// Runs for each of the three rule chains, since each derives from RulesContext.
RulesContext::~RulesContext()
{
    TLOG_DEBUG("%s", "~RulesContext");
}

namespace {

// The shared shape of the three rule tables: one step, no rows, the code logged. These are the
// only tables here that pass responseResumes=false.
ChainTable ruleChain(const char* name, ChainTable::StepFactory only)
{
    return ChainTable{name, {std::move(only)}, {}, /*setsFullSettings=*/false, /*responseLogsCode=*/true,
                      /*responseResumes=*/false};
}

} // namespace

const ChainTable& GetRulesContext::chainTable()
{
    static const ChainTable table = ruleChain("GetRulesContext", step<GetRules>());
    return table;
}

const ChainTable& PostRuleContext::chainTable()
{
    static const ChainTable table = ruleChain("PostRuleContext", step<PostRule>());
    return table;
}

const ChainTable& DeleteRuleContext::chainTable()
{
    static const ChainTable table = ruleChain("DeleteRuleContext", step<DeleteRule>());
    return table;
}

} // namespace Ridodu
