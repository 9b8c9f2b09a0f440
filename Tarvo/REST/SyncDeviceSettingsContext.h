#pragma once

// The chains of the settings calls of the web service facade, each one a
// table of steps on WebSyncChain:
//
//   SyncDeviceSettingsContext  CreateDevice -> GetUserDevice -> ConvertSettings
//                              -> UpdateSettings -> UpdateUserDevice; a fetch
//                              answering 404 registers the device
//                              (CreateNotFoundDevice) and fetches again, one
//                              answering 401 ends with CreateUnauthorizedDevice
//   CreateDeviceContext        CreateDevice -> CreateNotFoundDevice: builds
//                              the user-device document and registers it
//   GetSgeeFileContext         GetSgeeFile
//   GetUserDeviceContext       GetUserDevice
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

} // namespace Ridodu
