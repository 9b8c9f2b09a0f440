#pragma once

// Tasks of the markup path class (18): the exchanges that move binary markup
// messages, larger than one DIZ message, in pieces.

#include "Tarvo/Tasks/DizTask.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Task {
namespace DIZ {

// The markup path class; it has no name among the DIZ classes.
constexpr DizMsgId kDizMsgIdMarkupPath = DizMsgId(18);
// Every markup message starts with an 8-byte header ("ZBEM" and four more
// bytes); piece offsets on the wire are counted after it.
constexpr std::size_t kMarkupHeaderSize = 8;

// The whole size of the markup chunk that begins at `chunk`: its data size
// plus 2, plus 2 with an extended id (0xFF then a u16), plus 4 with an
// extended size (0xFF then a u32). `available` bytes may be read from
// `chunk`; a header cut short by the end counts as running to the end. The
// result may exceed `available` when the chunk claims more than is there.
uint64_t getChunkSize(const uint8_t* chunk, std::size_t available);

// Answers a request that the device sent on its own (markup path get or set)
// with a markup message, in pieces that each hold whole chunks. Each piece
// is one message with the request's class and sub-id, flagged as an
// acknowledgement (request flags AND 0xF0, ACK, PC) and numbered like every
// task message; its data is a 6-byte prefix (u32 offset word, u16 last-piece
// flag) and the piece. The device acknowledges every piece; the task ends
// with OK once the final piece is acknowledged.
//
// The message is not copied: it must outlive the task.
class PathRequestAck : public DizCommandTask {
public:
    static constexpr std::size_t kPrefixSize = 6;

    PathRequestAck(const DizPacket& request, const uint8_t* message, std::size_t length,
                   EndDevice* device);

    std::string getName() const override { return "DIZ::PathRequestAck"; }
    TaskResult runTask() override;
    // Another sub-id is not consumed; a message without DIZ_FLAG_ACK is
    // consumed and ignored; the acknowledgement of the piece outstanding
    // moves on to the next piece, or ends the task after the final one.
    bool processResponsePacket(DizPacket& packet) override;

    // Cuts the piece at the current offset and sends it. A chunk that does
    // not fit one piece ends the task with ERROR.
    virtual void handlePacketOut();
    // Back to the start of the message, ready to send at once.
    virtual void reset();

    // The largest piece with the device's maximum packet size: that size
    // minus the prefix, within what the data area holds after the prefix.
    std::size_t pieceLimit() const;

private:
    // The piece at mOffset into mPieceLength, mLastPiece and mOffsetWord;
    // false when a chunk does not fit one piece.
    bool cutPiece();

    DizHeader mRequest;
    const uint8_t* mMessage;
    std::size_t mLength;
    std::size_t mOffset = 0;
    std::size_t mPieceLength = 0;
    bool mLastPiece = false;
    uint32_t mOffsetWord = 0;
    bool mSendNow = true;
};

} // namespace DIZ
} // namespace Task
