#include "Tarvo/Tasks/DizTask.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

#include <algorithm>
#include <exception>

namespace Task {

void putU16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

void putU32(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

uint16_t getU16(const uint8_t* in) { return uint16_t(in[0] | (in[1] << 8)); }

uint32_t getU32(const uint8_t* in) {
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
           (uint32_t(in[3]) << 24);
}

void DizTask::setRequestData(DizPacket& packet, const uint8_t* bytes, std::size_t size) {
    if (size > 0 && bytes)
        std::copy(bytes, bytes + std::min(size, kDizMaxDataSize), packet.data.begin());
    packet.header.dataSize = uint32_t(size);
}

bool DizTask::checkRequestSize(const DizPacket& packet) {
    if (packet.header.dataSize <= kDizMaxDataSize)
        return true;
    TLOG_ERROR("%s: request of %u data bytes exceeds the %u-byte data area", getName().c_str(),
               unsigned(packet.header.dataSize), unsigned(kDizMaxDataSize));
    setTaskDone(TASK_RESULT_ERROR);
    return false;
}

DizTask::DizTask(DizMsgId id, EndDevice* device) : DeviceTask(device), mMsgId(id) {}

DizTask::~DizTask() {
    // endTask runs on every exit of runTask; this only covers a task that
    // was started by hand and never ended.
    if (mRegistered && mpHost)
        mpHost->removeHandler(mMsgId);
}

void DizTask::startTask() {
    DeviceTask::startTask();
    mpHost = std::dynamic_pointer_cast<Vuduzudad::DizHost>(mpDevice->getProtocolHost());
    if (!mpHost)
        throw Tarvo::AssertException("Assertion failed: 'mpHost'");
    mHasOutstanding = false;
    mRetryResets = 0;
    mUnansweredMove = false;
    mpHost->addHandler(mMsgId, &DizTask::processPacketCB, this);
    mRegistered = true;
}

void DizTask::endTask() {
    if (mRegistered && mpHost) {
        mpHost->removeHandler(mMsgId);
        mRegistered = false;
    }
    DeviceTask::endTask();
}

DizPacket DizTask::freshRequest() const {
    DizPacket packet;
    packet.header = DizHeader();
    packet.header.id = mMsgId;
    return packet;
}

TaskResult DizTask::runTask() {
    TaskScope scope(*this);
    // The request lives across sends: a task may keep state in its data
    // area (the area is not cleared between sends, only the header).
    DizPacket packet;
    while (!mDone) {
        if (!poll())
            break;
        if (mDone)
            break;
        if (!timeoutExpired())
            continue;
        if (mTriesLeft != mMaxTries) {
            TLOG_DEBUG("DizTask::runTask: timeout of %s, %u retries remaining", getName().c_str(),
                       unsigned(mTriesLeft));
        }
        if (mUnansweredMove) {
            TLOG_ERROR("%s: no answer; the command moves the device's cursor and is not sent again",
                       getName().c_str());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        if (--mTriesLeft <= 0) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        packet.header = DizHeader();
        packet.header.id = mMsgId;
        mTimeout = kDefaultTimeoutMs;
        preparePacket(packet);
        if (!checkRequestSize(packet))
            break;
        transmitPacket(packet);
        mUnansweredMove = mMovesCursor;
        restartTimer();
    }
    return mResult;
}

void DizTask::preparePacket(DizPacket& /*packet*/) {}

bool DizTask::poll() { return pollFor(kPollSliceMs); }

bool DizTask::pollFor(uint32_t maxWaitMs) {
    if (!mpHost)
        return false;
    const uint64_t elapsed = getTimeoutTimer();
    const uint64_t remaining = elapsed < mTimeout ? mTimeout - elapsed : 0;
    const unsigned wait = unsigned(std::min<uint64_t>(remaining, maxWaitMs));
    if (mpHost->poll(wait) == -3) {
        // The answers that arrived before the link went were routed first;
        // a task they completed keeps its result.
        if (!mDone)
            setTaskDone(TASK_RESULT_PORT_ERROR);
        return false;
    }
    return true;
}

bool DizTask::transmitPacket(DizPacket& packet) {
    if (!mpHost || !mpHost->getDizLayer()) {
        setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        return false;
    }
    // The host numbers the request and remembers the number before it
    // leaves, so even an instant answer meets the right number.
    const int32_t result = mpHost->transmitRequest(packet);
    mHasOutstanding = true;
    mOutstandingSubId = packet.header.subId;
    mOutstandingNumber = packet.header.packetNumber;
    if (result != 0) {
        // The host drops its layer only once its thread has seen the port
        // go; a write that failed on a port already gone is the same loss,
        // not the device's error.
        const auto port = mpHost->getPort();
        if (!mpHost->getDizLayer() || (port && !port->isAlive()))
            setTaskDone(TASK_RESULT_PORT_DISCONNECTED);
        else
            setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

void DizTask::resetReceive() {
    if (!mpHost)
        return;
    if (auto layer = mpHost->getDizLayer())
        layer->resetReceive();
}

bool DizTask::isStaleAnswer(const DizPacket& packet) const {
    // With nothing outstanding every answer is a leftover: a copy of an
    // earlier task's reply can still sit in this thread's queue when the next
    // task of the class starts polling before it sends.
    return (packet.header.flags & DIZ_FLAG_ACK) != 0 &&
           (!mHasOutstanding || packet.header.packetNumber != mOutstandingNumber);
}

bool DizTask::answersOutstanding(const DizPacket& packet) const {
    return mHasOutstanding && packet.header.id == mMsgId &&
           packet.header.subId == mOutstandingSubId &&
           packet.header.packetNumber == mOutstandingNumber;
}

bool DizTask::hasDataSize(const DizPacket& packet, uint32_t size) const {
    if (packet.header.dataSize >= size && packet.header.dataSize <= kDizMaxDataSize)
        return true;
    TLOG_ERROR("%s: reply too short (%u of %u data bytes)", getName().c_str(),
               unsigned(packet.header.dataSize), unsigned(size));
    return false;
}

bool DizTask::requireDataSize(const DizPacket& packet, uint32_t size) {
    if (hasDataSize(packet, size))
        return true;
    setTaskDone(TASK_RESULT_ERROR);
    return false;
}

bool DizTask::processPacket(DizPacket& packet) {
    const uint8_t errors = packet.header.errorFlags &
                           (DIZ_ERROR_FLAG_NOT_SUPPORTED | DIZ_ERROR_FLAG_FAILED | DIZ_ERROR_FLAG_RETRY);
    if (errors != 0) {
        // An error reply to an earlier send, or to another request of the
        // class, says nothing about the one outstanding.
        if (!answersOutstanding(packet)) {
            TLOG_DEBUG("DizTask::processPacket: error reply 0x%02x for another request "
                       "(sub-id %d, packet 0x%02x), ignoring",
                       errors, packet.header.subId, packet.header.packetNumber);
            return false;
        }
        if (errors & DIZ_ERROR_FLAG_NOT_SUPPORTED) {
            setTaskDone(TASK_RESULT_NOT_SUPPORTED);
            return true;
        }
        if (errors & DIZ_ERROR_FLAG_FAILED) {
            setTaskDone(TASK_RESULT_ERROR);
            return true;
        }
        const uint64_t elapsed = getTimeoutTimer();
        TLOG_DEBUG("DizTask::processPacket: Retry after %u ms.",
                   unsigned(elapsed < mTimeout ? mTimeout - elapsed : 0));
        mUnansweredMove = false;
        if (mRetryResets < kMaxRetryResets) {
            ++mRetryResets;
            mTriesLeft = mMaxTries;
        } else {
            TLOG_DEBUG("%s: device keeps asking for a retry; tries no longer restored",
                       getName().c_str());
        }
        return true;
    }
    return processResponsePacket(packet);
}

bool DizTask::processPacketCB(void* task, DizPacket& packet,
                              std::shared_ptr<Vuduzudad::DizHost> /*host*/) {
    auto* self = static_cast<DizTask*>(task);
    try {
        return self->processPacket(packet);
    } catch (const std::exception& e) {
        // A reply that breaks its reader fails the task; it never escapes
        // into the host's poll.
        TLOG_ERROR("%s: exception catched while handling a reply: %s", self->getName().c_str(),
                   e.what());
    } catch (...) {
        TLOG_ERROR("%s: exception catched while handling a reply", self->getName().c_str());
    }
    self->setTaskDone(TASK_RESULT_ERROR);
    return true;
}

DizCommandTask::DizCommandTask(DizMsgId id, DizMsgSubId subId, EndDevice* device)
    : DizTask(id, device), mSubId(subId) {}

void DizCommandTask::preparePacket(DizPacket& packet) {
    packet.header.subId = mSubId;
    packet.header.flags |= DIZ_FLAG_REQUIRE_ACK;
    packet.header.dataSize = 0;
}

bool DizCommandTask::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId == mSubId && (packet.header.flags & DIZ_FLAG_ACK) != 0 &&
        !isStaleAnswer(packet) && !mDone) {
        mHasOutstanding = false;
        setTaskDone(processAcknowledgement(packet));
    }
    return true;
}

TaskResult DizCommandTask::processAcknowledgement(const DizPacket& /*packet*/) {
    return TASK_RESULT_OK;
}

} // namespace Task
