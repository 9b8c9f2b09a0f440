/*
 * Holds the out-of-line parts of the first-generation tasks: reading the waypoint count, the
 * satellite-file write's handling of RETRY answers, and two legacy sequences. One writes and then
 * activates a satellite file; the other erases custom modes that were left unchecked.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/EndDevice.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace DIZ {

TaskResult DizTaskNumWaypoints::processAcknowledgement(const DizPacket& packet)
{
    // An answer with fewer than four data bytes carries no count and fails the task.
    if (!hasDataSize(packet, 4))
        return TASK_RESULT_ERROR;
    mCount = getU32(packet.data.data());
    return TASK_RESULT_OK;
}

bool DizTaskWriteSgee::processPacket(DizPacket& packet)
{
    const uint8_t flags = packet.header.errorFlags;
    // Only a RETRY without NOT_SUPPORTED or FAILED, on an answer that answersOutstanding accepts,
    // is handled here; every other answer goes to the raw write's own handling.
    const bool retryOnly = (flags & DIZ_ERROR_FLAG_RETRY) &&
                           !(flags & (DIZ_ERROR_FLAG_NOT_SUPPORTED | DIZ_ERROR_FLAG_FAILED));
    if (!retryOnly || !answersOutstanding(packet))
        return DizTaskWritePmemRaw::processPacket(packet);
    // The sixth RETRY answer, one more than kMaxRetryAnswers, ends the write with ERROR_TIMEOUT.
    if (++mRetryAnswers > kMaxRetryAnswers) {
        TLOG_ERROR("%s: device asked for a retry %d times; giving up", getName().c_str(), int(mRetryAnswers));
        setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        return true;
    }
    TLOG_DEBUG("%s: retry in %u ms", getName().c_str(), unsigned(kRetryDelayMs));
    // The piece goes again when this wait ends; its own time-out is set
    // again when it is sent.
    mTimeout = kRetryDelayMs;
    restartTimer();
    // The tries are refilled, so waiting out RETRY answers does not use up the piece's tries.
    mTriesLeft = mMaxTries;
    return true;
}

namespace Legacy {

DeviceResult writeAndActivateSgee(const uint8_t* data, uint32_t length, const std::string& owner, EndDevice* device)
{
    // Inside Legacy this name finds Legacy::DizTaskWriteSgee, the write from address 0 with its 30
    // s wait per piece; activation is sent only after it succeeds.
    DizTaskWriteSgee write(data, length, device);
    const TaskResult written = write.runTask();
    if (written != TASK_RESULT_OK) {
        TLOG_ERROR("%s::updateSgee: writing sgee failed with %s", owner.c_str(), DeviceTask::taskResultStr(written));
        return EndDevice::taskResultToDeviceResult(written);
    }
    DizTaskActivateSgee activate(device);
    const TaskResult activated = activate.runTask();
    if (activated != TASK_RESULT_OK) {
        TLOG_ERROR("%s::updateSgee: activating sgee failed with %s", owner.c_str(),
                   DeviceTask::taskResultStr(activated));
        return DEVICE_RESULT_ERROR;
    }
    TLOG_DEBUG("%s::updateSgee: updating sgee succeeded.", owner.c_str());
    return DEVICE_RESULT_OK;
}

void eraseUncheckedCustomModes(TaskResult failed, const std::string& owner, EndDevice* device)
{
    // A lost device is sent nothing; a failed erase is only logged, and the caller gets no result
    // back.
    if (EndDevice::taskResultToDeviceResult(failed) == DEVICE_RESULT_DEVICE_LOST)
        return;
    DizTaskEraseCustomModes erase(device);
    const TaskResult erased = erase.runTask();
    if (erased != TASK_RESULT_OK)
        TLOG_ERROR("%s::saveCustomModes: the unchecked custom modes could not be erased: %s", owner.c_str(),
                   DeviceTask::taskResultStr(erased));
    else
        TLOG_INFO("%s::saveCustomModes: the unchecked custom modes were erased; the next sync writes them whole",
                  owner.c_str());
}

} // namespace Legacy

} // namespace DIZ
} // namespace Task
