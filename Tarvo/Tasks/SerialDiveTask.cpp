/*
 * Defines the request and reply loop shared by the two serial dive-computer families and
 * instantiates it for the CSP and RUZ traits at the end. startTask registers processPacketCB with
 * the host for the task's id. runTask, or runPieces for memory transfers, then repeats three steps
 * until mDone: poll the host, send when a time-out ran out or a piece was accepted, and otherwise
 * idleWait. Replies reach the task while the host is polled. After a repeated send they are kept
 * in mHeld, and holdOrDeliver passes them to processPacket only once the line has been quiet
 * behind them. takeTry, pieceAccepted and setTaskDone decide how the loop ends.
 */
#include "Tarvo/Tasks/SerialDiveTask.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Tasks/CspTask.h"
#include "Tarvo/Tasks/RuzTask.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Task {

template <class Traits>
SerialDiveTask<Traits>::SerialDiveTask(MsgId id, EndDevice* device) : DeviceTask(device), mMsgId(id)
{
}

template <class Traits>
SerialDiveTask<Traits>::~SerialDiveTask() = default;

template <class Traits>
void SerialDiveTask<Traits>::setTries(int32_t tries)
{
    mMaxTries = tries;
    // Both counts are set here. pieceAccepted later refills mTriesLeft from mMaxTries, so the
    // limit counts time-outs in a row for each piece.
    mTriesLeft = tries;
}

template <class Traits>
void SerialDiveTask<Traits>::startTask()
{
    DeviceTask::startTask();
    // The cast yields null when the device's protocol host is not this family's Host type, and the
    // assertion below then throws.
    mpHost = std::dynamic_pointer_cast<Host>(mpDevice->getProtocolHost());
    if (!mpHost)
        throw Tarvo::AssertException("Assertion failed: 'mpHost'");
    // This task is passed as the callback's context, so it must outlive the registration until
    // endTask removes it.
    mpHost->addHandler(mMsgId, &SerialDiveTask::processPacketCB, this);
}

template <class Traits>
void SerialDiveTask<Traits>::endTask()
{
    // mpHost stays null when the device had no host of this family, so there is nothing to remove.
    if (mpHost)
        mpHost->removeHandler(mMsgId);
    DeviceTask::endTask();
}

template <class Traits>
bool SerialDiveTask<Traits>::processPacketCB(void* task, Packet& packet,
                                             std::shared_ptr<Host> /*host*/)
{
    auto* self = static_cast<SerialDiveTask*>(task);
    // Records that follow a completing reply in the same poll belong to no
    // request of this run.
    if (self->mDone)
        return false;
    // After a repeat nothing reaches processPacket from here. mHeldSince marks the first held
    // reply, so kMaxRepeatHoldMs counts from it. Returning true claims the packet.
    if (self->mAfterRepeat) {
        if (self->mHeld.empty())
            self->mHeldSince = std::chrono::steady_clock::now();
        self->mHeld.push_back(packet);
        return true;
    }
    // mReceived tells idleWait that this poll brought something, so the loop goes on without
    // waiting.
    self->mReceived = true;
    return self->processPacket(packet);
}

template <class Traits>
bool SerialDiveTask<Traits>::processPacket(Packet& packet)
{
    return processResponsePacket(packet);
}

template <class Traits>
void SerialDiveTask<Traits>::preparePacket(Packet& /*packet*/)
{
}

template <class Traits>
void SerialDiveTask<Traits>::beginSend(bool repeat)
{
    if (!mHeld.empty())
        TLOG_DEBUG("%s: %zu replies held behind the last repeat dropped", getName().c_str(), mHeld.size());
    mHeld.clear();
    mAfterRepeat = repeat;
    if (auto layer = mpHost->getProtocol()) {
        // A request left unanswered (by this task or one before it) may
        // still be answered late, into this one's answer.
        mAfterRepeat = mAfterRepeat || layer->requestOutstanding();
        // The counter is taken at the send, so holdOrDeliver counts only bytes that arrive after
        // it as activity on the line.
        mBytesSeen = layer->bytesReceived();
    }
    mLastBytesAt = std::chrono::steady_clock::now();
}

template <class Traits>
void SerialDiveTask<Traits>::holdOrDeliver()
{
    auto layer = mpHost->getProtocol();
    if (!mAfterRepeat || !layer)
        return;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t bytes = layer->bytesReceived();
    // Any change in the layer's byte count restarts the quiet period, including bytes that
    // complete no frame.
    if (bytes != mBytesSeen) {
        mBytesSeen = bytes;
        mLastBytesAt = now;
    }
    if (mHeld.empty())
        return;
    if (now - mHeldSince > std::chrono::milliseconds(kMaxRepeatHoldMs)) {
        TLOG_ERROR("%s: the line did not go quiet behind the answer to a repeated request; dropped",
                   getName().c_str());
        mHeld.clear();
        return;
    }
    // If the last bytes came 40 ms ago, the replies stay held. From 100 ms on they are checked and
    // delivered.
    if (now - mLastBytesAt < std::chrono::milliseconds(kRepeatQuietMs))
        return;
    if (layer->bytesAfterLastFrame() != 0) {
        TLOG_ERROR("%s: bytes that form no frame came with the answer to a repeated request (the rest of a "
                   "late answer run into it); the answer is dropped",
                   getName().c_str());
        mHeld.clear();
        return;
    }
    // The swap empties mHeld before delivery. mAfterRepeat stays set, so replies that come later
    // to the same send are held again.
    std::vector<Packet> held;
    held.swap(mHeld);
    for (Packet& packet : held) {
        // Once one reply has completed the task, the rest of the held replies are dropped.
        if (mDone)
            break;
        mReceived = true;
        processPacket(packet);
    }
}

template <class Traits>
bool SerialDiveTask<Traits>::poll()
{
    mReceived = false;
    const int32_t result = mpHost->poll(0);
    // Held replies are looked at only after a poll that did not fail. A failure ends the task
    // below.
    if (result >= 0)
        holdOrDeliver();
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

template <class Traits>
bool SerialDiveTask<Traits>::transmitPacket(Packet& packet)
{
    auto layer = mpHost->getProtocol();
    if (!layer) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    // Any nonzero return from the layer counts as a failed send.
    if (layer->transmitPacket(&packet) != 0) {
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

template <class Traits>
bool SerialDiveTask<Traits>::takeTry()
{
    // With 3 tries, takeTry passes at 3 and at 2, and at 1 it ends the task with ERROR_TIMEOUT.
    if (mTriesLeft <= 1) {
        mTriesLeft = 0;
        setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
        return false;
    }
    --mTriesLeft;
    return true;
}

template <class Traits>
void SerialDiveTask<Traits>::idleWait()
{
    if (mReceived || mDone)
        return;
    const uint64_t elapsed = getTimeoutTimer();
    // Held replies wait for the line to go quiet, not for the time-out.
    const uint64_t left = holdingReplies() ? kIdleWaitMs : mTimeout > elapsed ? mTimeout - elapsed : 0;
    const auto wait = static_cast<unsigned>(std::min<uint64_t>(left, kIdleWaitMs));
    if (wait == 0)
        return;
    // When waitReadable returns false, the thread sleeps the whole wait instead.
    if (!mpHost->waitReadable(wait))
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

template <class Traits>
bool SerialDiveTask<Traits>::checkAddressRange(uint32_t address, uint32_t length)
{
    // The length is compared with the space left after the address, so address + length cannot
    // overflow. Address 0xFFF0 with length 0x10 passes, and length 0x11 fails.
    if (address >= kAddressSpace || length > kAddressSpace - address) {
        TLOG_ERROR("%s: range 0x%x + %u lies beyond the 16-bit address space",
                   getName().c_str(), address, length);
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    return true;
}

template <class Traits>
bool SerialDiveTask<Traits>::beginTransfer(const char* verb, const char* preposition,
                                           uint32_t address, uint32_t length)
{
    if (!checkAddressRange(address, length))
        return false;
    TLOG_DEBUG("%s: %s %d bytes %s 0x%04x - 0x%04x", getName().c_str(), verb, int(length),
               preposition, address, address + length - (length ? 1 : 0));
    // A zero-length transfer is still range-checked and logged (first and last both at the
    // address) before it ends as OK.
    if (length == 0) {
        setTaskDone(TASK_RESULT_OK);
        return false;
    }
    return true;
}

template <class Traits>
void SerialDiveTask<Traits>::runPieces(const std::function<bool()>& nextPiece, bool traceTimeouts)
{
    while (!mDone) {
        if (!poll() || mDone)
            break;
        // While a piece has arrived or replies are held, the time-out is not consulted.
        const bool expired = mPieceArrived || holdingReplies() ? false : timeoutExpired();
        if (mPieceArrived || expired) {
            // The first request of a fresh task (time-out 0) is no retry.
            if (traceTimeouts && expired && mTimeout != 0)
                TLOG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds",
                           getName().c_str(), int(getTimeoutTimer()), int(mTimeout));
            if (!takeTry())
                break;
            // It counts as a repeat only when a real request timed out; the first send has
            // mTimeout 0.
            beginSend(expired && mTimeout != 0);
            // The flag is cleared before nextPiece sends, so only an acceptance of the new piece
            // sets it again.
            mPieceArrived = false;
            if (!nextPiece())
                break;
        } else {
            idleWait();
        }
    }
}

template <class Traits>
void SerialDiveTask<Traits>::pieceAccepted(uint32_t done, uint32_t total)
{
    mTriesLeft = mMaxTries;
    restartTimer();
    // For example, 256 of 1024 bytes gives a progress of 0.25.
    updateProgress(static_cast<float>(done) / static_cast<float>(total));
    if (done >= total)
        setTaskDone(TASK_RESULT_OK);
    else
        mPieceArrived = true;
}

template <class Traits>
bool SerialDiveTask<Traits>::sendPiece(Packet& packet, uint32_t timeoutMs)
{
    // The time-out is set before the send, so it applies to this piece. The timer restarts only
    // after transmitting, so the send itself does not count.
    mTimeout = timeoutMs;
    if (!transmitPacket(packet))
        return false;
    restartTimer();
    return true;
}

template <class Traits>
TaskResult SerialDiveTask<Traits>::runTask()
{
    TaskScope scope(*this);
    while (!mDone) {
        if (!poll() || mDone)
            break;
        if (!holdingReplies() && timeoutExpired()) {
            if (!takeTry())
                break;
            // The first request of a fresh task has no time-out yet.
            beginSend(mTimeout != 0);
            Packet packet;
            Traits::initRequest(packet, mMsgId);
            // The default time-out is set before preparePacket, so a family can override it for
            // this request.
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

// The members are defined in this file, so only these two traits can instantiate the template.
template class SerialDiveTask<CspTaskTraits>;
template class SerialDiveTask<RuzTaskTraits>;

} // namespace Task
