#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"
#include "Tarvo/Vuduzudad/Protocol/SerialDiveLayer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Vuduzudad {

// The RUZ message layer ("RUZProt"), directly on a serial port. Sends the
// request forms of the RUZ commands; reassembles replies byte by byte and
// queues every good one. After each received frame, good or not, the
// receiving thread pauses 200 ms: the old dive computers send a burst of
// frames back to back, and the pause lets the whole burst arrive within one
// poll of the host. The pause ends early when the next byte is already
// waiting.
//
// Threads: as SerialDiveLayer; the pause runs on the polling (task) thread.
class RuzProtocol : public SerialDiveLayer<RuzPacket, RuzFrameReceiver> {
public:
    using Sleep = std::function<void(unsigned ms)>;

    static constexpr unsigned kFramePauseMs = 200;
    // The shortest frame: command, count 0, checksum.
    static constexpr size_t kMinFrameSize = 3;
    // A dive profile comes as hundreds of frames back to back, and the
    // pause after each lets the line fill while one poll of the port goes
    // on: the queue keeps every frame one poll can hand up, so none of a
    // burst is pushed out before the host takes it.
    static constexpr size_t kMaxQueuedFrames =
        IPort::kReadChunk * IPort::kMaxReadsPerPoll / kMinFrameSize + 1;

    RuzProtocol();

    // Sends one request; -1 without a lower layer or for a write larger
    // than a record.
    int32_t transmitPacket(RuzPacket* packet);
    using SerialDiveLayer::transmitPacket;

    void addData(unsigned char byte) override;
    // As the base, but the pause after a frame is left out while the bytes
    // of the next one are already here: the rest is for a line still
    // filling, and a burst read whole would otherwise take a quarter longer
    // than the line needs (a 35-byte frame lasts 160 ms at 2400 baud).
    int32_t receivePacket(ProtocolPacket* packet) override;

    // Frames lost since the layer was made: damaged on the line, or pushed
    // out of a full queue. A reader of a multi-frame answer (a dive profile)
    // compares this before and after, because a missing block is otherwise
    // invisible and the profile would be stored short as if complete.
    uint64_t lostFrames() const { return m_lostFrames.load(); }
    // Part of a frame has come and its end has not: the device began an
    // answer that was cut off.
    bool frameUnfinished();

    // The pause after each frame; tests put a recorder here.
    void setSleep(Sleep sleep) { m_sleep = std::move(sleep); }

private:
    // True when the byte ended a frame, good or damaged.
    bool takeByte(unsigned char byte);

    std::atomic<uint64_t> m_lostFrames{0};
    Sleep m_sleep;
};

} // namespace Vuduzudad
