#pragma once

// The chains of the facade's waypoint sync, each one a table of steps on
// WebSyncChain:
//
//   SyncDeviceWaypointsContext  SyncPOIsContext -> SyncRoutesContext
//   SyncPOIsContext             GetUserDevice -> ConvertAndMergeDevicePOIs
//                               -> UpdatePOIs -> UpdateUserDevice
//   SyncRoutesContext           GetUserDevice -> GetRoutes -> GetRoutePoints
//                               -> ProcessRouteUriToDeviceTree
//
// Every transition is on 0: the routes are fetched only after the merged
// points of interest went up, and any other code ends the whole sync with
// the service code its step left.

#include "Tarvo/REST/SyncDeviceSettingsContext.h"

namespace Ridodu {

RIDODU_WEB_SYNC_CHAIN(SyncDeviceWaypointsContext);
RIDODU_WEB_SYNC_CHAIN(SyncPOIsContext);
RIDODU_WEB_SYNC_CHAIN(SyncRoutesContext);

} // namespace Ridodu
