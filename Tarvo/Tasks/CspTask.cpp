#include "Tarvo/Tasks/CspTask.h"

#include "Tarvo/Common/Logging.h"

namespace Task {

void CspCommandTask::preparePacket(Vuduzudad::CspPacket& /*packet*/) {}

bool CspCommandTask::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    if (packet.id == 17 || packet.id == 11) {
        TLOG_TRACE("CSP OK response");
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    // A status reply without its status byte says nothing; treat it as an
    // unknown error rather than reading a stale byte.
    const uint8_t status = packet.length >= 1 ? packet.data[0] : 0;
    switch (status) {
    case 1:
        TLOG_TRACE("CSP OK response");
        setTaskDone(TASK_RESULT_OK);
        return true;
    case 0:
        TLOG_TRACE("CSP_ERROR_UNKNOWN ");
        break;
    case 2:
        TLOG_TRACE("CSP ERROR QUERY SIZE");
        break;
    case 4:
        TLOG_TRACE("CSP ERROR CHECKSUM");
        break;
    case 5:
        TLOG_TRACE("CSP Timeout error");
        break;
    case 6:
        TLOG_TRACE("CSP Communication layer error");
        break;
    default:
        TLOG_TRACE("CSP_ERROR_UNKNOWN, bad command? ");
        break;
    }
    return false;
}

} // namespace Task
