#pragma once

// The chain of the move upload: one step, SyncDeviceMoves
// (PathovaServiceMoves.h), which builds the document, POSTs it and leaves
// the service code. It logs DEBUG "~SyncDeviceMovesContext" when destroyed.

#include "Tarvo/REST/WebSyncChain.h"

namespace Ridodu {

class SyncDeviceMovesContext : public WebSyncChain {
public:
    static const ChainTable& chainTable();
    SyncDeviceMovesContext() : WebSyncChain(chainTable()) {}
};

} // namespace Ridodu
