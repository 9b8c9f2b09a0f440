#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

namespace Vuduzudad {

// Key "DIZ": the message layer of the wrist devices, always the top of its
// stack. Parses received bytes into messages, drops echoes of its own
// messages and queues the rest for the DIZ host's poll thread; numbers and
// sends messages, acknowledgements and error replies.
//
// Threads: reception runs on the poll thread, transmission on task threads.
// A recursive lock guards the receive state and the queue (recursive: a
// reset from inside a delivery comes back through the layers below). The
// packet counter and the connection id are atomics, as both threads use them.
class DizProtocol : public ProtocolBase {
public:
    // Most messages held for the poll thread. It drains the queue after each
    // read, so the bound is only reached by a flood; the oldest message is
    // then dropped with ERROR.
    static constexpr std::size_t kMaxReceivedQueue = 256;
    // Our own direction flag by default; a received message whose low two
    // flag bits equal the layer's own flag is an echo.
    static constexpr uint8_t kOwnFlag = DIZ_FLAG_PC;

    DizProtocol();

    // Consumes received bytes; always 0.
    int32_t receivePacket(ProtocolPacket* packet) override;
    // Sends one message: sets the connection id and DIZ_FLAG_PC, and when
    // `numbered` the next packet number, all written back into `packet`.
    // The lower layer's result; -1 without a lower layer or when the data
    // size exceeds the data area.
    int32_t transmitPacket(DizPacket* packet, bool numbered);
    // DIZ is always the top layer: nothing sends through it generically.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Sends the header and data exactly as they stand.
    int32_t transmitRawPacket(DizPacket* packet);
    // Acknowledges a received request: its class, sub-id and packet number;
    // flags (request AND 0xF0) | PC | ACK, whatever the layer's own flag;
    // no data; unnumbered.
    int32_t transmitAckFor(const DizPacket* request);
    // Error reply: flags (request AND 0xF8) | PC, the given error flags.
    int32_t transmitErrorFor(const DizPacket* request, unsigned char errorFlags);

    bool hasReceivedPackets();
    // Moves the oldest queued message into `packet`; false when none.
    bool getReceivedPacket(DizPacket& packet);
    // Abandons a partly received message and resets the layers below.
    void resetReceive() override;

    uint16_t getConnectionId() const { return m_connectionId.load(); }
    void setConnectionId(uint16_t id) { m_connectionId.store(id); }
    // Takes the next packet number (16 bits, wrapping). Used by numbered
    // transmissions, and by the host to learn a request's number before it
    // goes out.
    uint16_t takePacketNumber() { return m_packetCounter.fetch_add(1); }
    uint16_t peekPacketNumber() const { return m_packetCounter.load(); }
    void setPacketCounter(uint16_t next) { m_packetCounter.store(next); }

    // The direction flag by which this layer knows an echo of its own
    // messages when received; nothing else. Every message it sends, its
    // acknowledgements and error replies included, carries DIZ_FLAG_PC. A
    // bridge to another computer clears it (0), so that the messages of the
    // computer across the bridge are kept.
    uint8_t getOwnFlag() const { return m_ownFlag.load(); }
    void setOwnFlag(uint8_t flag) { m_ownFlag.store(static_cast<uint8_t>(flag & 3)); }

    // Header dump at TRACE; costs one level test when TRACE is off.
    static void debugHeader(const DizHeader& header);

private:
    void processPacket(const DizPacket& packet);
    int32_t send(const DizPacket& packet);

    std::recursive_mutex m_lock;
    DizReceiver m_receiver;
    std::deque<DizPacket> m_queue;
    std::atomic<uint16_t> m_packetCounter{0};
    std::atomic<uint16_t> m_connectionId{0};
    std::atomic<uint8_t> m_ownFlag{kOwnFlag};
};

} // namespace Vuduzudad
