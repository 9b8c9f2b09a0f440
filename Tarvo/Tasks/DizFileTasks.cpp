#include "Tarvo/Tasks/DizFileTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace DIZ {

// ---- Commands with a name ------------------------------------------------------

FileNameCommand::FileNameCommand(DizMsgSubId subId, uint32_t word, const std::string& name,
                                 EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_FILE, subId, device), mWord(word), mName(name) {}

void FileNameCommand::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    std::vector<uint8_t> data(4, 0);
    putU32(data.data(), mWord);
    data.insert(data.end(), mName.begin(), mName.end());
    data.push_back(0);
    // A name too long for the data area is refused by the send, not cut.
    setRequestData(packet, data.data(), data.size());
}

// ---- Read ----------------------------------------------------------------------

FileRead::FileRead(uint32_t count, EndDevice* device)
    : PiecewiseDizTask(DIZ_MSG_ID_FILE, device), mCount(count) {}

uint32_t FileRead::memoryLimit() const {
    uint32_t limit = 0;
    if (mpDevice)
        limit = std::max({mpDevice->getExtFlashSize(), mpDevice->getFlashSize(), mpDevice->getRamSize()});
    return limit != 0 ? limit : kMaxFileSize;
}

TaskResult FileRead::runTask() {
    TaskScope scope(*this);
    // The count comes from the device's own file size reply; the buffer
    // grows with the bytes that arrive instead of being taken whole first.
    mBuffer.clear();
    const uint32_t limit = memoryLimit();
    if (mCount > limit) {
        TLOG_ERROR("%s: %u bytes asked, more than the device's memory of %u bytes; nothing read",
                   getName().c_str(), unsigned(mCount), unsigned(limit));
        setTaskDone(TASK_RESULT_ERROR);
        return mResult;
    }
    mPieceSize = memoryPieceSize(mpDevice->getMaxPacketSize());
    mMissing = mCount;
    mReceived = 0;
    mSendNext = false;
    TLOG_DEBUG("%s: FileRead %d bytes from 0x%04x - 0x%04x", getName().c_str(), int(mCount), 0u,
               unsigned(mCount - 1));
    return runPieces();
}

void FileRead::beforePieceSent() {
    if (mTriesLeft <= 1) // the loop gives up
        TLOG_INFO("%s: Too many retries", getName().c_str());
}

void FileRead::sendPiece() {
    DizPacket packet = freshRequest();
    packet.header.subId = DIZ_MSG_SUBID_FILE_READ;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    mRequested = std::min(mMissing, mPieceSize);
    uint8_t data[kMemoryHeaderSize];
    putU32(data, mReceived);
    putU32(data + 4, mRequested);
    setRequestData(packet, data, sizeof(data));
    transmitPiece(packet, kTimeoutMs);
}

bool FileRead::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_FILE_READ || (packet.header.flags & DIZ_FLAG_ACK) == 0)
        return false;
    if (mDone)
        return true;
    if (!answersOutstanding(packet)) {
        TLOG_DEBUG("%s: reply 0x%02x does not answer the request outstanding, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    if (!hasDataSize(packet, kMemoryHeaderSize))
        return true; // asked again when the time-out expires
    const uint8_t* data = packet.data.data();
    const uint32_t offset = getU32(data);
    const uint32_t count = getU32(data + 4);
    // The device names where its bytes go; only the very next bytes, no more
    // than asked and all of them inside the reply, may land in the result.
    if (offset != mReceived || count > mRequested || (count == 0 && mRequested != 0) ||
        uint64_t(count) + kMemoryHeaderSize > packet.header.dataSize) {
        TLOG_ERROR("%s: reply (offset %u, %u bytes in %u) does not match the request "
                   "(offset %u, %u bytes), ignoring",
                   getName().c_str(), unsigned(offset), unsigned(count),
                   unsigned(packet.header.dataSize), unsigned(mReceived), unsigned(mRequested));
        return true;
    }
    // offset == mReceived == the buffer's length: the bytes go at its end.
    mBuffer.insert(mBuffer.end(), data + kMemoryHeaderSize, data + kMemoryHeaderSize + count);
    mReceived += count;
    mMissing = mCount - mReceived;
    mHasOutstanding = false;
    pieceAcknowledged();
    if (mMissing == 0)
        setTaskDone(TASK_RESULT_OK);
    else
        updateProgress(float(mReceived) / float(mCount));
    return true;
}

uint32_t FileRead::getData(uint8_t* destination, uint32_t size) const {
    // The result is the byte count long; what has not arrived reads as 0.
    const uint32_t count = std::min<uint32_t>(size, mCount);
    if (!destination)
        return 0;
    const uint32_t have = std::min<uint32_t>(count, uint32_t(mBuffer.size()));
    std::copy(mBuffer.begin(), mBuffer.begin() + have, destination);
    std::fill(destination + have, destination + count, uint8_t(0));
    return count;
}

// ---- Write, seek -----------------------------------------------------------------

FileWrite::FileWrite(const uint8_t* bytes, uint32_t length, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_WRITE, device) {
    if (bytes && length > 0)
        mBytes.assign(bytes, bytes + length);
}

void FileWrite::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    std::vector<uint8_t> data(8, 0);
    putU32(data.data() + 4, uint32_t(mBytes.size()));
    data.insert(data.end(), mBytes.begin(), mBytes.end());
    setRequestData(packet, data.data(), data.size());
}

void FileSeek::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    uint8_t data[8] = {};
    putU32(data, mPosition);
    setRequestData(packet, data, sizeof(data));
}

// ---- Size ------------------------------------------------------------------------

void FileSize::preparePacket(DizPacket& packet) {
    packet.header.subId = DIZ_MSG_SUBID_FILE_SIZE;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    packet.header.dataSize = 0;
}

bool FileSize::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_FILE_SIZE || (packet.header.flags & DIZ_FLAG_ACK) == 0 ||
        mDone || !answersOutstanding(packet))
        return true;
    if (!hasDataSize(packet, 8))
        return true; // asked again after the time-out
    mHasOutstanding = false;
    mSize = getU32(packet.data.data() + 4);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- Directory read ----------------------------------------------------------------

TaskResult DirectoryRead::runTask() {
    TaskScope scope(*this);
    mEntries.clear();
    mEntriesBeforeFailure.clear();
    mReplies = 0;
    mSendNext = false;
    mTimeout = 0;
    while (!mDone) {
        if (!(mSendNext ? pollFor(0) : poll()))
            break;
        if (mDone)
            break;
        if (!mSendNext && !timeoutExpired())
            continue;
        if (mTriesLeft-- <= 1) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        DizPacket packet = freshRequest();
        packet.header.subId = DIZ_MSG_SUBID_FILE_DIRECTORY_READ;
        packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
        packet.header.dataSize = 0;
        mTimeout = kTimeoutMs;
        mSendNext = false;
        transmitPacket(packet);
        restartTimer();
    }
    if (mResult != TASK_RESULT_OK)
        mEntriesBeforeFailure.swap(mEntries);
    return mResult;
}

bool DirectoryRead::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_FILE_DIRECTORY_READ)
        return false;
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || mDone)
        return true;
    if (!answersOutstanding(packet)) {
        TLOG_DEBUG("%s: reply 0x%02x does not answer the request outstanding, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    // The device moves on through the directory with each request: a reply
    // asked for again would be the next one, and the entries of this one
    // would be missing from a listing that looks whole. A reply that cannot
    // be read fails the listing.
    if (!requireDataSize(packet, 8))
        return true;
    const uint8_t* data = packet.data.data();
    const std::size_t size = packet.header.dataSize;
    const uint32_t count = getU32(data);
    const bool end = (data[4] & 1) != 0;
    // Only the last reply may list nothing (an empty directory); any other
    // that names no entry tells nothing of what the directory holds.
    if (count == 0 && !end) {
        TLOG_ERROR("%s: a reply before the end lists no entry, giving up", getName().c_str());
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return true;
    }
    // Walk the entries inside the reply only; an entry that claims more than
    // the reply holds makes the whole reply suspect.
    std::vector<DirEntry> entries;
    std::size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 8) {
            TLOG_ERROR("%s: entry %u of %u lies outside the reply (%u bytes), giving up",
                       getName().c_str(), unsigned(i), unsigned(count), unsigned(size));
            setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
            return true;
        }
        DirEntry entry;
        entry.type = getU32(data + at);
        const uint32_t length = getU32(data + at + 4);
        if (uint64_t(length) + 9 > size - at) {
            TLOG_ERROR("%s: name of entry %u (%u bytes) runs past the reply, giving up",
                       getName().c_str(), unsigned(i), unsigned(length));
            setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
            return true;
        }
        const char* name = reinterpret_cast<const char*>(data + at + 8);
        entry.name.assign(name, strnlen(name, length + 1));
        entries.push_back(std::move(entry));
        at += std::size_t(length) + 9;
        if (mEntries.size() + entries.size() > kMaxEntries)
            break;
    }
    mHasOutstanding = false;
    ++mReplies;
    if (mEntries.size() + entries.size() > kMaxEntries || (!end && mReplies >= kMaxReplies)) {
        TLOG_ERROR("%s: listing exceeds %u entries or %u replies, giving up", getName().c_str(),
                   unsigned(kMaxEntries), unsigned(kMaxReplies));
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return true;
    }
    mEntries.insert(mEntries.end(), entries.begin(), entries.end());
    mSendNext = true;
    restartTimer();
    mTriesLeft = mMaxTries;
    if (end)
        setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace DIZ
} // namespace Task
