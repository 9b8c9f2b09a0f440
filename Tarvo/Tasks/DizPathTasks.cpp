#include "Tarvo/Tasks/DizPathTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>

namespace Task {
namespace DIZ {

uint64_t getChunkSize(const uint8_t* chunk, std::size_t available) {
    std::size_t pos = 1; // id
    if (available < pos)
        return available;
    if (chunk[0] == 0xFF)
        pos += 2; // extended id
    if (available < pos + 1)
        return available;
    uint64_t size = chunk[pos];
    pos += 1;
    if (size == 0xFF) {
        if (available < pos + 4)
            return available;
        size = getU32(chunk + pos);
        pos += 4;
    }
    return pos + size;
}

PathRequestAck::PathRequestAck(const DizPacket& request, const uint8_t* message,
                               std::size_t length, EndDevice* device)
    : DizCommandTask(DizMsgId(request.header.id), DizMsgSubId(request.header.subId), device),
      mRequest(request.header), mMessage(message), mLength(message ? length : 0) {}

void PathRequestAck::reset() {
    mOffset = 0;
    mPieceLength = 0;
    mLastPiece = false;
    mOffsetWord = 0;
    mSendNow = true;
    mTimeout = 0;
    mTriesLeft = mMaxTries;
}

std::size_t PathRequestAck::pieceLimit() const {
    const int32_t maxPacket = mpDevice ? mpDevice->getMaxPacketSize() : 0;
    if (maxPacket <= int32_t(kPrefixSize))
        return 0;
    // A device may report more than one message carries; the prefix and the
    // piece must still fit the data area.
    return std::min<std::size_t>(std::size_t(maxPacket) - kPrefixSize,
                                 kDizMaxDataSize - kPrefixSize);
}

bool PathRequestAck::cutPiece() {
    if (mOffset >= mLength) {
        mPieceLength = 0;
        mLastPiece = true; // the offset word keeps the previous piece's value
        return true;
    }
    const std::size_t limit = pieceLimit();
    // The header travels in the first piece; the chunks begin after it.
    std::size_t pos = std::max(mOffset, std::min(kMarkupHeaderSize, mLength));
    if (pos - mOffset > limit)
        return false;
    for (;;) {
        if (pos >= mLength) {
            mPieceLength = mLength - mOffset;
            mLastPiece = true;
            return true;
        }
        const std::size_t remaining = mLength - pos;
        const std::size_t chunk =
            std::size_t(std::min<uint64_t>(getChunkSize(mMessage + pos, remaining), remaining));
        const std::size_t withChunk = pos + chunk - mOffset;
        if (withChunk > limit) {
            if (pos == mOffset)
                return false; // this chunk alone exceeds a piece
            mPieceLength = pos - mOffset;
            mLastPiece = false;
            mOffsetWord = uint32_t(pos - kMarkupHeaderSize);
            return true;
        }
        if (withChunk == limit) {
            // A full piece is never final, even with the message's last
            // chunk: an empty final piece follows.
            mPieceLength = withChunk;
            mLastPiece = false;
            mOffsetWord = uint32_t(pos + chunk - kMarkupHeaderSize);
            return true;
        }
        pos += chunk;
    }
}

void PathRequestAck::handlePacketOut() {
    if (!cutPiece()) {
        TLOG_ERROR("%s: chunk at offset %u does not fit a piece of %u bytes", getName().c_str(),
                   unsigned(mOffset), unsigned(pieceLimit()));
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    DizPacket packet;
    packet.header.id = mRequest.id;
    packet.header.subId = mRequest.subId;
    packet.header.flags = uint8_t((mRequest.flags & 0xF0) | DIZ_FLAG_ACK | DIZ_FLAG_PC);
    packet.header.errorFlags = 0;
    putU32(packet.data.data(), mOffsetWord);
    putU16(packet.data.data() + 4, mLastPiece ? 1 : 0);
    if (mPieceLength > 0)
        std::copy(mMessage + mOffset, mMessage + mOffset + mPieceLength,
                  packet.data.begin() + kPrefixSize);
    packet.header.dataSize = uint32_t(kPrefixSize + mPieceLength);
    mTimeout = kDefaultTimeoutMs;
    mSendNow = false;
    transmitPacket(packet);
    restartTimer();
}

TaskResult PathRequestAck::runTask() {
    reset();
    TaskScope scope(*this);
    while (!mDone) {
        if (!poll())
            break;
        if (mDone)
            break;
        if (!mSendNow) {
            if (!timeoutExpired())
                continue;
            TLOG_TRACE("%s: runTask timeouted, elapsed %u / %u milliseconds", getName().c_str(),
                       unsigned(getTimeoutTimer()), unsigned(mTimeout));
        }
        if (--mTriesLeft <= 0) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        handlePacketOut();
    }
    return mResult;
}

bool PathRequestAck::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != mSubId)
        return false;
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || isStaleAnswer(packet) || mDone ||
        !mHasOutstanding)
        return true;
    mHasOutstanding = false;
    mOffset += mPieceLength;
    if (mLastPiece) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    mTimeout = 0;
    restartTimer();
    mTriesLeft = mMaxTries;
    mSendNow = true;
    return true;
}

} // namespace DIZ
} // namespace Task
