// The flows that the engine dispatches but that this build does not carry
// yet: device sync, firmware update, pending-move upload,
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

SyncResultCode SyncServiceImplementation::updateFirmware(bool /*forced*/)
{
    return notImplemented("updateFirmware");
}

} // namespace Tarvo
