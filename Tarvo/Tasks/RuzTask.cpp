/*
 * Runs one RUZ request/response exchange on the caller's thread. startTask takes the device's RUZ
 * host and registers processPacketCB for the task's message id, and endTask removes it again.
 * runTask polls the host without waiting and sleeps briefly when nothing arrived. On each expired
 * time-out it spends a try, builds a packet holding the command, lets the subclass fill it in and
 * sends it. Replies reach processResponsePacket through processPacketCB, and host poll codes and
 * send failures become task results.
 */
#include "Tarvo/Tasks/RuzTask.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <chrono>
#include <thread>

namespace Task {

RuzTask::RuzTask(Vuduzudad::RuzMsgId id, EndDevice* device) : DeviceTask(device), mMsgId(id) {}

RuzTask::~RuzTask() = default;

void RuzTask::setTries(int32_t tries)
{
    mMaxTries = tries;
    mTriesLeft = tries;
}

void RuzTask::startTask()
{
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<Vuduzudad::RuzHost>(mpDevice->getProtocolHost());
    if (!mpHost)
        throw Tarvo::AssertException("Assertion failed: 'mpHost'");
    mpHost->addHandler(mMsgId, &RuzTask::processPacketCB, this);
}

void RuzTask::endTask()
{
    if (mpHost)
        mpHost->removeHandler(mMsgId);
    DeviceTask::endTask();
}

bool RuzTask::processPacketCB(void* task, Vuduzudad::RuzPacket& packet,
                              std::shared_ptr<Vuduzudad::RuzHost> /*host*/)
{
    auto* self = static_cast<RuzTask*>(task);
    // Set before the done check, so that idleWait skips its sleep even for a reply to a finished
    // task; returning false leaves that reply unconsumed.
    self->mReceived = true;
    if (self->mDone)
        return false;
    return self->processPacket(packet);
}

bool RuzTask::processPacket(Vuduzudad::RuzPacket& packet)
{
    return processResponsePacket(packet);
}

void RuzTask::preparePacket(Vuduzudad::RuzPacket& /*packet*/) {}

bool RuzTask::poll()
{
    mReceived = false;
    // A wait of 0 handles only what is already queued; each negative code listed ends the task
    // with its own result.
    switch (mpHost->poll(0)) {
    case -1:
    case -2:
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    case -3:
        setTaskDone(TASK_RESULT_PORT_ERROR);
        return false;
    case -4:
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
        return false;
    default:
        return true;
    }
}

bool RuzTask::transmitPacket(Vuduzudad::RuzPacket& packet)
{
    std::shared_ptr<Vuduzudad::RuzProtocol> layer = mpHost->getProtocol();
    if (!layer) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    if (layer->transmitPacket(&packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

// With 2 tries, the first expiry drops the count to 1 and a send follows; the next expiry finds 1
// and ends the task with ERROR_TIMEOUT.
bool RuzTask::takeTry()
{
    if (mTriesLeft <= 1) {
        mTriesLeft = 0;
        setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        return false;
    }
    --mTriesLeft;
    return true;
}

void RuzTask::idleWait()
{
    if (!mReceived && !mDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
}

bool RuzTask::checkAddressRange(uint32_t address, uint32_t length)
{
    // Comparing length with the space left, instead of adding it to address, keeps the sum from
    // wrapping past 32 bits.
    if (address >= kAddressSpace || length > kAddressSpace - address) {
        TLOG_ERROR("%s: range 0x%x + %u lies beyond the 16-bit address space",
                   getName().c_str(), address, length);
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    return true;
}

TaskResult RuzTask::runTask()
{
    TaskScope scope(*this);
    while (!mDone) {
        if (!poll() || mDone)
            break;
        if (timeoutExpired()) {
            if (!takeTry())
                break;
            Vuduzudad::RuzPacket packet;
            packet.command = mMsgId;
            // Reset before preparePacket, so a subclass can set its own time-out for this send.
            mTimeout = kDefaultTimeoutMs;
            preparePacket(packet);
            if (!transmitPacket(packet))
                break;
            // The timer restarts only after a send that succeeded.
            restartTimer();
        } else {
            idleWait();
        }
    }
    return getResult();
}

} // namespace Task
