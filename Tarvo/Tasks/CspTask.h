#pragma once

#include "Tarvo/Tasks/SerialDiveTask.h"
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class CspHost;
}

namespace Task {

struct CspTaskTraits {
    using Host = Vuduzudad::CspHost;
    using Packet = Vuduzudad::CspPacket;
    using MsgId = Vuduzudad::CspMsgId;
    static constexpr uint32_t kDefaultTimeoutMs = 1000;
    // A request starts as the header [id][0][0].
    static void initRequest(Packet& packet, MsgId id)
    {
        packet.id = id;
        packet.second = 0;
        // A request of id 17 always announces three data bytes, whatever
        // preparePacket then fills in.
        packet.length = id == 17 ? 3 : 0;
    }
};

extern template class SerialDiveTask<CspTaskTraits>;

// Base of every CSP task: the exchange of SerialDiveTask over the host's CSP
// layer.
class CspTask : public SerialDiveTask<CspTaskTraits> {
public:
    // A request's data length is one byte; a memory piece also carries the
    // address and count bytes.
    static constexpr uint32_t kMaxDataLength = 255;
    static constexpr uint32_t kMaxMemoryPiece = kMaxDataLength - 3;

    using SerialDiveTask::SerialDiveTask;

    std::string getName() const override { return "CspTask"; }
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
