#include "Tarvo/REST/SyncDeviceMovesContext.h"

#include "Tarvo/REST/PathovaServiceMoves.h"

namespace Ridodu {

const ChainTable& SyncDeviceMovesContext::chainTable()
{
    // No transition: the chain ends with the code of its one step.
    static const ChainTable table{"SyncDeviceMovesContext", {step<SyncDeviceMoves>()}, {}};
    return table;
}

} // namespace Ridodu
