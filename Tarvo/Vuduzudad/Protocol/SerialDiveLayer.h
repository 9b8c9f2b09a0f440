#pragma once

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace Vuduzudad {

// The receive side both serial dive-computer message layers (CSP, RUZ)
// share: received bytes go one by one into the family's addData, which
// reassembles frames with its Receiver and queues the good ones here until
// the host takes them.
//
// Threads: transmit on the sending task's thread, receive on the polling
// thread (the same task thread in practice); the receive state and the queue
// have their own lock.
template <class Packet, class Receiver>
class SerialDiveLayer : public ProtocolBase {
public:
    // Frames the host has not taken yet; beyond this the oldest goes.
    static constexpr size_t kMaxQueuedPackets = 64;

    // `maxQueued`: the queue's bound. The host takes frames only after a
    // whole poll of the port, so a family whose device answers one request
    // with a burst of frames needs room for everything one poll hands up.
    explicit SerialDiveLayer(std::string name, size_t maxQueued = kMaxQueuedPackets)
        : ProtocolBase(std::move(name)), m_maxQueued(maxQueued) {}

    // Raw bytes cannot go down through this layer: -1.
    int32_t transmitPacket(ProtocolPacket*) override { return -1; }

    // Consumes the received bytes; always 0.
    int32_t receivePacket(ProtocolPacket* packet) override
    {
        if (packet == nullptr)
            return 0;
        while (packet->hasData())
            addData(packet->get());
        return 0;
    }

    void resetReceive() override
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        m_receiver.reset();
        m_bytesAfterFrame = 0;
    }

    // A request has gone out and no good frame has come since: what comes
    // next may be the late rest of its answer.
    bool requestOutstanding()
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        return m_requestOutstanding;
    }

    // Bytes received since the layer was made, frames and noise alike.
    uint64_t bytesReceived() const { return m_bytesReceived.load(); }
    // Bytes received since the last good frame (or the last reset): part of
    // a frame still to come, a damaged one, or bytes that start none.
    size_t bytesAfterLastFrame()
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        return m_bytesAfterFrame;
    }

    // Moves the oldest received record into `packet`; false when none.
    bool getReceivedPacket(Packet& packet)
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        if (m_queue.empty())
            return false;
        packet = m_queue.front();
        m_queue.pop_front();
        return true;
    }

    // One received byte into the frame being reassembled.
    virtual void addData(unsigned char byte) = 0;

protected:
    // Counts one received byte; `goodFrame`: it completed a good frame. The
    // caller holds m_receiveLock.
    void countByte(bool goodFrame)
    {
        ++m_bytesReceived;
        m_bytesAfterFrame = goodFrame ? 0 : m_bytesAfterFrame + 1;
        if (goodFrame)
            m_requestOutstanding = false;
    }

    // Before a request goes out: what was left of an unfinished answer
    // belongs to no request from here on.
    void beginRequest()
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        m_receiver.reset();
        m_bytesAfterFrame = 0;
        m_requestOutstanding = true;
    }

    // Queues m_completed; the caller holds m_receiveLock. False when the
    // queue was full and its oldest frame went.
    bool queueCompleted()
    {
        bool kept = true;
        if (m_queue.size() >= m_maxQueued) {
            TLOG_ERROR("%s: receive queue full, oldest frame dropped", getLayerName().c_str());
            m_queue.pop_front();
            kept = false;
        }
        m_queue.push_back(m_completed);
        return kept;
    }

    const size_t m_maxQueued;
    std::mutex m_receiveLock; // receive state and queue
    Receiver m_receiver;
    Packet m_completed;
    std::deque<Packet> m_queue;
    std::atomic<uint64_t> m_bytesReceived{0};
    size_t m_bytesAfterFrame = 0;
    bool m_requestOutstanding = false;
};

} // namespace Vuduzudad
