/*
 * Moves markup and settings messages larger than one DIZ packet between host and device, in
 * pieces. The free functions measure chunks and cut pieces that end only on chunk boundaries:
 * cutChunkedPiece serves PathSet and PathRequestAck, and nextDizPacket serves StreamWriter. Each
 * task's runTask loops on poll and sends or re-sends one request per time-out until its tries run
 * out. processResponsePacket accepts only the acknowledgement of the request outstanding and then
 * advances an offset or continuation value. ContinuationReader appends reply bytes into mData,
 * while the writers keep a borrowed message pointer and an offset that moves only on
 * acknowledgement.
 */
#include "Tarvo/Tasks/DizPathTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace DIZ {

namespace {

// True only for a message at least as long as the 8-byte header whose first four bytes are the
// magic; a null pointer gives false without reading.
bool startsWithMagic(const uint8_t* message, std::size_t length) {
    return message && length >= kMarkupHeaderSize && std::memcmp(message, "ZBEM", 4) == 0;
}

// Offset word for an absolute position, counted after the 8-byte header: position 20 gives 12, and
// any position up to 8 gives 0.
uint32_t offsetWordAt(std::size_t end) {
    return uint32_t(end > kMarkupHeaderSize ? end - kMarkupHeaderSize : 0);
}

} // namespace

uint64_t getChunkSize(const uint8_t* chunk, std::size_t available) {
    // pos counts header bytes so far. A header cut short returns `available`, so 0 available bytes
    // give 0 and any other cut-short header gives at least 1.
    std::size_t pos = 1; // id
    if (available < pos)
        return available;
    if (chunk[0] == 0xFF)
        pos += 2; // extended id
    if (available < pos + 1)
        return available;
    // Example: bytes 05 03 give pos 2 and size 3, so 5; FF, a u16 id, then 03 give 4 + 3 = 7.
    uint64_t size = chunk[pos];
    pos += 1;
    // A size byte of 0xFF means a u32 size follows: 05 FF then u32 300 give 6 + 300 = 306.
    if (size == 0xFF) {
        if (available < pos + 4)
            return available;
        size = getU32(chunk + pos);
        pos += 4;
    }
    return pos + size;
}

std::size_t pieceLimit(int32_t maxPacketSize, std::size_t prefix) {
    // maxPacketSize is signed; zero, negative or not above the prefix leaves no room.
    if (maxPacketSize <= int32_t(prefix))
        return 0;
    // A device may report more than one message carries; the prefix and the
    // piece must still fit the data area.
    return std::min<std::size_t>(std::size_t(maxPacketSize) - prefix, kDizMaxDataSize - prefix);
}

bool cutChunkedPiece(const uint8_t* message, std::size_t length, std::size_t offset,
                     std::size_t walkFrom, std::size_t limit, ChunkedPiece& piece) {
    // With a zero limit no chunk could ever enter a piece, so this fails before the message is
    // read.
    if (limit == 0)
        return false;
    // Reached after a piece that filled limit exactly at the message end, or for an empty message
    // or one that is only its header.
    if (offset >= length) {
        piece.length = 0;
        piece.last = true; // the offset word keeps the previous piece's value
        return true;
    }
    // The walk starts at walkFrom only when it lies past offset. PathRequestAck passes 8 with
    // offset 0, so its first piece carries header bytes 0-7 before any chunk is measured; its
    // later offsets are at least 8.
    std::size_t pos = std::max(offset, std::min(walkFrom, length));
    // The bytes skipped before the walk must fit too: a header longer than limit fails here.
    if (pos - offset > limit)
        return false;
    for (;;) {
        if (pos >= length) {
            piece.length = length - offset;
            piece.last = true;
            return true;
        }
        const std::size_t remaining = length - pos;
        // Clamping to `remaining` makes a chunk that claims more than is left run to the message
        // end. Since remaining is at least 1, chunk is at least 1 and the loop always advances.
        const std::size_t chunk =
            std::size_t(std::min<uint64_t>(getChunkSize(message + pos, remaining), remaining));
        const std::size_t withChunk = pos + chunk - offset;
        // Example with offset 8, limit 10 and chunks of 4: the chunks at 8 and 12 grow the piece
        // to 4 and 8. The chunk at 16 would make 12, so the piece closes at 8 bytes with offset
        // word offsetWordAt(16) = 8.
        if (withChunk > limit) {
            if (pos == offset)
                return false; // this chunk alone exceeds a piece
            piece.length = pos - offset;
            piece.last = false;
            piece.offsetWord = offsetWordAt(pos);
            return true;
        }
        // Example with chunks of 5 from offset 8 and limit 10: the second chunk makes exactly 10,
        // and the offset word is offsetWordAt(18) = 10.
        if (withChunk == limit) {
            // A full piece is never final, even with the message's last
            // chunk: an empty final piece follows.
            piece.length = withChunk;
            piece.last = false;
            piece.offsetWord = offsetWordAt(pos + chunk);
            return true;
        }
        pos += chunk;
    }
}

bool nextDizPacket(DizPacket& request, uint32_t& pieceLength, uint32_t& offset, uint32_t limit,
                   uint32_t messageLength, const uint8_t* message) {
    // Cleared first, so the failing path reports a zero length.
    pieceLength = 0;
    uint8_t* data = request.data.data();
    // Only the message's own header: "ZBEM" at a chunk boundary further on
    // is chunk data (a chunk of id 0x5A and size 0x42), not a header.
    if (offset == 0 && startsWithMagic(message, messageLength)) {
        // The header goes into prefix bytes 6-13 and `offset`, a reference, moves to 8. The caller
        // reads that moved offset back as the piece start, so pieceLength never counts the header.
        std::memcpy(data + 6, message, kMarkupHeaderSize);
        offset = uint32_t(kMarkupHeaderSize);
    }
    uint32_t pos = offset;
    bool last = false;
    for (;;) {
        if (pos >= messageLength) {
            last = true;
            break;
        }
        const uint32_t remaining = messageLength - pos;
        const uint32_t chunk =
            uint32_t(std::min<uint64_t>(getChunkSize(message + pos, remaining), remaining));
        // A chunk larger than limit cannot go in any piece, so it is an error rather than a piece
        // boundary.
        if (chunk > limit) {
            TLOG_ERROR("nextDizPacket: size of chunk bigger than packet max data length (%d -- %d)",
                       int(chunk), int(limit));
            return false;
        }
        // Widened to 64 bits so the sum cannot wrap. Unlike cutChunkedPiece, a piece that reaches
        // limit exactly keeps looping; if the message ends there, the next turn marks it last, so
        // no empty final piece follows.
        if (uint64_t(pos) + chunk - offset > limit)
            break;
        pos += chunk;
    }
    pieceLength = pos - std::min(pos, offset);
    // Byte 4 is the last-piece flag; StreamWriter reads it back as mLastSent.
    data[4] = last ? 1 : 0;
    if (pieceLength > 0)
        std::memcpy(data + StreamWriter::kPrefixSize, message + offset, pieceLength);
    return true;
}

// ---- PathBaseTask ------------------------------------------------------------

PathBaseTask::PathBaseTask(DizMsgId id, DizMsgSubId subId, EndDevice* device)
    : DizCommandTask(id, subId, device) {}

// Builds and sends one request. dataSize is set before preparePacket, and
// ContinuationReader::preparePacket sets it again after its base call.
void PathBaseTask::handlePacketOut() {
    DizPacket packet = freshRequest();
    packet.header.subId = mSubId;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    packet.header.dataSize = packetDataSize();
    preparePacket(packet);
    mTimeout = kDefaultTimeoutMs;
    // On a rejected size nothing is sent and the timer is not restarted, although mTimeout is
    // already set.
    if (!checkRequestSize(packet))
        return;
    transmitPacket(packet);
    restartTimer();
}

// ---- Continuation readers ----------------------------------------------------

ContinuationReader::ContinuationReader(DizMsgId id, DizMsgSubId subId, EndDevice* device)
    : PathBaseTask(id, subId, device) {}

// runTask calls this first, so a second run keeps no data, counters or continuation from the
// first.
void ContinuationReader::reset() {
    mContinuation = 0;
    mData.clear();
    mPieces = 0;
    mEmptyInARow = 0;
    // With mAccepted false, the first request goes through the time-out path rather than the
    // immediate one.
    mAccepted = false;
    mSent = false;
    mTimeout = 0;
    mTriesLeft = mMaxTries;
}

void ContinuationReader::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // Bytes 0-3 carry the continuation value of the last accepted reply, 0 for the first request.
    putU32(packet.data.data(), mContinuation);
    // packetDataSize is virtual, so PathGet replaces these 4 bytes with its query size.
    packet.header.dataSize = packetDataSize();
}

void ContinuationReader::logResend() {
    TLOG_DEBUG("DizTask::runTask: timeout of %s, %d retries remaining", getName().c_str(),
               int(mTriesLeft - 1));
}

void ContinuationReader::logBadSize(const DizPacket& packet) {
    if (packet.header.dataSize == 0)
        TLOG_ERROR("DizTask: received packet (0x%02x) size is zero, ignoring",
                   unsigned(packet.header.packetNumber));
}

TaskResult ContinuationReader::runTask() {
    reset();
    TaskScope scope(*this);
    while (!mDone) {
        // After an accepted piece, pollFor(0) is used and the time-out check below is skipped, so
        // the next request goes without waiting out a time-out.
        if (!(mAccepted ? pollFor(0) : poll()))
            break;
        if (mDone)
            break;
        if (!mAccepted && !timeoutExpired())
            continue;
        // Only a request actually sent and left unanswered counts as a re-send; on the first pass
        // mSent is false.
        if (!mAccepted && mSent) {
            logResend();
            resetReceive();
        }
        // Tries are checked before they are spent: with mMaxTries 3, two requests go per piece and
        // the third turn ends with TIMEOUT.
        if (mTriesLeft <= 1) {
            TLOG_INFO("%s: Too many retries", getName().c_str());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        --mTriesLeft;
        mAccepted = false;
        mSent = true;
        handlePacketOut();
    }
    if (mResult != TASK_RESULT_OK)
        mData.clear(); // the bytes read so far go with the failed task
    return mResult;
}

bool ContinuationReader::processResponsePacket(DizPacket& packet) {
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    // Returning false leaves a packet of another sub-id unconsumed.
    if (packet.header.subId != mSubId)
        return false;
    // A reply without ACK is consumed only by the descriptor readers; other readers leave it.
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0)
        return mConsumeUnacknowledged;
    if (mDone)
        return true;
    const uint32_t size = packet.header.dataSize;
    // A bad size is left unconsumed and does not count as an answer, so the outstanding request
    // goes again after its time-out.
    if (size < kReplyPrefixSize || size > kMaxReplySize) {
        logBadSize(packet);
        return false;
    }
    if (!answersOutstanding(packet)) {
        TLOG_DEBUG("%s: reply 0x%02x does not answer the request outstanding, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    const uint8_t* data = packet.data.data();
    const uint32_t pieceSize = size - kReplyPrefixSize;
    // Checked before appending: with a limit of 8 MiB and 8 MiB - 100 bytes held, a 200-byte piece
    // ends the task, and runTask then clears mData.
    if (mData.size() + pieceSize > mMaxMessageSize) {
        TLOG_ERROR("%s: message grows beyond %u bytes without its last piece, giving up",
                   getName().c_str(), unsigned(mMaxMessageSize));
        mHasOutstanding = false;
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return true;
    }
    // Reply bytes 4-5 hold the last-piece flag; any nonzero value ends the read.
    const bool last = getU16(data + 4) != 0;
    // Any piece with bytes, or the final one, resets the run. The ninth empty non-final piece in a
    // row gives 9 > 8 and fails.
    mEmptyInARow = pieceSize == 0 && !last ? mEmptyInARow + 1 : 0;
    // mPieces counts every piece that passed the size check, empty or not.
    if (++mPieces > mMaxPieces || mEmptyInARow > kMaxEmptyPiecesInARow) {
        if (mEmptyInARow > kMaxEmptyPiecesInARow)
            TLOG_ERROR("%s: %u pieces in a row without bytes and not the last, giving up", getName().c_str(),
                       unsigned(mEmptyInARow));
        else
            TLOG_ERROR("%s: message runs over more than %u pieces without its last one, giving up",
                       getName().c_str(), unsigned(mMaxPieces));
        mHasOutstanding = false;
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return true;
    }
    mHasOutstanding = false;
    // The continuation value from reply bytes 0-3 goes back in the next request through
    // preparePacket.
    mContinuation = getU32(data);
    mData.insert(mData.end(), data + kReplyPrefixSize, data + size);
    // A zero time-out and a fresh try budget belong to the next piece; mAccepted makes runTask
    // send it at once.
    mTimeout = 0;
    restartTimer();
    mTriesLeft = mMaxTries;
    mAccepted = true;
    if (last)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

PathGet::PathGet(const uint8_t* query, std::size_t length, EndDevice* device)
    : ContinuationReader(kDizMsgIdMarkupPath, DizMsgSubId(kSubIdPathGet), device) {
    // A null query or a zero length leaves mQuery empty, which is sent as a query of length 0.
    if (query && length > 0)
        mQuery.assign(query, query + length);
}

PathGet::PathGet(const std::string& query, EndDevice* device)
    : PathGet(reinterpret_cast<const uint8_t*>(query.data()), query.size(), device) {}

TaskResult PathGet::runTask() {
    // Checked before ContinuationReader::runTask, so no reset happens and nothing is sent. 1016
    // bytes keeps a request at most 8 + 1016 = 1024 bytes.
    if (mQuery.size() > kMaxQueryLength) {
        TLOG_ERROR("%s: query of %u bytes is longer than %u", getName().c_str(),
                   unsigned(mQuery.size()), unsigned(kMaxQueryLength));
        setTaskDone(TASK_RESULT_ERROR);
        return mResult;
    }
    return ContinuationReader::runTask();
}

void PathGet::preparePacket(DizPacket& packet) {
    ContinuationReader::preparePacket(packet);
    uint8_t* data = packet.data.data();
    // Request layout: bytes 0-3 continuation, 4-5 a constant 1, 6-7 query length, then the query
    // from byte 8. Every request repeats the query with the new continuation value.
    putU16(data + 4, 1);
    putU16(data + 6, uint16_t(mQuery.size()));
    if (!mQuery.empty())
        std::copy(mQuery.begin(), mQuery.end(), data + 8);
}

void PathGet::logBadSize(const DizPacket& packet) {
    const uint32_t size = packet.header.dataSize;
    // Only sizes that are too small are logged; a reply above 1024 bytes is dropped without a
    // line.
    if (size == 0)
        TLOG_ERROR("%s: received packet (0x%02x) size is zero, ignoring", getName().c_str(),
                   unsigned(packet.header.packetNumber));
    else if (size < kReplyPrefixSize)
        TLOG_ERROR("%s: received invalid packet (0x%02x) size (%d), ignoring", getName().c_str(),
                   unsigned(packet.header.packetNumber), int(size));
}

DescriptorLoad::DescriptorLoad(EndDevice* device)
    : DescriptorLoad(DIZ_MSG_ID_SETTINGS, DizMsgSubId(kSubIdDescriptorLoad), device) {}

DescriptorLoad::DescriptorLoad(DizMsgId id, DizMsgSubId subId, EndDevice* device)
    : ContinuationReader(id, subId, device) {
    // Replies without ACK are consumed and ignored rather than left unconsumed.
    mConsumeUnacknowledged = true;
}

void DescriptorLoad::logResend() {
    TLOG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
}

// Logs every rejected size: zero, too small or too large.
void DescriptorLoad::logBadSize(const DizPacket& packet) {
    TLOG_ERROR("%s: received invalid packet (0x%02x) size (%d), ignoring", getName().c_str(),
               unsigned(packet.header.packetNumber), int(packet.header.dataSize));
}

// ---- PathSet -----------------------------------------------------------------

PathSet::PathSet(const uint8_t* message, std::size_t length, EndDevice* device)
    : PathBaseTask(kDizMsgIdMarkupPath, DizMsgSubId(kSubIdPathSet), device), mMessage(message),
      mLength(message ? length : 0) {}

// Without the magic, mHeader stays zeroed and mOffset stays 0, so the whole message is cut as
// chunks and zeros go in bytes 6-13. With the magic, an 8-byte message gives one empty final piece
// carrying the header.
void PathSet::reset() {
    std::memset(mHeader, 0, sizeof(mHeader));
    mOffset = 0;
    if (startsWithMagic(mMessage, mLength)) {
        std::memcpy(mHeader, mMessage, kMarkupHeaderSize);
        mOffset = kMarkupHeaderSize;
    }
    mPiece = ChunkedPiece();
    mOffsetWord = 0;
    mSendNow = true;
    mTimeout = 0;
    mTriesLeft = mMaxTries;
}

void PathSet::handlePacketOut() {
    // Recomputed on each send from the device's current maximum packet size.
    const std::size_t limit = pieceLimit(mpDevice->getMaxPacketSize(), kPrefixSize);
    ChunkedPiece piece;
    // Preloaded so that an empty final piece repeats the previous piece's offset word.
    piece.offsetWord = mOffsetWord;
    // walkFrom equals mOffset, so the stripped header is never part of a piece. A re-send cuts
    // again from the same mOffset, which moves only on acknowledgement.
    if (!cutChunkedPiece(mMessage, mLength, mOffset, mOffset, limit, piece)) {
        TLOG_ERROR("%s: chunk at offset %u does not fit a piece of %u bytes", getName().c_str(),
                   unsigned(mOffset), unsigned(limit));
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    mPiece = piece;
    mOffsetWord = piece.offsetWord;
    DizPacket packet = freshRequest();
    packet.header.subId = mSubId;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    uint8_t* data = packet.data.data();
    // Prefix bytes 0-3 hold the offset word, 4-5 the last flag and 6-13 the header, repeated in
    // every piece.
    putU32(data, mOffsetWord);
    putU16(data + 4, piece.last ? 1 : 0);
    std::memcpy(data + 6, mHeader, kMarkupHeaderSize);
    if (piece.length > 0)
        std::memcpy(data + kPrefixSize, mMessage + mOffset, piece.length);
    // Example: a 40-byte piece gives dataSize 14 + 40 = 54.
    packet.header.dataSize = uint32_t(kPrefixSize + piece.length);
    mTimeout = kDefaultTimeoutMs;
    mSendNow = false;
    transmitPacket(packet);
    restartTimer();
}

TaskResult PathSet::runTask() {
    reset();
    TaskScope scope(*this);
    while (!mDone) {
        // When mSendNow is set (by reset and by each acknowledgement), pollFor(0) is used and the
        // time-out check is skipped, so the next piece goes at once.
        if (!(mSendNow ? pollFor(0) : poll()))
            break;
        if (mDone)
            break;
        if (!mSendNow) {
            if (!timeoutExpired())
                continue;
            TLOG_TRACE("%s: runTask timeouted, elapsed %u / %u milliseconds", getName().c_str(),
                       unsigned(getTimeoutTimer()), unsigned(mTimeout));
        }
        // Tries are spent before sending: mMaxTries 3 gives two sends of a piece, and the third
        // turn ends with TIMEOUT.
        if (--mTriesLeft <= 0) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        handlePacketOut();
    }
    return mResult;
}

bool PathSet::processResponsePacket(DizPacket& packet) {
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    if (packet.header.subId != mSubId)
        return false;
    // A message without ACK is consumed and ignored, and so is anything arriving after the task is
    // done.
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || mDone)
        return true;
    if (!answersOutstanding(packet)) {
        TLOG_DEBUG("%s: acknowledgement 0x%02x is not for the piece in flight, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    mHasOutstanding = false;
    // Only here does mOffset move, so every earlier re-send recuts the same piece.
    mOffset += mPiece.length;
    if (mPiece.last) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    mTimeout = 0;
    restartTimer();
    mTriesLeft = mMaxTries;
    // mSendNow makes runTask cut and send the next piece without waiting for a time-out.
    mSendNow = true;
    return true;
}

// ---- PathRequestAck ------------------------------------------------------------

PathRequestAck::PathRequestAck(const DizPacket& request, const uint8_t* message,
                               std::size_t length, EndDevice* device)
    : DizCommandTask(DizMsgId(request.header.id), DizMsgSubId(request.header.subId), device),
      mRequest(request.header), mMessage(message), mLength(message ? length : 0) {}

void PathRequestAck::reset() {
    // Starts at 0, not 8: the header is not stripped but goes as the first bytes of the first
    // piece.
    mOffset = 0;
    mPiece = ChunkedPiece();
    mOffsetWord = 0;
    mSendNow = true;
    mTimeout = 0;
    mTriesLeft = mMaxTries;
}

std::size_t PathRequestAck::pieceLimit() const {
    // With no device the limit is 0, so handlePacketOut ends the task with ERROR.
    return DIZ::pieceLimit(mpDevice ? mpDevice->getMaxPacketSize() : 0, kPrefixSize);
}

void PathRequestAck::handlePacketOut() {
    ChunkedPiece piece;
    piece.offsetWord = mOffsetWord;
    // The header travels in the first piece; the chunks begin after it.
    if (!cutChunkedPiece(mMessage, mLength, mOffset, kMarkupHeaderSize, pieceLimit(), piece)) {
        TLOG_ERROR("%s: chunk at offset %u does not fit a piece of %u bytes", getName().c_str(),
                   unsigned(mOffset), unsigned(pieceLimit()));
        setTaskDone(TASK_RESULT_ERROR);
        return;
    }
    mPiece = piece;
    mOffsetWord = piece.offsetWord;
    // Built from a default packet rather than freshRequest; class, sub-id and flags come from the
    // device's own request.
    DizPacket packet;
    packet.header.id = mRequest.id;
    packet.header.subId = mRequest.subId;
    // Keeps the upper four flag bits of the request and adds ACK and PC.
    packet.header.flags = uint8_t((mRequest.flags & 0xF0) | DIZ_FLAG_ACK | DIZ_FLAG_PC);
    packet.header.errorFlags = 0;
    // There is no separate header field in this 6-byte prefix: offset word in bytes 0-3, last flag
    // in 4-5, and the piece from byte 6.
    putU32(packet.data.data(), mOffsetWord);
    putU16(packet.data.data() + 4, piece.last ? 1 : 0);
    if (piece.length > 0)
        std::copy(mMessage + mOffset, mMessage + mOffset + piece.length,
                  packet.data.begin() + kPrefixSize);
    packet.header.dataSize = uint32_t(kPrefixSize + piece.length);
    mTimeout = kDefaultTimeoutMs;
    mSendNow = false;
    transmitPacket(packet);
    restartTimer();
}

TaskResult PathRequestAck::runTask() {
    reset();
    TaskScope scope(*this);
    while (!mDone) {
        // Unlike PathSet, poll() is used even when mSendNow is set.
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
    // Every message of the sub-id is consumed. Only a non-stale ACK that arrives while a piece is
    // outstanding and the task still runs advances the offset.
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || isStaleAnswer(packet) || mDone ||
        !mHasOutstanding)
        return true;
    mHasOutstanding = false;
    mOffset += mPiece.length;
    if (mPiece.last) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    mTimeout = 0;
    restartTimer();
    mTriesLeft = mMaxTries;
    mSendNow = true;
    return true;
}

// ---- Stream writers ----------------------------------------------------------

StreamWriter::StreamWriter(DizMsgId id, DizMsgSubId subId, const uint8_t* message,
                           std::size_t length, bool writesOffset, EndDevice* device)
    : DizCommandTask(id, subId, device), mMessage(message),
      mLength(message ? uint32_t(std::min<std::size_t>(length, UINT32_MAX)) : 0),
      mWritesOffset(writesOffset) {}

TaskResult StreamWriter::runTask() {
    // All piece state is cleared, so a rerun starts at offset 0 with the first-piece flag set.
    mOffset = 0;
    mPieceOffset = 0;
    mPieceLength = 0;
    mFirst = true;
    mLastSent = false;
    mHavePiece = false;
    mTimeout = 0;
    mTriesLeft = mMaxTries;
    TaskScope scope(*this);
    while (!mDone) {
        if (!poll())
            break;
        if (mDone)
            break;
        if (!timeoutExpired())
            continue;
        // mTimeout is 0 on the first pass and after each acknowledgement, so only real time-outs
        // are traced.
        if (mTimeout != 0)
            TLOG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName().c_str(),
                       int(getTimeoutTimer()), int(mTimeout));
        // Post-decrement: with mMaxTries 3, a piece is sent twice and the third turn ends with
        // TIMEOUT.
        if (mTriesLeft-- <= 1) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        sendPiece();
    }
    return mResult;
}

void StreamWriter::sendPiece() {
    // A new piece is cut only after the previous one was acknowledged; until then the cached
    // mRequestPacket is sent again.
    if (!mHavePiece) {
        const std::size_t limit = pieceLimit(mpDevice->getMaxPacketSize(), kPrefixSize);
        if (limit == 0) {
            TLOG_ERROR("%s: maximum packet size %d leaves no room for a piece", getName().c_str(),
                       int(mpDevice->getMaxPacketSize()));
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        mRequestPacket = freshRequest();
        uint32_t offset = mOffset;
        uint32_t length = 0;
        // offset goes in as mOffset and comes back moved past the header on the first piece, so
        // mPieceOffset is where the piece's bytes begin.
        if (!nextDizPacket(mRequestPacket, length, offset, uint32_t(limit), mLength, mMessage)) {
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        mPieceOffset = offset;
        mPieceLength = length;
        mLastSent = mRequestPacket.data[4] != 0;
        // This word is the start of this piece counted after the header, not its end: a piece at
        // 100 gives 92, the first piece gives 0, and PoisSave always sends 0.
        const uint32_t word =
            mWritesOffset && mPieceOffset != 0 ? offsetWordAt(mPieceOffset) : 0;
        putU32(mRequestPacket.data.data(), word);
        mRequestPacket.header.dataSize = uint32_t(kPrefixSize + length);
        mHavePiece = true;
    }
    // A piece sent again goes as it was: same offset word, same bytes.
    DizPacket packet = mRequestPacket;
    // The header is rebuilt from scratch; only dataSize is carried over from the cached packet.
    packet.header = DizHeader();
    packet.header.id = mMsgId;
    packet.header.subId = mSubId;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    packet.header.dataSize = mRequestPacket.header.dataSize;
    // Byte 5 stays 1 for every send of the first piece, re-sends included, until that piece is
    // acknowledged.
    packet.data[5] = mFirst ? 1 : 0;
    mTimeout = kDefaultTimeoutMs;
    transmitPacket(packet);
    restartTimer();
}

bool StreamWriter::processResponsePacket(DizPacket& packet) {
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    if (packet.header.subId != mSubId)
        return false;
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || mDone)
        return true;
    if (!answersOutstanding(packet)) {
        TLOG_DEBUG("%s: acknowledgement 0x%02x is not for the piece in flight, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    mHasOutstanding = false;
    // The next piece starts after this one. An empty message gives a single empty final piece, and
    // its acknowledgement ends the task through mLastSent.
    mOffset = mPieceOffset + mPieceLength;
    mFirst = false;
    mHavePiece = false;
    if (mLastSent) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    // With mHavePiece false, the next sendPiece cuts a fresh piece; with mTimeout 0, that send is
    // not traced as a time-out.
    mTimeout = 0;
    restartTimer();
    mTriesLeft = mMaxTries;
    return true;
}

// ---- Single exchanges --------------------------------------------------------

TaskResult GetWaypointAmount::runTask() {
    TaskScope scope(*this);
    // Stays false until the first transmit, so the first pass neither logs nor resets receive.
    bool sent = false;
    while (!mDone) {
        if (!poll())
            break;
        if (mDone)
            break;
        if (!timeoutExpired())
            continue;
        if (sent) {
            // Whatever half a reply the link holds goes before the re-send.
            TLOG_DEBUG("DizTask::runTask: timeout of %s, %d retries remaining", getName().c_str(),
                       int(mTriesLeft - 1));
            resetReceive();
        }
        // Tries are checked before they are spent: mMaxTries 3 gives two sends.
        if (mTriesLeft <= 1) {
            TLOG_INFO("%s: Too many retries", getName().c_str());
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        --mTriesLeft;
        DizPacket packet = freshRequest();
        mTimeout = kDefaultTimeoutMs;
        preparePacket(packet);
        // A rejected request ends the loop without a send.
        if (!checkRequestSize(packet))
            break;
        transmitPacket(packet);
        restartTimer();
        sent = true;
    }
    return mResult;
}

bool GetWaypointAmount::processResponsePacket(DizPacket& packet) {
    // Every packet is consumed, other sub-ids included. Only an ACK that answers the outstanding
    // request and passes hasDataSize(packet, 2) sets the amount.
    if (packet.header.subId != mSubId || (packet.header.flags & DIZ_FLAG_ACK) == 0 || mDone)
        return true;
    if (!answersOutstanding(packet))
        return true;
    if (packet.header.dataSize == 0) {
        TLOG_ERROR("DizTask: received packet (0x%02x) size is zero, ignoring",
                   unsigned(packet.header.packetNumber));
        return true;
    }
    if (!hasDataSize(packet, 2))
        return true; // asked again after the time-out
    mHasOutstanding = false;
    mAmount = getU16(packet.data.data());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

void SettingsWrite::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // Example: the text "a=1" gives 4 zero bytes, 3 text bytes and a 0, so 8 bytes in all. A zero
    // inside the text is copied as it stands.
    std::vector<uint8_t> data(4, 0);
    data.insert(data.end(), mText.begin(), mText.end());
    data.push_back(0);
    setRequestData(packet, data.data(), data.size());
}

bool SettingsRead::processResponsePacket(DizPacket& packet) {
    // Every packet is consumed, even one of another sub-id.
    if (packet.header.subId != mSubId || mDone)
        return true;
    if (!answersOutstanding(packet) || !hasDataSize(packet, 4))
        return true;
    mHasOutstanding = false;
    const char* text = reinterpret_cast<const char*>(packet.data.data()) + 4;
    const std::size_t room = packet.header.dataSize - 4;
    // strnlen stops at the first zero byte or at the reply end, so text without a terminator ends
    // at the reply size.
    mText.assign(text, strnlen(text, room));
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace DIZ
} // namespace Task
