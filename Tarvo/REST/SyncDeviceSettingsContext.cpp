#include "Tarvo/REST/SyncDeviceSettingsContext.h"

#include "Tarvo/REST/PathovaServiceSettings.h"

namespace Ridodu {

const ChainTable& SyncDeviceSettingsContext::chainTable()
{
    // The custom-mode, training-plan and device-rule chains follow
    // UpdateUserDevice once they exist; until then the chain ends there with
    // that step's code.
    static const ChainTable table{
        "SyncDeviceSettingsContext",
        {step<CreateDevice>(), step<GetUserDevice>(), step<ConvertSettings>(), step<CreateUnauthorizedDevice>(),
         step<CreateNotFoundDevice>(), step<UpdateSettings>(), step<UpdateUserDevice>()},
        {
            {"CreateDevice", OK, "GetUserDevice"},
            {"GetUserDevice", OK, "ConvertSettings"},
            {"GetUserDevice", NOT_FOUND, "CreateNotFoundDevice"},
            {"GetUserDevice", UNAUTHORIZED, "CreateUnauthorizedDevice"},
            {"CreateNotFoundDevice", OK, "GetUserDevice"},
            {"ConvertSettings", OK, "UpdateSettings"},
            {"UpdateSettings", OK, "UpdateUserDevice"},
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
    static const ChainTable table{"GetSgeeFileContext", {step<GetSgeeFile>()}, {}};
    return table;
}

const ChainTable& GetUserDeviceContext::chainTable()
{
    static const ChainTable table{
        "GetUserDeviceContext", {step<GetUserDevice>()}, {},
        /*setsFullSettings=*/false,
        /*responseLogsCode=*/true,
        /*responseResumes=*/true,
    };
    return table;
}

} // namespace Ridodu
