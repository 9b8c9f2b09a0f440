/*
 * Handles the answers of the PMEM log and satellite-age tasks and prepares their requests. Counts
 * read a u16 from data bytes 2-3, and cursor steps test the status byte in data byte 1.
 * PMemDataNext joins the parts of one record across packets until DATA_CONTINUE is clear, and
 * checks every part's length against its packet, the part limit and the record limit. The raw read
 * flags pieces that cannot be real log memory, while the raw write and the finalize set a piece
 * timeout or the request bytes. Each preparePacket override calls the base version first and then
 * applies its own step.
 */
#include "Tarvo/Tasks/DizPmemTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace DIZ {

void PMemCount::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    mTimeout = kPMemCountTimeoutMs;
}

TaskResult PMemCount::processAcknowledgement(const DizPacket& packet) {
    // Four bytes cover the status bytes 0-1 and the count at 2-3; a shorter answer fails rather
    // than reading past the data.
    if (!hasDataSize(packet, 4))
        return TASK_RESULT_ERROR;
    mCount = getU16(packet.data.data() + 2);
    return TASK_RESULT_OK;
}

TaskResult PMemCursor::processAcknowledgement(const DizPacket& packet) {
    if (!hasDataSize(packet, 2))
        return TASK_RESULT_ERROR;
    // With mask 0x09, a status of 0x08 gives ERROR and a status of 0x02 gives OK.
    return (packet.data[1] & kPMemStatusFailureMask) ? TASK_RESULT_ERROR : TASK_RESULT_OK;
}

void PMemDataNext::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    mData.clear();
}

bool PMemDataNext::processResponsePacket(DizPacket& packet) {
    // A packet that is not this task's acknowledgement, is stale, or arrives after the task has
    // finished is claimed but leaves the record untouched.
    if (packet.header.subId != mSubId || (packet.header.flags & DIZ_FLAG_ACK) == 0 ||
        isStaleAnswer(packet) || mDone)
        return true;
    // Eight bytes reach the part length at bytes 4-7.
    if (!hasDataSize(packet, 8)) {
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    if (packet.data[1] & kPMemStatusFailureMask) {
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    const uint32_t length = getU32(packet.data.data() + 4);
    if (length > kMaxPMemDataPart) {
        TLOG_ERROR("PMemDataNextTask::processResponsePacket size of data (%d) exceeds max size (%d)",
                   int(length), int(kMaxPMemDataPart));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // For example, a length of 1000 in a packet of 500 data bytes gives 1008 > 500, so the task
    // fails.
    if (uint64_t(length) + 8 > packet.header.dataSize) {
        TLOG_ERROR("%s: part of %u bytes in a reply of %u data bytes", getName().c_str(),
                   unsigned(length), unsigned(packet.header.dataSize));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // For example, with a limit of 4096, 3500 bytes already joined and a part of 700, the total is
    // 4200, so the task fails.
    if (uint64_t(mData.size()) + length > mMaxTotal) {
        TLOG_ERROR("%s: record grows past %u bytes, the size of the log area", getName().c_str(),
                   unsigned(mMaxTotal));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    mData.insert(mData.end(), packet.data.begin() + 8, packet.data.begin() + 8 + length);
    // While DATA_CONTINUE is set, the task stays open and waits for the next part.
    if ((packet.header.flags & DIZ_FLAG_DATA_CONTINUE) == 0) {
        mHasOutstanding = false;
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

// Returns true when the piece is taken to be an emptied answer. A ring read of 512 zero bytes
// gives true. Under closesMove, a final piece of 2 zero bytes that brings the received count to
// the full size gives false. In a move read, all-0xFF bytes give true.
bool DizTaskReadPmemRaw::pieceHoldsNothing(const uint8_t* bytes, uint32_t count) const {
    if (!mRingOnly || count == 0)
        return false;
    if (std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; }))
        return !(mClosesMove && count <= 2 && getReceived() + count == data().size());
    return mMoveOnly && std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0xFF; });
}

DizTaskWritePmemRaw::DizTaskWritePmemRaw(uint32_t address, const uint8_t* bytes, uint32_t length,
                                         EndDevice* device)
    : WriteMemory(DIZ_MSG_ID_APP_CUSTOM, address, bytes, length, device) {
    // The WriteMemory constructor takes no sub-id, so the sub-id is set here.
    setSubId(DizMsgSubId(kSubIdPMemRawWrite));
}

void DizTaskWritePmemRaw::preparePacket(DizPacket& packet) {
    WriteMemory::preparePacket(packet);
    TLOG_TRACE("%s: setting timeout %d", getName().c_str(), int(mPieceTimeout));
    mTimeout = mPieceTimeout;
}

void DizTaskWritePmemRawFinalize::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // The buffer is zero-initialised, so bytes 4-7 stay zero and only bytes 0-3 receive the
    // address.
    uint8_t data[kRequestSize] = {};
    putU32(data, mAddress);
    setRequestData(packet, data, sizeof data);
}

TaskResult DizTaskAppGetAge::processAcknowledgement(const DizPacket& packet) {
    // The record is cleared first so that the early return leaves it all zero.
    std::memset(mAge, 0, sizeof mAge);
    // The size is clamped to the packet buffer. A size of 7 copies 7 bytes and leaves bytes 7-8
    // zero; a size of 20 copies 9.
    const uint32_t size = std::min<uint32_t>(packet.header.dataSize, uint32_t(kDizMaxDataSize));
    if (size < 5) {
        TLOG_ERROR("%s: age record of %u bytes holds no date; taken as no file", getName().c_str(),
                   unsigned(size));
        return TASK_RESULT_OK;
    }
    std::memcpy(mAge, packet.data.data(), std::min<std::size_t>(size, kSgeeAgeSize));
    return TASK_RESULT_OK;
}

} // namespace DIZ
} // namespace Task
