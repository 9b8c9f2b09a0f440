#include "Tarvo/Tasks/RuzTasks.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace RUZ {

namespace {
uint8_t highByte(uint32_t address) { return static_cast<uint8_t>((address >> 8) & 0xFF); }
uint8_t lowByte(uint32_t address) { return static_cast<uint8_t>(address & 0xFF); }
} // namespace

// ---- WriteEnable -----------------------------------------------------------

WriteEnable::WriteEnable(EndDevice* device) : RuzTask(Vuduzudad::RUZ_MSG_WRITE_ENABLE, device) {}

void WriteEnable::preparePacket(Vuduzudad::RuzPacket& packet)
{
    packet.command = Vuduzudad::RUZ_MSG_WRITE_ENABLE;
    packet.count = Vuduzudad::kRuzMarker;
}

bool WriteEnable::processResponsePacket(Vuduzudad::RuzPacket& /*packet*/)
{
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- ReadMemory ------------------------------------------------------------

ReadMemory::ReadMemory(Vuduzudad::RuzMsgId id, uint32_t address, uint32_t length,
                       EndDevice* device)
    : SerialReadMemory(id, address, length, device)
{
    setTries(kTries);
}

TaskResult ReadMemory::runTask()
{
    TaskScope scope(*this);
    if (!beginTransfer("Read", "from", mAddress, mLength))
        return getResult();
    runPieces(
        [&] {
            const uint32_t count = std::min(kMemoryPiece, mLength - mRead);
            const uint32_t address = mAddress + mRead;
            Vuduzudad::RuzPacket packet;
            packet.command = mMsgId;
            packet.byte1 = highByte(address);
            packet.byte2 = lowByte(address);
            packet.count = static_cast<uint8_t>(count);
            return sendPiece(packet, kDefaultTimeoutMs);
        },
        false);
    return getResult();
}

bool ReadMemory::processResponsePacket(Vuduzudad::RuzPacket& packet)
{
    const uint32_t address = mAddress + mRead;
    const uint32_t remaining = mLength - mRead;
    // The end record of a poll (count 0) and replies to an earlier piece (a
    // duplicate, a late answer) are not the outstanding piece; neither is a
    // reply that carries more than remains.
    if (packet.count == 0 || packet.count > remaining ||
        packet.count > Vuduzudad::kRuzDataSize || packet.byte1 != highByte(address) ||
        packet.byte2 != lowByte(address))
        return false;
    std::memcpy(mBuffer.data() + mRead, packet.data, packet.count);
    mRead += packet.count;
    pieceAccepted(mRead, mLength);
    return true;
}

// ---- WriteMemory -----------------------------------------------------------

WriteMemory::WriteMemory(Vuduzudad::RuzMsgId id, uint32_t address, const uint8_t* bytes,
                         uint32_t length, EndDevice* device)
    : SerialWriteMemory(id, address, bytes, length, device)
{
}

TaskResult WriteMemory::runTask()
{
    TaskScope scope(*this);
    const uint32_t length = static_cast<uint32_t>(mBytes.size());
    if (!beginTransfer("Write", "to", mAddress, length))
        return getResult();
    runPieces(
        [&] {
            const uint32_t count = std::min(kMemoryPiece, length - mOffset);
            const uint32_t address = mAddress + mOffset;
            Vuduzudad::RuzPacket packet;
            packet.command = mMsgId;
            packet.byte1 = highByte(address);
            packet.byte2 = lowByte(address);
            packet.count = static_cast<uint8_t>(count);
            std::memcpy(packet.data, mBytes.data() + mOffset, count);
            mPieceCount = count;
            mPieceOutstanding = true;
            return sendPiece(packet, kDefaultTimeoutMs);
        },
        true);
    return getResult();
}

bool WriteMemory::processResponsePacket(Vuduzudad::RuzPacket& packet)
{
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    // One acknowledgement per piece sent, repeating its address (see the CSP
    // memory write); the end record of a poll has count 0.
    const uint32_t address = mAddress + mOffset;
    if (packet.count == 0 || !mPieceOutstanding || packet.byte1 != highByte(address) ||
        packet.byte2 != lowByte(address))
        return false;
    mPieceOutstanding = false;
    mOffset += mPieceCount;
    pieceAccepted(mOffset, static_cast<uint32_t>(mBytes.size()));
    return true;
}

// ---- ReadProfile -----------------------------------------------------------

ReadProfile::ReadProfile(Vuduzudad::RuzMsgId id, uint32_t& /*length*/, EndDevice* device)
    : RuzTask(id, device), mBuffer(kBufferSize)
{
}

TaskResult ReadProfile::runTask()
{
    TaskScope scope(*this);
    TLOG_DEBUG("Read profile...");
    if (auto layer = mpHost ? mpHost->getProtocol() : nullptr)
        mLostAtStart = layer->lostFrames();
    while (!mDone) {
        if (!poll() || mDone)
            break;
        if (timeoutExpired()) {
            if (mDataBegan) {
                TLOG_ERROR("%s: the device went silent after %u profile bytes",
                           getName().c_str(), mSize);
                setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
                break;
            }
            if (mSent && mMsgId == Vuduzudad::RUZ_MSG_READ_NEXT_PROFILE && answerBegan()) {
                // The device has moved on to the next profile when it began
                // to answer: asked again, it would send the one after it.
                TLOG_ERROR("%s: the answer was cut off; asking again would skip a profile", getName().c_str());
                setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
                break;
            }
            if (!takeTry())
                break;
            Vuduzudad::RuzPacket packet;
            packet.command = mMsgId;
            mTimeout = kDefaultTimeoutMs;
            if (!transmitPacket(packet))
                break;
            mSent = true;
            restartTimer();
            mpHost->setTimeout(kStreamingDeviceTimeoutMs);
        } else {
            idleWait();
        }
    }
    mpHost->setTimeout(kDeviceTimeoutMs);
    return getResult();
}

bool ReadProfile::answerBegan() const
{
    auto layer = mpHost ? mpHost->getProtocol() : nullptr;
    return layer && (layer->lostFrames() != mLostAtStart || layer->frameUnfinished());
}

bool ReadProfile::processResponsePacket(Vuduzudad::RuzPacket& packet)
{
    auto layer = mpHost ? mpHost->getProtocol() : nullptr;
    if (layer && layer->lostFrames() != mLostAtStart) {
        // Blocks carry no number: one lost frame shifts or shortens the
        // profile, so none of it can be trusted.
        TLOG_ERROR("%s: a profile frame was lost on the line", getName().c_str());
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    const uint32_t count = packet.count;
    if (count == 0) {
        // The host closes every poll with a count-0 copy of its last record,
        // marked by the command in data byte 0; after the first block that
        // says nothing about the profile, whose rest may come with the next
        // poll. An empty block from the device itself ends the profile: a
        // profile that fills its last block exactly ends that way, and an
        // empty answer before any block means there is no profile.
        if (mDataBegan && packet.data[0] == packet.command)
            return false;
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    if (count > kBlockSize) {
        TLOG_ERROR("%s: profile block of %u bytes", getName().c_str(), count);
        setTaskDone(TASK_RESULT_PROTOCOL_ERROR);
        return false;
    }
    if (count > kBufferSize - mSize) {
        TLOG_ERROR("%s: profile longer than %u bytes", getName().c_str(), kBufferSize);
        setTaskDone(TASK_RESULT_ERROR);
        return false;
    }
    std::memcpy(mBuffer.data() + mSize, packet.data, count);
    mSize += count;
    mDataBegan = true;
    mTriesLeft = mMaxTries;
    restartTimer();
    if (count < kBlockSize) {
        setTaskDone(TASK_RESULT_OK);
    } else {
        // The total is known only from the last block.
        updateProgress(static_cast<float>(mSize) / static_cast<float>(kBufferSize));
    }
    return true;
}

uint32_t ReadProfile::getData(uint8_t* destination, uint32_t size) const
{
    const uint32_t count = std::min(size, mSize);
    if (count)
        std::memcpy(destination, mBuffer.data(), count);
    return count;
}

} // namespace RUZ
} // namespace Task
