#pragma once

#include "Tarvo/Tasks/SerialDiveTask.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class RuzHost;
}

namespace Task {

struct RuzTaskTraits {
    using Host = Vuduzudad::RuzHost;
    using Packet = Vuduzudad::RuzPacket;
    using MsgId = Vuduzudad::RuzMsgId;
    static constexpr uint32_t kDefaultTimeoutMs = 2000;
    // The base request is the command byte alone.
    static void initRequest(Packet& packet, MsgId id) { packet.command = id; }
};

extern template class SerialDiveTask<RuzTaskTraits>;

// Base of every RUZ task: the exchange of SerialDiveTask over the host's RUZ
// layer. After each poll that delivered replies the host routes one more
// record, a copy of the last with count 0 (the end record of the poll).
class RuzTask : public SerialDiveTask<RuzTaskTraits> {
public:
    using SerialDiveTask::SerialDiveTask;

    std::string getName() const override { return "RuzTask"; }
};

} // namespace Task
