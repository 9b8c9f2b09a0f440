#pragma once

#include "Tarvo/Tasks/DeviceTask.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class RuzHost;
}

namespace Task {

// Base of every RUZ task: like the CSP tasks it registers with the host for
// its command while it runs, sends through the host's RUZ layer and polls
// the host on its own thread. After each poll that delivered replies the
// host routes one more record, a copy of the last with count 0 (the end
// record of the poll).
class RuzTask : public DeviceTask {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 2000;
    // See CspTask::kIdleWaitMs.
    static constexpr uint32_t kIdleWaitMs = 2;
    // RUZ requests carry 16-bit addresses.
    static constexpr uint32_t kAddressSpace = 0x10000;

    RuzTask(Vuduzudad::RuzMsgId id, EndDevice* device);
    ~RuzTask() override;

    // Base start, then take the device's RUZ host (none: AssertException for
    // 'mpHost') and register as the handler of the task's command.
    void startTask() override;
    void endTask() override;
    // The generic exchange: the command byte at once, re-sent after every
    // time-out until the tries are used up.
    TaskResult runTask() override;
    std::string getName() const override { return "RuzTask"; }

    // Fills in the request; the base sends the command byte alone.
    virtual void preparePacket(Vuduzudad::RuzPacket& packet);
    virtual bool processResponsePacket(Vuduzudad::RuzPacket& packet) = 0;
    virtual bool processPacket(Vuduzudad::RuzPacket& packet);

    void setTries(int32_t tries);

    static bool processPacketCB(void* task, Vuduzudad::RuzPacket& packet,
                                std::shared_ptr<Vuduzudad::RuzHost> host);

    Vuduzudad::RuzMsgId getMsgId() const { return mMsgId; }

protected:
    bool poll();
    bool transmitPacket(Vuduzudad::RuzPacket& packet);
    bool takeTry();
    void idleWait();
    bool checkAddressRange(uint32_t address, uint32_t length);

    Vuduzudad::RuzMsgId mMsgId;
    std::shared_ptr<Vuduzudad::RuzHost> mpHost;
    bool mReceived = false;
};

} // namespace Task
