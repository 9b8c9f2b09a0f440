// The flows that the engine dispatches but that this build does not carry
// yet: device sync, firmware update, pending-move upload, satellite files,
// recovery, device dump and diagnostics. Each reports failure, with an ERROR
// line naming it, instead of pretending to have done its work.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

namespace Tarvo {
namespace {

SyncResultCode notImplemented(const char* operation)
{
    TLOG_ERROR("SyncServiceImplementation::%s: not implemented in this build", operation);
    return SYNC_RESULT_FAILED;
}

} // namespace

SyncResultCode SyncServiceImplementation::syncDevice()
{
    return notImplemented("syncDevice");
}

SyncResultCode SyncServiceImplementation::updateFirmware(bool /*forced*/)
{
    return notImplemented("updateFirmware");
}

SyncResultCode SyncServiceImplementation::syncPendingMoves()
{
    return notImplemented("syncPendingMoves");
}

SyncResultCode SyncServiceImplementation::updateSgeeToDevice()
{
    return notImplemented("updateSgeeToDevice");
}

SyncResultCode SyncServiceImplementation::downloadSgee()
{
    return notImplemented("downloadSgee");
}

int SyncServiceImplementation::getNumberOfPendingMoves()
{
    // The count itself; the clean-up of old uploaded files that goes with it
    // comes with the move upload.
    return LogLibrary::appInstance().getNumberOfPendingLogs();
}

} // namespace Tarvo
