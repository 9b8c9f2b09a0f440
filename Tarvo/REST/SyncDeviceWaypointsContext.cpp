/*
 * Builds the three step tables of the waypoint sync; each chainTable() returns a function-local
 * static built on its first call. The outer table nests SyncPOIsContext and SyncRoutesContext as
 * steps.
 */
#include "Tarvo/REST/SyncDeviceWaypointsContext.h"

#include "Tarvo/REST/PathovaServiceSettings.h"
#include "Tarvo/REST/PathovaServiceWaypoints.h"

namespace Ridodu {

const ChainTable& SyncDeviceWaypointsContext::chainTable()
{
    static const ChainTable table{
        "SyncDeviceWaypointsContext",
        {step<SyncPOIsContext>(), step<SyncRoutesContext>()},
        {{"SyncPOIsContext", OK, "SyncRoutesContext"}},
        /*setsFullSettings=*/false,
        /*responseLogsCode=*/false,
        /*responseResumes=*/true,
    };
    return table;
}

const ChainTable& SyncPOIsContext::chainTable()
{
    // The first row is keyed "GetUserDevice" because GetUserDeviceForPoints overrides only run()
    // and so answers to the base step's ID.
    static const ChainTable table{
        "SyncPOIsContext",
        {step<GetUserDeviceForPoints>(), step<ConvertAndMergeDevicePOIs>(), step<UpdatePOIs>(), step<UpdateUserDevice>()},
        {
            {"GetUserDevice", OK, "ConvertAndMergeDevicePOIs"},
            {"ConvertAndMergeDevicePOIs", OK, "UpdatePOIs"},
            {"UpdatePOIs", OK, "UpdateUserDevice"},
        },
    };
    return table;
}

const ChainTable& SyncRoutesContext::chainTable()
{
    // The same ID rule holds for GetUserDeviceForRoutes. The "GetRoutePoints" row must equal
    // GetRoutePoints::ID, or the last step never runs.
    static const ChainTable table{
        "SyncRoutesContext",
        {step<GetUserDeviceForRoutes>(), step<GetRoutes>(), step<GetRoutePoints>(), step<ProcessRouteUriToDeviceTree>()},
        {
            {"GetUserDevice", OK, "GetRoutes"},
            {"GetRoutes", OK, "GetRoutePoints"},
            {"GetRoutePoints", OK, "ProcessRouteUriToDeviceTree"},
        },
    };
    return table;
}

} // namespace Ridodu
