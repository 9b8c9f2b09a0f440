// The flow that the engine dispatches but that this build does not carry yet:
// the firmware update. It reports failure, with an ERROR line naming it,
// instead of pretending to have done its work.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"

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
