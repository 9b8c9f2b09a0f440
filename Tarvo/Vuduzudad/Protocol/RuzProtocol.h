#pragma once

#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Vuduzudad {

// The RUZ message layer ("RUZProt"), directly on a serial port. Sends the
// request forms of the RUZ commands; reassembles replies byte by byte and
// queues every good one. After each received frame, good or not, the
// receiving thread pauses 200 ms: the old dive computers send a burst of
// frames back to back, and the pause lets the whole burst arrive within one
// poll of the host.
//
// Threads: as CspProtocol; the pause runs on the polling (task) thread.
class RuzProtocol : public ProtocolBase {
public:
    using Sleep = std::function<void(unsigned ms)>;

    static constexpr size_t kMaxQueuedPackets = 64;
    static constexpr unsigned kFramePauseMs = 200;

    RuzProtocol();

    // Sends one request; -1 without a lower layer or for a write larger
    // than a record.
    int32_t transmitPacket(RuzPacket* packet);
    // Raw bytes cannot go down through this layer: -1.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Consumes the received bytes; always 0.
    int32_t receivePacket(ProtocolPacket* packet) override;
    void resetReceive() override;

    bool getReceivedPacket(RuzPacket& packet);
    void addData(unsigned char byte);

    // Frames lost since the layer was made: damaged on the line, or pushed
    // out of a full queue. A reader of a multi-frame answer (a dive profile)
    // compares this before and after, because a missing block is otherwise
    // invisible and the profile would be stored short as if complete.
    uint64_t lostFrames() const { return m_lostFrames.load(); }

    // The pause after each frame; tests put a recorder here.
    void setSleep(Sleep sleep) { m_sleep = std::move(sleep); }

private:
    std::mutex m_receiveLock;
    RuzFrameReceiver m_receiver;
    RuzPacket m_completed;
    std::deque<RuzPacket> m_queue;
    std::atomic<uint64_t> m_lostFrames{0};
    Sleep m_sleep;
};

} // namespace Vuduzudad
