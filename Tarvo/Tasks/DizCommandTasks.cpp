/*
 * Carries out the small DIZ exchanges by filling request packets and taking apart the matching
 * replies. The single-request tasks override preparePacket to put their data in the request, and
 * processResponsePacket or processAcknowledgement to read the answer. Memory reads, memory writes
 * and display rows go through PiecewiseDizTask. There, runTask opens a TaskScope, sets the piece
 * size and counters, then runPieces alternates sendPiece with polling. processResponsePacket
 * advances the counters only on the acknowledgement numbered mOutstandingNumber, then calls
 * pieceAcknowledged to release the next piece. The loop gives up with ERROR_TIMEOUT when a piece
 * runs out of tries.
 */
#include "Tarvo/Tasks/DizCommandTasks.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Task {
namespace DIZ {

// Values below 1, zero or negative, give 1-byte pieces so a transfer still advances. For example,
// 2000 gives 1036 and 512 gives 512.
uint32_t memoryPieceSize(int32_t maxPacketSize) {
    if (maxPacketSize < 1)
        return 1;
    return std::min<uint32_t>(uint32_t(maxPacketSize), kMaxMemoryPiece);
}

// ---- Identity and liveness ---------------------------------------------------

QueryDevice::QueryDevice(EndDevice* device) : DizTask(DIZ_MSG_ID_QUERY, device) {}

void QueryDevice::preparePacket(DizPacket& packet) {
    // Cleared so that a run with no usable reply does not leave the identity from an earlier run.
    mInfo.clear();
    packet.header.subId = DIZ_MSG_SUBID_QUERY;
    DizVersion own;
    // A version string that does not parse sends a default DizVersion instead of failing the
    // query.
    try {
        own.fromString(Tarvo::getVersionString());
    } catch (const std::exception&) {
        own = DizVersion();
    }
    uint8_t data[DizVersion::kWireSize];
    own.write(data);
    setRequestData(packet, data, sizeof(data));
}

bool QueryDevice::processResponsePacket(DizPacket& packet) {
    TLOG_TRACE("taskQueryDevice:processPacket");
    // A reply after the task has ended, or a stale answer, is not taken.
    if (mDone || isStaleAnswer(packet))
        return false;
    if (packet.header.subId == DIZ_MSG_SUBID_QUERY_RESPONSE) {
        TLOG_DEBUG("taskQueryDevice: got response");
        // A reply too short for the record returns true here without reading it.
        if (!requireDataSize(packet, DizExtendedDeviceInfo::kPlainWireSize))
            return true;
        mInfo = DizExtendedDeviceInfo::fromPlain(packet.data.data());
        const auto& sw = mInfo.softwareVersion;
        const auto& hw = mInfo.hardwareVersion;
        TLOG_DEBUG("device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d",
                   mInfo.getName().c_str(), mInfo.getSerial().c_str(), hw.major, hw.minor,
                   hw.build, sw.major, sw.minor, sw.build);
    } else if (packet.header.subId == DIZ_MSG_SUBID_EXTENDED_QUERY_RESPONSE) {
        TLOG_DEBUG("taskQueryDevice: got extended response");
        if (!requireDataSize(packet, DizExtendedDeviceInfo::kWireSize))
            return true;
        mInfo = DizExtendedDeviceInfo::fromExtended(packet.data.data());
        const auto& sw = mInfo.softwareVersion;
        const auto& hw = mInfo.hardwareVersion;
        const auto& bsl = mInfo.bootloaderVersion;
        TLOG_DEBUG("device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d, "
                   "bsl version %d.%d.%d",
                   mInfo.getName().c_str(), mInfo.getSerial().c_str(), hw.major, hw.minor,
                   hw.build, sw.major, sw.minor, sw.build, bsl.major, bsl.minor, bsl.build);
    } else {
        return false;
    }
    // Only a reply that was taken clears the outstanding flag and hands its connection id to the
    // host.
    mHasOutstanding = false;
    if (mpHost)
        mpHost->setConnectionId(packet.header.connectionId);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

IsAlive::IsAlive(EndDevice* device) : DizTask(DIZ_MSG_ID_LOGIN, device) {}

void IsAlive::preparePacket(DizPacket& packet) {
    packet.header.subId = DIZ_MSG_SUBID_IS_ALIVE;
    // The request is a header only, with no data.
    packet.header.dataSize = 0;
}

bool IsAlive::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_ALIVE || isStaleAnswer(packet))
        return false;
    // A repeated ALIVE after the task is done is still taken but does not change the result.
    if (!mDone) {
        mHasOutstanding = false;
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

// ---- Login -------------------------------------------------------------------

Login::Login(const uint8_t* loginData, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_LOGIN, device) {
    // Zeroed first, so a null loginData sends 16 zero bytes.
    std::memset(mLogin, 0, sizeof(mLogin));
    if (loginData)
        std::memcpy(mLogin, loginData, sizeof(mLogin));
}

void Login::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // All 16 login bytes are sent; a data size of 8 would cut them in half.
    setRequestData(packet, mLogin, sizeof(mLogin));
}

// ---- Clock -------------------------------------------------------------------

SetTime::SetTime(const boost::posix_time::time_duration& time, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_TIME, device), mTime(time), mGivenAt(now()) {}

void SetTime::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // A resend goes up to a time-out (5 s) after the first: sending the first
    // value again would leave the device's clock behind by that much.
    const uint64_t current = now();
    // Measured on the device clock since construction; a reading behind mGivenAt counts as 0
    // passed.
    const uint64_t passed = current > mGivenAt ? current - mGivenAt : 0;
    // Example: given 23:59:58 with 3000 ms passed, this gives 24:00:01, which the wrap below turns
    // into 00:00:01.
    boost::posix_time::time_duration time =
        mTime + boost::posix_time::milliseconds(static_cast<int64_t>(passed));
    const boost::posix_time::time_duration day = boost::posix_time::hours(24);
    // Wraps only when the given time was under a day, so a time already at or past 24 h is sent as
    // it is.
    if (mTime < day && time >= day)
        time -= day;
    // Bytes 0-3 stay zero. Byte 4 holds the hours, byte 5 the minutes, and bytes 6-7 the whole
    // seconds in milliseconds.
    uint8_t data[8] = {};
    data[4] = uint8_t(time.hours());
    data[5] = uint8_t(time.minutes());
    // The fraction of a second is dropped: 12.7 s is sent as 12000.
    putU16(data + 6, uint16_t(time.seconds() * 1000));
    setRequestData(packet, data, sizeof(data));
}

GetTime::GetTime(EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME, device), mTime(0, 0, 0) {}

bool GetTime::processResponsePacket(DizPacket& packet) {
    // Any other packet is taken (true) without effect, unlike QueryDevice, which returns false for
    // it.
    if (packet.header.subId != DIZ_MSG_SUBID_GET_TIME || isStaleAnswer(packet) || mDone)
        return true;
    mHasOutstanding = false;
    if (!requireDataSize(packet, 4))
        return true;
    const uint8_t* data = packet.data.data();
    // The milliseconds are cut to whole seconds: 45999 gives 45 s.
    mTime = boost::posix_time::time_duration(data[0], data[1], getU16(data + 2) / 1000);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

SetDate::SetDate(const boost::gregorian::date& date, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_DATE, device), mDate(date) {}

void SetDate::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    uint8_t data[8] = {};
    // A special date, such as not-a-date-time or infinity, sends eight zero bytes.
    if (!mDate.is_special()) {
        const auto ymd = mDate.year_month_day();
        putU16(data, uint16_t(ymd.year));
        data[2] = uint8_t(ymd.month);
        data[3] = uint8_t(ymd.day);
    }
    setRequestData(packet, data, sizeof(data));
}

GetDate::GetDate(EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_DATE, device) {}

bool GetDate::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_GET_DATE || isStaleAnswer(packet) || mDone)
        return true;
    mHasOutstanding = false;
    if (!requireDataSize(packet, 4))
        return true;
    const uint8_t* data = packet.data.data();
    const unsigned year = getU16(data);
    const unsigned month = data[2];
    const unsigned day = data[3];
    try {
        // boost::gregorian::date throws on a year, month or day out of range, for example month 0
        // or 2023-02-30.
        mDate = boost::gregorian::date(year, month, day);
        setTaskDone(TASK_RESULT_OK);
    } catch (const std::exception&) {
        // A clock that reports no calendar date fails the read; the caller
        // keeps its own date.
        TLOG_ERROR("%s: device date %u-%u-%u is not a calendar date", getName().c_str(), year,
                   month, day);
        // mDate keeps whatever value it had before.
        setTaskDone(TASK_RESULT_ERROR);
    }
    return true;
}

TaskResult GetBatteryStatus::processAcknowledgement(const DizPacket& packet) {
    // A short acknowledgement ends the task with ERROR, and the status stays as it was.
    if (!hasDataSize(packet, 4))
        return TASK_RESULT_ERROR;
    // getLevelByte later takes bits 8-15 of this word.
    mStatus = getU32(packet.data.data());
    return TASK_RESULT_OK;
}

// ---- Requests in pieces ------------------------------------------------------

TaskResult PiecewiseDizTask::runPieces() {
    // With mSendNext set, the loop polls with a zero wait so the next piece goes out at once.
    // Otherwise it calls poll(). When polling returns false, the loop stops and returns the result
    // as it stands, which is NOT_DONE if nothing ended the task.
    while (!mDone) {
        if (!(mSendNext ? pollFor(0) : poll()))
            break;
        if (mDone)
            break;
        // Neither acknowledged nor timed out, so keep polling.
        if (!mSendNext && !timeoutExpired())
            continue;
        beforePieceSent();
        // This is a post-decrement with 5 tries: the checks see 5, 4, 3 and 2 and send, then 1
        // gives up. Each piece therefore goes out at most four times.
        if (mTriesLeft-- <= 1) {
            setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
            break;
        }
        sendPiece();
    }
    return mResult;
}

void PiecewiseDizTask::transmitPiece(DizPacket& packet, uint32_t timeoutMs) {
    // The timer restarts after the transmission, so sending time is not counted. Clearing
    // mSendNext makes the loop wait for the acknowledgement or the time-out.
    mTimeout = timeoutMs;
    transmitPacket(packet);
    restartTimer();
    mSendNext = false;
}

void PiecewiseDizTask::pieceAcknowledged() {
    // Both the timer and the try count start fresh, so the next piece gets the full tries and no
    // leftover time-out.
    restartTimer();
    mTriesLeft = mMaxTries;
    mSendNext = true;
}

// ---- Memory read -------------------------------------------------------------

ReadMemory::ReadMemory(DizMsgId id, uint32_t address, uint32_t length, EndDevice* device)
    : ReadMemory(id, DIZ_MSG_SUBID_READ, address, length, device) {}

ReadMemory::ReadMemory(DizMsgId id, DizMsgSubId subId, uint32_t address, uint32_t length,
                       EndDevice* device)
    : PiecewiseDizTask(id, device), mSubId(subId), mAddress(address), mLength(length),
      mBuffer(length, 0) {}

TaskResult ReadMemory::runTask() {
    TaskScope scope(*this);
    // The piece size is taken from the device's current maximum on every run.
    mPieceSize = memoryPieceSize(mpDevice->getMaxPacketSize());
    mMissing = mLength;
    mReceived = 0;
    // With mSendNext false the loop polls once first. On a fresh task mTimeout is still 0, so
    // timeoutExpired is true and the first piece goes out right after that poll.
    mSendNext = false;
    TLOG_DEBUG("%s: Read %d bytes from 0x%04x - 0x%04x", getName().c_str(), int(mLength),
               unsigned(mAddress), unsigned(mAddress + mLength - 1));
    return runPieces();
}

void ReadMemory::beforePieceSent() {
    // Fewer tries than the maximum means this send repeats a timed-out request, so resetReceive
    // runs first. The logged count is the value after runPieces decrements it.
    if (mTriesLeft < mMaxTries) {
        TLOG_DEBUG("DizTask::runTask: timeout of %s, %d retries remaining", getName().c_str(),
                   int(mTriesLeft - 1));
        resetReceive();
    }
    // This runs before the decrement in runPieces, so at 1 the loop is about to give up.
    if (mTriesLeft <= 1) // the loop gives up
        TLOG_INFO("%s: Too many retries", getName().c_str());
}

void ReadMemory::sendPiece() {
    DizPacket packet = freshRequest();
    packet.header.subId = mSubId;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    // Never more than what is missing, so the last piece is shorter. For example, 3000 bytes in
    // pieces of 1036 asks 1036, 1036 and 928.
    mRequested = std::min(mMissing, mPieceSize);
    uint8_t data[kMemoryHeaderSize];
    // The address moves only with received bytes, so a resend asks for the same place as the
    // timed-out request.
    putU32(data, mAddress + mReceived);
    putU32(data + 4, mRequested);
    setRequestData(packet, data, sizeof(data));
    transmitPiece(packet, kDefaultTimeoutMs);
}

bool ReadMemory::processResponsePacket(DizPacket& packet) {
    // A packet with another sub-id, or without the ACK flag, is not taken.
    if (packet.header.subId != mSubId || (packet.header.flags & DIZ_FLAG_ACK) == 0)
        return false;
    if (mDone)
        return true;
    // A reply to another packet number returns false, unlike the duplicate case below, which is
    // taken.
    if (packet.header.packetNumber != mOutstandingNumber) {
        TLOG_ERROR("DizTask: received packet out of order (0x%02x != 0x%02x), ignoring",
                   unsigned(packet.header.packetNumber), unsigned(mOutstandingNumber));
        return false;
    }
    // Same number but already answered: the repeat is taken so its bytes are not counted twice.
    if (!mHasOutstanding) {
        TLOG_DEBUG("%s: duplicate reply 0x%02x, ignoring", getName().c_str(),
                   unsigned(packet.header.packetNumber));
        return true;
    }
    if (!hasDataSize(packet, kMemoryHeaderSize))
        return true; // sent again when the time-out expires
    const uint8_t* data = packet.data.data();
    const uint32_t address = getU32(data);
    const uint32_t count = getU32(data + 4);
    // Example: start 0x1000 with 1036 bytes received expects 0x140C. The uint64_t sum in the check
    // keeps a count near 2^32 from wrapping past the data-size test.
    const uint32_t expected = mAddress + mReceived;
    // Only the bytes asked for, at the place asked for: anything else would
    // land outside the result or leave a hole in it.
    if (address != expected || count > mRequested || (count == 0 && mRequested != 0) ||
        uint64_t(count) + kMemoryHeaderSize > packet.header.dataSize) {
        TLOG_ERROR("%s: reply (0x%04x, %u bytes in %u) does not match the request "
                   "(0x%04x, %u bytes), ignoring",
                   getName().c_str(), unsigned(address), unsigned(count),
                   unsigned(packet.header.dataSize), unsigned(expected), unsigned(mRequested));
        return true;
    }
    // The base never rejects a piece; a derived read may override this.
    if (pieceHoldsNothing(data + kMemoryHeaderSize, count)) {
        TLOG_ERROR("%s: the piece at 0x%04x (%u bytes) holds nothing; the read fails",
                   getName().c_str(), unsigned(address), unsigned(count));
        // Ends the read at once, with no resend of the piece.
        mHasOutstanding = false;
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // The checks above give count <= mRequested <= mMissing = mLength - mReceived, so the copy
    // stays inside mBuffer.
    std::copy(data + kMemoryHeaderSize, data + kMemoryHeaderSize + count,
              mBuffer.begin() + mReceived);
    mReceived += count;
    mMissing = mLength - mReceived;
    mHasOutstanding = false;
    // This also runs on the last piece; runPieces then sees mDone and stops before sending
    // anything.
    pieceAcknowledged();
    if (mMissing == 0)
        setTaskDone(TASK_RESULT_OK); // reports progress 1
    else
        updateProgress(float(mReceived) / float(mLength));
    return true;
}

uint32_t ReadMemory::getData(uint8_t* destination, uint32_t size) const {
    // Only received bytes are copied, so a failed read yields its received prefix. A null
    // destination copies nothing and returns 0.
    const uint32_t count = std::min(size, mReceived);
    if (count > 0 && destination)
        std::copy(mBuffer.begin(), mBuffer.begin() + count, destination);
    return destination ? count : 0;
}

// ---- Memory write ------------------------------------------------------------

WriteMemory::WriteMemory(DizMsgId id, uint32_t address, const uint8_t* bytes, uint32_t length,
                         EndDevice* device)
    : PiecewiseDizTask(id, device), mAddress(address),
      mBytes(bytes ? bytes : static_cast<const uint8_t*>(nullptr),
             bytes ? bytes + length : static_cast<const uint8_t*>(nullptr)) {}

TaskResult WriteMemory::runTask() {
    TaskScope scope(*this);
    mPieceSize = memoryPieceSize(mpDevice->getMaxPacketSize());
    mWritten = 0;
    // This is the size of the copied bytes, which is 0 when the constructor got null bytes.
    mRemaining = uint32_t(mBytes.size());
    mSendNext = false;
    TLOG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName().c_str(), int(mBytes.size()),
               unsigned(mAddress), unsigned(mAddress + mBytes.size() - 1));
    return runPieces();
}

void WriteMemory::beforePieceSent() {
    // Logs only a resend after a time-out. A fresh task has mTimeout 0, so its first send logs
    // nothing.
    if (!mSendNext && mTimeout != 0) {
        TLOG_TRACE("%s: runTask timeouted, elapsed %d / %d milliseconds", getName().c_str(),
                   int(getTimeoutTimer()), int(mTimeout));
    }
}

void WriteMemory::sendPiece() {
    DizPacket packet = freshRequest();
    packet.header.subId = mSubId;
    // A class whose device stores pieces slowly sets its own wait here.
    mTimeout = kDefaultTimeoutMs;
    // preparePacket is virtual. The lines below then overwrite its data with address, count and
    // bytes, while the OR keeps any flags it set.
    preparePacket(packet);
    packet.header.flags |= DIZ_FLAG_REQUIRE_ACK;
    // Only the flag is set; the bytes go out exactly as given.
    if (mEncryption)
        packet.header.flags |= DIZ_FLAG_ENCRYPTED;
    // mWritten moves only on an acknowledgement, so a resend carries the same piece again.
    mPieceLength = std::min(mRemaining, mPieceSize);
    putU32(packet.data.data(), mAddress + mWritten);
    putU32(packet.data.data() + 4, mPieceLength);
    std::copy(mBytes.begin() + mWritten, mBytes.begin() + mWritten + mPieceLength,
              packet.data.begin() + kMemoryHeaderSize);
    // Example: a 1036-byte piece gives a data size of 1044.
    packet.header.dataSize = mPieceLength + kMemoryHeaderSize;
    transmitPiece(packet, mTimeout);
}

bool WriteMemory::processResponsePacket(DizPacket& packet) {
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    if (packet.header.subId != mSubId)
        return false;
    if ((packet.header.flags & DIZ_FLAG_ACK) == 0 || mDone)
        return true;
    // Only the acknowledgement of the piece in flight advances: a late or
    // repeated one must not report a piece written that the device never
    // confirmed.
    if (!mHasOutstanding || packet.header.packetNumber != mOutstandingNumber) {
        TLOG_DEBUG("%s: acknowledgement 0x%02x is not for the piece in flight, ignoring",
                   getName().c_str(), unsigned(packet.header.packetNumber));
        return true;
    }
    // Advances by the length that sendPiece recorded for the piece in flight.
    mHasOutstanding = false;
    mWritten += mPieceLength;
    mRemaining -= mPieceLength;
    pieceAcknowledged();
    if (mRemaining == 0)
        setTaskDone(TASK_RESULT_OK);
    else
        updateProgress(float(mWritten) / float(mBytes.size()));
    return true;
}

// ---- Erase -------------------------------------------------------------------

EraseMemory::EraseMemory(DizMsgId id, uint32_t address, uint32_t length, EndDevice* device)
    : DizCommandTask(id, DIZ_MSG_SUBID_ERASE, device), mAddress(address), mLength(length) {}

void EraseMemory::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    uint8_t data[8];
    putU32(data, mAddress);
    putU32(data + 4, mLength);
    setRequestData(packet, data, sizeof(data));
    // Set after the base preparation, so this request's time-out is mRequestTimeout: 60000 ms for
    // EraseExtFlash.
    mTimeout = mRequestTimeout;
}

// ---- Display -----------------------------------------------------------------

WriteDisplay::WriteDisplay(const uint8_t* pixels, uint8_t column, uint8_t firstRow,
                           uint16_t rowLength, uint16_t rowCount, EndDevice* device)
    : PiecewiseDizTask(DIZ_MSG_ID_DEBUG, device), mColumn(column), mFirstRow(firstRow),
      mRowLength(rowLength), mRowCount(rowCount) {
    // Both branches give rowLength * rowCount bytes, so the row offsets in sendPiece stay inside
    // the vector. For example, 128 by 8 gives 1024 bytes.
    if (pixels)
        mPixels.assign(pixels, pixels + std::size_t(rowLength) * rowCount);
    else
        mPixels.assign(std::size_t(rowLength) * rowCount, 0);
}

TaskResult WriteDisplay::runTask() {
    TaskScope scope(*this);
    mRow = 0;
    mSendNext = false;
    // Zero rows end with OK at once, and nothing is sent.
    if (mRowCount == 0) {
        setTaskDone(TASK_RESULT_OK);
        return mResult;
    }
    return runPieces();
}

void WriteDisplay::sendPiece() {
    DizPacket packet = freshRequest();
    packet.header.subId = DIZ_MSG_SUBID_DISPLAY_SET;
    packet.header.flags = DIZ_FLAG_REQUIRE_ACK;
    // Column, row, u16 length and the row: r + 4 bytes, all of them counted.
    packet.header.dataSize = uint32_t(mRowLength) + 4;
    // On a rejected size the row is not transmitted, and transmitPiece does not run.
    if (!checkRequestSize(packet))
        return;
    packet.data[0] = mColumn;
    packet.data[1] = uint8_t(mFirstRow + mRow);
    putU16(packet.data.data() + 2, mRowLength);
    // Row mRow starts at mRow * mRowLength bytes into the pixels.
    const auto row = mPixels.begin() + std::size_t(mRow) * mRowLength;
    std::copy(row, row + mRowLength, packet.data.begin() + 4);
    transmitPiece(packet, kTimeoutMs);
}

bool WriteDisplay::processResponsePacket(DizPacket& packet) {
    if (packet.header.subId != DIZ_MSG_SUBID_DISPLAY_SET)
        return false;
    // Stale, repeated or late acknowledgements are taken without advancing the row.
    if (mDone || !mHasOutstanding || isStaleAnswer(packet) ||
        packet.header.packetNumber != mOutstandingNumber)
        return true;
    mHasOutstanding = false;
    ++mRow;
    // The last row ends the task, which reports progress 1. Rows before it report no fraction.
    if (mRow >= mRowCount) {
        setTaskDone(TASK_RESULT_OK);
    } else {
        pieceAcknowledged();
    }
    return true;
}

// ---- Application status and run-time flag ---------------------------------------

TaskResult AppStatus::processAcknowledgement(const DizPacket& packet) {
    if (!hasDataSize(packet, 8))
        return TASK_RESULT_ERROR;
    // Bytes 0-3 give the first word and bytes 4-7 the second.
    mStatus[0] = getU32(packet.data.data());
    mStatus[1] = getU32(packet.data.data() + 4);
    return TASK_RESULT_OK;
}

TaskResult DizTaskReadRunTimeFlag::processAcknowledgement(const DizPacket& packet) {
    if (!hasDataSize(packet, 4))
        return TASK_RESULT_ERROR;
    mFlags = getU32(packet.data.data());
    return TASK_RESULT_OK;
}

void DizTaskWriteRunTimeFlag::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    uint8_t data[4];
    // The flags travel as one 4-byte word written with putU32.
    putU32(data, mFlags);
    setRequestData(packet, data, sizeof(data));
}

// ---- Firmware ----------------------------------------------------------------

FirmwareUploadStart::FirmwareUploadStart(const uint8_t* header, uint32_t length,
                                         EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_START, device) {
    // A null header leaves mHeader empty, so the request carries only the 8 leading bytes with a
    // length of 0.
    if (header)
        mHeader.assign(header, header + length);
}

void FirmwareUploadStart::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // Bytes 0-3 stay zero. For example, a 32-byte header gives 40 bytes of data.
    std::vector<uint8_t> data(8 + mHeader.size(), 0);
    putU32(data.data() + 4, uint32_t(mHeader.size()));
    std::copy(mHeader.begin(), mHeader.end(), data.begin() + 8);
    setRequestData(packet, data.data(), data.size());
}

void FirmwareV3UploadStart::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // The header is sent with no reserved bytes and no length prefix.
    setRequestData(packet, mHeader.data(), mHeader.size());
}

FirmwareUploadData::FirmwareUploadData(const uint8_t* data, uint32_t length, EndDevice* device)
    : DizCommandTask(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA, device) {
    if (data)
        mData.assign(data, data + length);
}

void FirmwareUploadData::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    setRequestData(packet, mData.data(), mData.size());
    // Set after the base preparation, so this request waits up to 120000 ms.
    mTimeout = kTimeoutMs;
}

void FirmwareMessage::preparePacket(DizPacket& packet) {
    DizCommandTask::preparePacket(packet);
    // The size includes the terminating zero of c_str, so "hi" is sent as 3 bytes.
    setRequestData(packet, reinterpret_cast<const uint8_t*>(mText.c_str()), mText.size() + 1);
}

} // namespace DIZ
} // namespace Task
