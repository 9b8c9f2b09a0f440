#pragma once

#include "Tarvo/Tasks/DeviceTask.h"
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class CspHost;
}

namespace Task {

// Base of every CSP task. While it runs the task is the host's handler for
// its message id; it sends its request through the host's CSP layer, polls
// the host on its own thread (the host has no thread), and re-sends when no
// acceptable reply came within its time-out. A reply the task does not accept
// is dropped; the task goes on waiting.
class CspTask : public DeviceTask {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 1000;
    // The serial port hands over what has arrived without waiting, so after a
    // poll that brought nothing the task sleeps this long before the next
    // one instead of spinning a core for the whole time-out.
    static constexpr uint32_t kIdleWaitMs = 2;
    // A request's data length is one byte; a memory piece also carries the
    // address and count bytes.
    static constexpr uint32_t kMaxDataLength = 255;
    static constexpr uint32_t kMaxMemoryPiece = kMaxDataLength - 3;
    // Requests carry 16-bit addresses.
    static constexpr uint32_t kAddressSpace = 0x10000;

    CspTask(Vuduzudad::CspMsgId id, EndDevice* device);
    ~CspTask() override;

    // Base start, then take the device's CSP host (none: AssertException for
    // 'mpHost') and register as the handler of the task's message id.
    void startTask() override;
    // Remove the registration, then the base end.
    void endTask() override;
    // The generic exchange: request at once, re-sent after every time-out
    // until the tries are used up.
    TaskResult runTask() override;
    std::string getName() const override { return "CspTask"; }

    // Completes the request whose header [id][0][0] is set; may change the
    // time-out of this send. The base adds nothing.
    virtual void preparePacket(Vuduzudad::CspPacket& packet);
    // A reply with the task's id; true when consumed.
    virtual bool processResponsePacket(Vuduzudad::CspPacket& packet) = 0;
    virtual bool processPacket(Vuduzudad::CspPacket& packet);

    // Sets the maximum and the remaining tries (before runTask).
    void setTries(int32_t tries);

    static bool processPacketCB(void* task, Vuduzudad::CspPacket& packet,
                                std::shared_ptr<Vuduzudad::CspHost> host);

    Vuduzudad::CspMsgId getMsgId() const { return mMsgId; }

protected:
    // One poll of the host; false when the task ended on a host failure.
    bool poll();
    // Sends one request; false (task done) without a CSP layer
    // (PORT_DISCONNECTED) or when the layers below failed (PROTOCOL_ERROR).
    bool transmitPacket(Vuduzudad::CspPacket& packet);
    // Uses up one try before a send; false (task done with ERROR_TIMEOUT)
    // when this was the last one.
    bool takeTry();
    // After a poll: waits briefly when it delivered nothing.
    void idleWait();
    // Ends the task with ERROR when [address, address + length) does not fit
    // the 16-bit address space; a request would otherwise wrap to address 0.
    bool checkAddressRange(uint32_t address, uint32_t length);

    Vuduzudad::CspMsgId mMsgId;
    std::shared_ptr<Vuduzudad::CspHost> mpHost;
    // A reply reached the task during the last poll.
    bool mReceived = false;
};

// A command answered by a status byte: 1 succeeds, any other status drops
// the reply so that the task sends again.
class CspCommandTask : public CspTask {
public:
    using CspTask::CspTask;

    std::string getName() const override { return "CspCommandTask"; }
    void preparePacket(Vuduzudad::CspPacket& packet) override;
    bool processResponsePacket(Vuduzudad::CspPacket& packet) override;
};

} // namespace Task
