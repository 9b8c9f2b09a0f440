#pragma once

#include "Tarvo/Tasks/DeviceTask.h"
#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class DizHost;
}

namespace Task {

// Base of every DIZ task: registers with the device's DIZ host for its
// message class while it runs, sends the request the concrete task prepares,
// waits for answers on its own thread, re-sends when none comes, and turns
// the device's error flags into task results.
//
// Answers are matched to the outstanding request: an error reply counts only
// when it carries the class, sub-id and packet number of the last request,
// and an acknowledgement with another packet number (a late answer to an
// earlier send, a duplicate) is stale. The host drops most of those already;
// the task does not rely on it.
class DizTask : public DeviceTask {
public:
    // Wait for a reply after each send unless the task sets another.
    static constexpr uint32_t kDefaultTimeoutMs = 5000;
    // A device that answers RETRY restores the tries; this many times at most,
    // so a device stuck in RETRY cannot keep the task alive for ever.
    static constexpr int32_t kMaxRetryResets = 10;
    // The longest single wait on the host before the task reads its clock
    // again. Keeps the time-outs on the device's clock even when a test runs
    // that clock faster than real time; costs one wake-up per slice.
    static constexpr uint32_t kPollSliceMs = 20;

    DizTask(DizMsgId id, EndDevice* device);
    ~DizTask() override;

    // Base start, then take the device's DIZ host (none: AssertException for
    // 'mpHost') and register for the task's class on this thread.
    void startTask() override;
    // Remove the registration, then the base end.
    void endTask() override;
    TaskResult runTask() override;
    std::string getName() const override { return "DizTask"; }

    // Fill in the request; the base leaves the packet as it is.
    virtual void preparePacket(DizPacket& packet);
    // An answer without error flags; true when consumed.
    virtual bool processResponsePacket(DizPacket& packet) = 0;
    // Any message of the task's class routed to the task.
    virtual bool processPacket(DizPacket& packet);

    // One wait on the host of at most the remaining time-out; false when the
    // task ended (the link is gone: PORT_ERROR).
    bool poll();
    // The same with a wait of at most maxWaitMs (0: only what is queued).
    bool pollFor(uint32_t maxWaitMs);
    // Send one numbered request; remembers it as the outstanding request.
    // False and the task done with PORT_DISCONNECTED (no DIZ layer) or
    // PROTOCOL_ERROR (the layers below failed).
    bool transmitPacket(DizPacket& packet);
    // Forget partial received state in the DIZ layer and below.
    void resetReceive();

    static bool processPacketCB(void* task, DizPacket& packet,
                                std::shared_ptr<Vuduzudad::DizHost> host);

    DizMsgId getMsgId() const { return mMsgId; }

protected:
    // True when the message acknowledges something other than the
    // outstanding request.
    bool isStaleAnswer(const DizPacket& packet) const;
    // True when the message is the answer (by class, sub-id and packet
    // number) to the outstanding request.
    bool answersOutstanding(const DizPacket& packet) const;
    // True when a reply holds at least the data bytes read from it; logs
    // ERROR otherwise.
    bool hasDataSize(const DizPacket& packet, uint32_t size) const;
    // The same, and the task ends with ERROR when it does not.
    bool requireDataSize(const DizPacket& packet, uint32_t size);
    // A cleared request of the task's class.
    DizPacket freshRequest() const;
    // Copies the request data and sets the data size to `size`. Bytes that do
    // not fit the data area are not copied; the size still says how many
    // there were, so the send refuses the request instead of cutting it.
    static void setRequestData(DizPacket& packet, const uint8_t* bytes, std::size_t size);
    // False (task done with ERROR) when the request's data size exceeds the
    // data area.
    bool checkRequestSize(const DizPacket& packet);

    DizMsgId mMsgId;
    std::shared_ptr<Vuduzudad::DizHost> mpHost;
    bool mHasOutstanding = false;
    uint8_t mOutstandingSubId = 0;
    uint16_t mOutstandingNumber = 0;
    int32_t mRetryResets = 0;
    // Set by tasks whose command moves a cursor on the device ("next log",
    // "next record"). Such a command is sent once: when its answer is lost
    // the device has moved all the same, and a second send would move it
    // again and skip an entry. The task then ends with ERROR_TIMEOUT and the
    // caller starts its walk over. A RETRY answer says the device did not
    // act, so the command may go again after it.
    bool mMovesCursor = false;

private:
    bool mRegistered = false;
    bool mUnansweredMove = false;
};

// The plain command: a class and sub-id without data, done when the device
// acknowledges it.
class DizCommandTask : public DizTask {
public:
    DizCommandTask(DizMsgId id, DizMsgSubId subId, EndDevice* device);

    std::string getName() const override { return "DizCommandTask"; }
    // Sub-id and DIZ_FLAG_REQUIRE_ACK; no data.
    void preparePacket(DizPacket& packet) override;
    // The acknowledgement of the outstanding request completes the task
    // (processAcknowledgement decides the result); every message is consumed.
    bool processResponsePacket(DizPacket& packet) override;

protected:
    // The result of an acknowledgement; reading commands take their value
    // from it here.
    virtual TaskResult processAcknowledgement(const DizPacket& packet);

    DizMsgSubId mSubId;
};

// Little-endian helpers of the DIZ task layouts.
void putU16(uint8_t* out, uint16_t value);
void putU32(uint8_t* out, uint32_t value);
uint16_t getU16(const uint8_t* in);
uint32_t getU32(const uint8_t* in);

} // namespace Task
