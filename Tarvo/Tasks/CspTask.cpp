#include "Tarvo/Tasks/CspTask.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include <chrono>
#include <thread>

namespace Task {

CspTask::CspTask(Vuduzudad::CspMsgId id, EndDevice* device) : DeviceTask(device), mMsgId(id) {}

CspTask::~CspTask() = default;

void CspTask::setTries(int32_t tries)
{
    mMaxTries = tries;
    mTriesLeft = tries;
}

void CspTask::startTask()
{
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<Vuduzudad::CspHost>(mpDevice->getProtocolHost());
    if (!mpHost)
        throw Tarvo::AssertException("Assertion failed: 'mpHost'");
    mpHost->addHandler(mMsgId, &CspTask::processPacketCB, this);
}

void CspTask::endTask()
{
    if (mpHost)
        mpHost->removeHandler(mMsgId);
    DeviceTask::endTask();
}

bool CspTask::processPacketCB(void* task, Vuduzudad::CspPacket& packet,
                              std::shared_ptr<Vuduzudad::CspHost> /*host*/)
{
    auto* self = static_cast<CspTask*>(task);
    self->mReceived = true;
    // Records that follow a completing reply in the same poll belong to no
    // request of this run.
    if (self->mDone)
        return false;
    return self->processPacket(packet);
}

bool CspTask::processPacket(Vuduzudad::CspPacket& packet)
{
    return processResponsePacket(packet);
}

void CspTask::preparePacket(Vuduzudad::CspPacket& /*packet*/) {}

bool CspTask::poll()
{
    mReceived = false;
    const int32_t result = mpHost->poll(0);
    switch (result) {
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

bool CspTask::transmitPacket(Vuduzudad::CspPacket& packet)
{
    std::shared_ptr<Vuduzudad::CspProtocol> layer = mpHost->getProtocol();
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

bool CspTask::takeTry()
{
    if (mTriesLeft <= 1) {
        mTriesLeft = 0;
        setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        return false;
    }
    --mTriesLeft;
    return true;
}

void CspTask::idleWait()
{
    if (!mReceived && !mDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
}

bool CspTask::checkAddressRange(uint32_t address, uint32_t length)
{
    if (address >= kAddressSpace || length > kAddressSpace - address) {
        TLOG_ERROR("%s: range 0x%x + %u lies beyond the 16-bit address space",
                   getName().c_str(), address, length);
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    return true;
}

TaskResult CspTask::runTask()
{
    TaskScope scope(*this);
    while (!mDone) {
        if (!poll() || mDone)
            break;
        if (timeoutExpired()) {
            if (!takeTry())
                break;
            Vuduzudad::CspPacket packet;
            packet.id = mMsgId;
            packet.second = 0;
            packet.length = 0;
            mTimeout = kDefaultTimeoutMs;
            preparePacket(packet);
            if (!transmitPacket(packet))
                break;
            restartTimer();
        } else {
            idleWait();
        }
    }
    return mResult;
}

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
