#pragma once

#include "Tarvo/Tasks/DeviceTask.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Task {

// The exchange both serial dive-computer families (CSP, RUZ) share. While it
// runs the task is the host's handler for its message id; it sends its
// request through the host's message layer, polls the host on its own thread
// (the host has no thread), and re-sends when no acceptable reply came within
// its time-out. A reply the task does not accept is dropped; the task goes on
// waiting.
//
// Traits name the family's pieces: Host, Packet, MsgId, the default time-out
// (kDefaultTimeoutMs) and initRequest(packet, id), which writes the header of
// a fresh request. The members are defined in SerialDiveTask.cpp and
// instantiated there for the two families.
template <class Traits>
class SerialDiveTask : public DeviceTask {
public:
    using Host = typename Traits::Host;
    using Packet = typename Traits::Packet;
    using MsgId = typename Traits::MsgId;

    static constexpr uint32_t kDefaultTimeoutMs = Traits::kDefaultTimeoutMs;
    // After a poll that brought nothing the task waits until the port has
    // bytes to read, so a reply is taken as soon as it is on the line. It
    // waits this long at most before it looks at its clock again: the
    // time-outs run on the device's clock, which need not be real time.
    static constexpr uint32_t kIdleWaitMs = 2;
    // Requests carry 16-bit addresses.
    static constexpr uint32_t kAddressSpace = 0x10000;
    // A repeated request can meet the late rest of the earlier answer, and
    // the two read as one frame may pass its check (a half of even length
    // followed by the first half of the whole answer XORs to nothing). So
    // what comes after a repeat is taken only once the line has been quiet
    // this long behind it (real time: the bytes of one answer follow each
    // other closely, whatever the device's clock says) and nothing but
    // whole frames came; bytes that form no frame make the whole lot
    // doubtful, and it goes. An answer that keeps the line busy longer than
    // kMaxRepeatHoldMs goes too.
    static constexpr uint32_t kRepeatQuietMs = 100;
    static constexpr uint32_t kMaxRepeatHoldMs = 2000;

    SerialDiveTask(MsgId id, EndDevice* device);
    ~SerialDiveTask() override;

    // Base start, then take the device's host (none: AssertException for
    // 'mpHost') and register as the handler of the task's message id.
    void startTask() override;
    // Remove the registration, then the base end.
    void endTask() override;
    // The generic exchange: request at once, re-sent after every time-out
    // until the tries are used up.
    TaskResult runTask() override;

    // Completes the request whose header is set; may change the time-out of
    // this send. The base adds nothing.
    virtual void preparePacket(Packet& packet);
    // A reply with the task's id; true when consumed.
    virtual bool processResponsePacket(Packet& packet) = 0;
    virtual bool processPacket(Packet& packet);

    // Sets the maximum and the remaining tries (before runTask).
    void setTries(int32_t tries);

    static bool processPacketCB(void* task, Packet& packet, std::shared_ptr<Host> host);

    MsgId getMsgId() const { return mMsgId; }

protected:
    // One poll of the host; false when the task ended on a host failure.
    // After a repeat it also hands the held replies on once the line is
    // quiet behind them, or drops them (see kRepeatQuietMs).
    bool poll();
    // Before each send: whether it repeats a request whose answer did not
    // come in time. Replies held from before go.
    void beginSend(bool repeat);
    // Replies are being held behind a repeat: the time-out waits for them.
    bool holdingReplies() const { return !mHeld.empty(); }
    // Sends one request; false (task done) without a message layer
    // (PORT_DISCONNECTED) or when the layers below failed (PROTOCOL_ERROR).
    bool transmitPacket(Packet& packet);
    // Uses up one try before a send; false (task done with ERROR_TIMEOUT)
    // when this was the last one.
    bool takeTry();
    // After a poll that delivered nothing: waits until the port has bytes to
    // read, the time-out is due, or kIdleWaitMs passed, whichever is first.
    void idleWait();
    // Ends the task with ERROR when [address, address + length) does not fit
    // the 16-bit address space; a request would otherwise wrap to address 0.
    bool checkAddressRange(uint32_t address, uint32_t length);

    // The memory transfers of both families move [address, address + length)
    // in pieces, one request per piece.
    //
    // Before the first piece: checks the range, logs "<name>: <verb> <n>
    // bytes <preposition> <first> - <last>", and ends the task with OK when
    // there is nothing to move. False when the task is done.
    bool beginTransfer(const char* verb, const char* preposition, uint32_t address,
                       uint32_t length);
    // Polls until the task is done; sends the next piece through nextPiece
    // (which restarts the timer after a good send, false ends the loop) at
    // once after an accepted piece, or after a time-out at the cost of a
    // try. With traceTimeouts a time-out is traced before the re-send.
    void runPieces(const std::function<bool()>& nextPiece, bool traceTimeouts);
    // An accepted piece: the tries are restored, the timer restarts, the
    // progress is done / total, and the task ends with OK once done reaches
    // total; otherwise the next piece goes out on the next pass.
    void pieceAccepted(uint32_t done, uint32_t total);
    // Sends one piece's request with its own time-out and restarts the timer;
    // false (task done) as transmitPacket.
    bool sendPiece(Packet& packet, uint32_t timeoutMs);

    MsgId mMsgId;
    std::shared_ptr<Host> mpHost;
    // A reply reached the task during the last poll.
    bool mReceived = false;
    // A piece of a memory transfer was accepted; the next one is due.
    bool mPieceArrived = false;

private:
    // Replies to a repeat, in their order, until the line is quiet.
    void holdOrDeliver();
    std::vector<Packet> mHeld;
    bool mAfterRepeat = false;
    uint64_t mBytesSeen = 0;
    std::chrono::steady_clock::time_point mLastBytesAt;
    std::chrono::steady_clock::time_point mHeldSince;
};

} // namespace Task
