/*
 * Implements the CSP tasks declared alongside it: identity decoding against a model table,
 * status-byte commands, memory reads and writes in pieces, mixture tables and fixed-size setting
 * readers and writers. Most tasks fill only the request data in preparePacket and judge the reply
 * in processResponsePacket, which returns false to drop a reply and true once it accepted one. The
 * piece-based tasks override runTask and build each request themselves inside the lambda given to
 * runPieces, sending it through sendPiece. In the memory transfers, mRead or mOffset is the cursor
 * shared by that lambda and the reply handler, so a reply has to match the outstanding piece
 * before the cursor moves.
 */
#include "Tarvo/Tasks/CspTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace CSP {

namespace {

// Rows are code, name, trace line, serial-number offset and maximum packet size; codes 16, 17, 19
// and 20 share one name and trace line.
constexpr CspModel kModels[] = {
    {14, "Nuvex", "taskQueryDevice: found a Nuvex", 35, 120},
    {15, "Selva", "taskQueryDevice: found a Selva", 35, 120},
    {16, "Kestrum3", "taskQueryDevice: found a Kestrum2/3 or Holdra2/Air ", 35, 120},
    {17, "Kestrum3", "taskQueryDevice: found a Kestrum2/3 or Holdra2/Air ", 35, 120},
    {18, "Rimo", "taskQueryDevice: found a Rimo", 35, 120},
    {19, "Kestrum3", "taskQueryDevice: found a Kestrum2/3 or Holdra2/Air ", 35, 120},
    {20, "Kestrum3", "taskQueryDevice: found a Kestrum2/3 or Holdra2/Air ", 35, 120},
    {21, "Nerith", "taskQueryDevice: found a Nerith", 35, 120},
    {25, "RimoX", "taskQueryDevice: found a RimoX", 36, 240},
    {26, "SelvaX", "taskQueryDevice: found a SelvaX", 36, 240},
    {27, "NuvexT", "taskQueryDevice: found a NuvexT", 36, 240},
    {28, "MARLO", "taskQueryDevice: found a MARLO", 36, 240},
    {29, "HoldraBrisa", "taskQueryDevice: found a HoldraBrisa", 36, 240},
    {30, "FennetBrisa", "taskQueryDevice: found a FennetBrisa", 36, 240},
    {31, "FennetBrisaRental", "taskQueryDevice: found a FennetBrisaRental", 36, 240},
};

// The Kestrum line shares one name; the model code tells the models apart
// later, so it is kept as the hardware version's major number.
bool isKestrumLine(uint8_t code)
{
    // Used by decodeIdentity to put the model code itself into the hardware version's major
    // number, since the name alone cannot tell these four codes apart.
    return code == 16 || code == 17 || code == 19 || code == 20;
}

// Split a memory address into the two address bytes of a request or reply; 0x0123 gives 0x01 and
// 0x23.
uint8_t highByte(uint32_t address) { return static_cast<uint8_t>((address >> 8) & 0xFF); }
uint8_t lowByte(uint32_t address) { return static_cast<uint8_t>(address & 0xFF); }

// The piece size of a memory transfer: the device's maximum packet size,
// kept within what one request's count and length bytes can express and at
// least 1, so a size of 0 cannot stall the transfer.
uint32_t pieceSize(const EndDevice* device)
{
    // The count byte of a request limits a piece to 255, and the three address and count bytes
    // leave kMaxMemoryPiece for data.
    const int32_t size = device->getMaxPacketSize();
    if (size < 1)
        return 1;
    // A size of 240 stays 240, while 300 is cut to 252.
    return std::min<uint32_t>(static_cast<uint32_t>(size), CspTask::kMaxMemoryPiece);
}

} // namespace

// Linear search that returns the first row whose code matches, as a pointer into the static table,
// so it stays valid for the program's lifetime.
const CspModel* findModel(uint8_t code)
{
    for (const auto& model : kModels)
        if (model.code == code)
            return &model;
    return nullptr;
}

bool decodeIdentity(const uint8_t* data, unsigned length, DizExtendedDeviceInfo& info,
                    uint8_t& serialOffset)
{
    // The reply needs the model code plus three software-version bytes.
    if (length < 4)
        return false;
    const uint8_t code = data[0];
    if (code == 9)
        TLOG_TRACE("taskQueryDevice: found a Ebrun");
    const CspModel* model = findModel(code);
    if (!model) {
        TLOG_TRACE("Unknow device ID %d", code);
        return false;
    }
    TLOG_TRACE("%s", model->logLine);
    // info is cleared only once the code is known, so a refused reply leaves the caller's info as
    // it was.
    info.clear();
    info.setName(model->name);
    // The wire record keeps the serial-number offset in the first byte of the
    // serial field; the device replaces the field with the serial it reads.
    info.serial[0] = static_cast<char>(model->serialOffset);
    // Bytes 1 to 3 become the major, minor and patch numbers of the software version.
    info.softwareVersion = DizVersion(data[1], data[2], data[3]);
    if (isKestrumLine(code))
        info.hardwareVersion = DizVersion(code, 0, 0);
    info.maxPacketSize = model->maxPacketSize;
    serialOffset = model->serialOffset;
    return true;
}

// ---- QueryDevice -----------------------------------------------------------

QueryDevice::QueryDevice(EndDevice* device) : CspTask(Vuduzudad::CSP_MSG_QUERY_DEVICE, device) {}

void QueryDevice::preparePacket(Vuduzudad::CspPacket& packet)
{
    // Clearing here means a resend starts from an empty identity, so getDeviceInfo never shows a
    // previous run's result.
    mInfo.clear();
    mSerialOffset = 0;
    packet.second = 0;
    packet.length = 0;
}

// A reply that fails to decode is dropped, so the exchange waits or resends; the decode goes into
// a local so that mInfo only ever holds a complete identity.
bool QueryDevice::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    TLOG_TRACE("taskQueryDevice:processPacket");
    DizExtendedDeviceInfo info;
    uint8_t offset = 0;
    if (!decodeIdentity(packet.data, packet.length, info, offset))
        return false;
    mInfo = info;
    mSerialOffset = offset;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// ---- Commands --------------------------------------------------------------

SetDateAndTime::SetDateAndTime(const boost::gregorian::date& date,
                               const boost::posix_time::time_duration& timeOfDay,
                               EndDevice* device)
    : CspCommandTask(Vuduzudad::CSP_MSG_SET_DATE_AND_TIME, device),
      mDate(date),
      mTimeOfDay(timeOfDay),
      mGivenAt(now())
{
}

void SetDateAndTime::preparePacket(Vuduzudad::CspPacket& packet)
{
    // A resend goes a time-out after the first: the first value sent again
    // would leave the device's clock behind by that much.
    const uint64_t current = now();
    // The guard keeps the unsigned difference from wrapping if the clock reads earlier than
    // mGivenAt; passed is then 0.
    const uint64_t passed = current > mGivenAt ? current - mGivenAt : 0;
    boost::gregorian::date date = mDate;
    boost::posix_time::time_duration timeOfDay =
        mTimeOfDay + boost::posix_time::milliseconds(static_cast<int64_t>(passed));
    const boost::posix_time::time_duration day = boost::posix_time::hours(24);
    // One carry past midnight: 23:59:58 given and 3000 ms passed gives 24:00:01, which becomes
    // 00:00:01 of the next day. The check on mTimeOfDay skips the carry when the time given was
    // already 24 hours or more, and a special date such as not_a_date_time is left alone.
    if (mTimeOfDay < day && timeOfDay >= day && !date.is_special()) {
        date += boost::gregorian::days(1);
        timeOfDay -= day;
    }
    uint8_t data[7];
    const unsigned year = date.year();
    // The year goes out as two bytes, high byte first.
    data[0] = static_cast<uint8_t>(year >> 8);
    data[1] = static_cast<uint8_t>(year & 0xFF);
    data[2] = static_cast<uint8_t>(date.month().as_number());
    data[3] = static_cast<uint8_t>(date.day().as_number());
    // The modulo keeps an hour value of 256 or more within the single byte.
    data[4] = static_cast<uint8_t>(timeOfDay.hours() % 256);
    data[5] = static_cast<uint8_t>(timeOfDay.minutes());
    data[6] = static_cast<uint8_t>(timeOfDay.seconds());
    packet.length = sizeof data;
    std::memcpy(packet.data, data, sizeof data);
}

ClearHistMaxDep::ClearHistMaxDep(EndDevice* device)
    : CspCommandTask(Vuduzudad::CSP_MSG_CLEAR_HIST_MAX_DEP, device)
{
}

WriteDiveMode::WriteDiveMode(uint8_t mode, EndDevice* device)
    : CspCommandTask(Vuduzudad::CSP_MSG_WRITE_DIVE_MODE, device), mMode(mode)
{
}

// The request carries the single mode byte as its only data.
void WriteDiveMode::preparePacket(Vuduzudad::CspPacket& packet)
{
    packet.length = 1;
    packet.data[0] = mMode;
}

// ---- ReadMemory ------------------------------------------------------------

ReadMemory::ReadMemory(Vuduzudad::CspMsgId id, uint32_t address, uint32_t length,
                       EndDevice* device)
    : SerialReadMemory(id, address, length, device)
{
}

TaskResult ReadMemory::runTask()
{
    TaskScope scope(*this);
    // The piece size is read once, so every piece of one transfer has the same maximum size.
    const uint32_t piece = pieceSize(mpDevice);
    // When beginTransfer refuses, the result it left is returned without sending anything.
    if (!beginTransfer("Read", "from", mAddress, mLength))
        return getResult();
    runPieces(
        [&] {
            // The last piece takes only what remains: 600 bytes at 252 per piece go out as 252,
            // 252 and 96.
            const uint32_t count = std::min(piece, mLength - mRead);
            const uint32_t address = mAddress + mRead;
            Vuduzudad::CspPacket packet;
            packet.id = mMsgId;
            packet.second = 0;
            // The read request carries only the address and count; the data comes back in the
            // reply.
            packet.length = 3;
            packet.data[0] = highByte(address);
            packet.data[1] = lowByte(address);
            packet.data[2] = static_cast<uint8_t>(count);
            if (!sendPiece(packet, kTimeoutMs))
                return false;
            TLOG_DEBUG("CspTaskReadMemory: sent packet");
            return true;
        },
        false);
    return getResult();
}

bool ReadMemory::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    // Three header bytes plus at least one data byte are needed.
    if (packet.length < 4)
        return false;
    TLOG_DEBUG("CspTaskReadMemory: received packet");
    const uint32_t address = mAddress + mRead;
    const uint32_t remaining = mLength - mRead;
    // The count is taken from the reply length, and the reply's own count byte must agree with it.
    const uint32_t count = packet.length - 3u;
    // Only the answer to the outstanding piece counts: a duplicate or late
    // reply to an earlier piece repeats an older address, and a reply that
    // carries more than remains would run past the result.
    if (packet.data[0] != highByte(address) || packet.data[1] != lowByte(address) ||
        packet.data[2] != count || count > remaining) {
        TLOG_DEBUG("%s: dropped reply for 0x%02x%02x, %u bytes (expected 0x%04x, at most %u)",
                   getName().c_str(), packet.data[0], packet.data[1], count, address, remaining);
        return false;
    }
    // The data starts after the repeated address and count bytes; count is at most remaining, so
    // the copy stays within the mLength bytes still to be read.
    std::memcpy(mBuffer.data() + mRead, packet.data + 3, count);
    mRead += count;
    pieceAccepted(mRead, mLength);
    return true;
}

// ---- WriteMemory -----------------------------------------------------------

WriteMemory::WriteMemory(Vuduzudad::CspMsgId id, uint32_t address, const uint8_t* bytes,
                         uint32_t length, EndDevice* device)
    : SerialWriteMemory(id, address, bytes, length, device)
{
}

TaskResult WriteMemory::runTask()
{
    TaskScope scope(*this);
    const uint32_t piece = pieceSize(mpDevice);
    // The write length is the size of the stored copy of the caller's bytes.
    const uint32_t length = static_cast<uint32_t>(mBytes.size());
    if (!beginTransfer("Write", "to", mAddress, length))
        return getResult();
    runPieces(
        [&] {
            const uint32_t count = std::min(piece, length - mOffset);
            const uint32_t address = mAddress + mOffset;
            Vuduzudad::CspPacket packet;
            packet.id = mMsgId;
            packet.second = 0;
            // count is at most 252, so the length byte with the three header bytes still fits.
            packet.length = static_cast<uint8_t>(count + 3);
            packet.data[0] = highByte(address);
            packet.data[1] = lowByte(address);
            packet.data[2] = static_cast<uint8_t>(count);
            std::memcpy(packet.data + 3, mBytes.data() + mOffset, count);
            // The piece count is kept for the reply handler, which advances the offset by it
            // rather than by anything in the acknowledgement.
            mPieceCount = count;
            mPieceOutstanding = true;
            return sendPiece(packet, kTimeoutMs);
        },
        true);
    return getResult();
}

bool WriteMemory::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    // One acknowledgement per piece sent, and it must repeat the piece's
    // address: a duplicate or late acknowledgement of the previous piece must
    // not count the next one as written.
    const uint32_t address = mAddress + mOffset;
    // The acknowledgement's count byte is not compared; only the second byte, the length of 3 and
    // the address decide.
    if (packet.second != 0 || packet.length != 3 || !mPieceOutstanding ||
        packet.data[0] != highByte(address) || packet.data[1] != lowByte(address))
        return false;
    // Clearing the flag makes a second acknowledgement of the same piece fail the check above.
    mPieceOutstanding = false;
    mOffset += mPieceCount;
    pieceAccepted(mOffset, static_cast<uint32_t>(mBytes.size()));
    return true;
}

// ---- Mixtures --------------------------------------------------------------

ReadMixtures::ReadMixtures(Vuduzudad::CspMsgId id, uint32_t length, EndDevice* device)
    : CspTask(id, device), mBuffer(length)
{
}

void ReadMixtures::preparePacket(Vuduzudad::CspPacket& packet)
{
    packet.length = 3;
    packet.data[0] = packet.data[1] = packet.data[2] = 0;
    // The time-out is set on every send, resends included.
    mTimeout = kTimeoutMs;
}

bool ReadMixtures::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    // Fewer than four data bytes are dropped as not being a mixture table.
    if (packet.length < 4)
        return false;
    // The result holds what the caller asked for; extra reply bytes go.
    mRead = std::min<uint32_t>(packet.length, static_cast<uint32_t>(mBuffer.size()));
    std::memcpy(mBuffer.data(), packet.data, mRead);
    // A single accepted reply completes the task, so progress jumps straight to done.
    updateProgress(1.0f);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// Copies at most size bytes and returns the count copied, which is 0 before a reply was accepted.
uint32_t ReadMixtures::getData(uint8_t* destination, uint32_t size) const
{
    const uint32_t count = std::min(size, mRead);
    if (count)
        std::memcpy(destination, mBuffer.data(), count);
    return count;
}

// A null bytes pointer gives an empty table instead of reading from it.
WriteMixtures::WriteMixtures(Vuduzudad::CspMsgId id, const uint8_t* bytes, uint32_t length,
                             EndDevice* device)
    : CspTask(id, device), mBytes(bytes, bytes + (bytes ? length : 0))
{
}

TaskResult WriteMixtures::runTask()
{
    TaskScope scope(*this);
    // The length byte of one request holds at most kMaxDataLength bytes, and the table is never
    // split into pieces.
    if (mBytes.size() > kMaxDataLength) {
        TLOG_ERROR("%s: %u bytes do not fit one request", getName().c_str(),
                   unsigned(mBytes.size()));
        setTaskDone(TASK_RESULT_ERROR);
        return getResult();
    }
    // The memory write's start, time-out and reply lines: the table has no
    // address of its own, so it is written as starting at 0.
    const int length = static_cast<int>(mBytes.size());
    // An empty table is logged as the range 0 - 0.
    TLOG_DEBUG("%s: Write %d bytes to 0x%04x - 0x%04x", getName().c_str(), length, 0,
               length ? length - 1 : 0);
    // One request with every byte, sent again after each time-out.
    runPieces(
        [&] {
            // initRequest writes the header, and preparePacket then overwrites its length with the
            // table size.
            Vuduzudad::CspPacket packet;
            CspTaskTraits::initRequest(packet, mMsgId);
            preparePacket(packet);
            return sendPiece(packet, kTimeoutMs);
        },
        true);
    return getResult();
}

void WriteMixtures::preparePacket(Vuduzudad::CspPacket& packet)
{
    packet.length = static_cast<uint8_t>(mBytes.size());
    if (!mBytes.empty())
        std::memcpy(packet.data, mBytes.data(), mBytes.size());
}

bool WriteMixtures::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    if (packet.length < 1)
        return false;
    // Accepted is a single status byte of 1, or a first data byte equal to the reply's id at any
    // length.
    if ((packet.length == 1 && packet.data[0] == 1) || packet.data[0] == packet.id) {
        setTaskDone(TASK_RESULT_OK);
        return true;
    }
    return false;
}

// ---- Fixed-size readers and writers -----------------------------------------

FixedRead::FixedRead(Vuduzudad::CspMsgId id, std::vector<uint8_t> request, uint8_t replyLength,
                     uint32_t resultLength, EndDevice* device)
    : CspTask(id, device), mRequest(std::move(request)), mReplyLength(replyLength),
      mBuffer(resultLength)
{
}

void FixedRead::preparePacket(Vuduzudad::CspPacket& packet)
{
    // An empty request, as ReadSetPoint uses, sends a header with length 0.
    packet.length = static_cast<uint8_t>(mRequest.size());
    std::copy(mRequest.begin(), mRequest.end(), packet.data);
    mTimeout = kTimeoutMs;
}

bool FixedRead::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    // Only a reply of exactly the expected data length is taken.
    if (packet.length != mReplyLength)
        return false;
    // The result keeps at most the reply's bytes; when the result is longer, the rest stays at the
    // zeros the vector started with.
    const uint32_t count = std::min<uint32_t>(mReplyLength, static_cast<uint32_t>(mBuffer.size()));
    std::memcpy(mBuffer.data(), packet.data, count);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// The returned value is always the result length, even when size let fewer bytes be copied.
uint32_t FixedRead::getData(uint8_t* destination, uint32_t size) const
{
    const uint32_t count = std::min(size, static_cast<uint32_t>(mBuffer.size()));
    if (count)
        std::memcpy(destination, mBuffer.data(), count);
    return static_cast<uint32_t>(mBuffer.size());
}

// mBytes starts as requestLength zeros, so the request length stays fixed whatever length the
// caller gives.
FixedWrite::FixedWrite(Vuduzudad::CspMsgId id, const uint8_t* bytes, uint32_t length,
                       uint8_t requestLength, EndDevice* device)
    : CspTask(id, device), mBytes(requestLength, 0)
{
    // A null pointer sends all zeros, and bytes past requestLength are ignored.
    if (bytes)
        std::copy(bytes, bytes + std::min<uint32_t>(length, requestLength), mBytes.begin());
}

void FixedWrite::preparePacket(Vuduzudad::CspPacket& packet)
{
    packet.length = static_cast<uint8_t>(mBytes.size());
    std::copy(mBytes.begin(), mBytes.end(), packet.data);
}

bool FixedWrite::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    TLOG_TRACE("%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
               int(getTimeoutTimer()), int(mTimeout));
    // Each subclass decides through accepts which replies complete the write; any other reply is
    // dropped.
    if (!accepts(packet))
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

bool WriteAlarms::accepts(const Vuduzudad::CspPacket& packet) const
{
    // Four data bytes, or a single status byte of 1, are accepted.
    return packet.length == 4 || (packet.length == 1 && packet.data[0] == 1);
}

bool WriteTissueCalcSetting::accepts(const Vuduzudad::CspPacket& packet) const
{
    // Any three-byte reply is accepted, whatever its content.
    return packet.length == 3;
}

bool WriteSetPoint::accepts(const Vuduzudad::CspPacket& packet) const
{
    // Only a single status byte of 1 is accepted.
    return packet.length == 1 && packet.data[0] == 1;
}

ClearHistFreeDive::ClearHistFreeDive(uint8_t firstByte, uint8_t dataLength, EndDevice* device)
    : CspTask(Vuduzudad::CSP_MSG_CLEAR_HIST_FREE_DIVE, device), mFirstByte(firstByte),
      mDataLength(dataLength)
{
}

void ClearHistFreeDive::preparePacket(Vuduzudad::CspPacket& packet)
{
    packet.length = mDataLength;
    // The data bytes are zeroed first so that only the first byte carries a value.
    std::fill(packet.data, packet.data + mDataLength, 0);
    // With a data length of 0 the request carries no data and the first byte is never written.
    if (mDataLength > 0)
        packet.data[0] = mFirstByte;
    mTimeout = kTimeoutMs;
}

bool ClearHistFreeDive::processResponsePacket(Vuduzudad::CspPacket& packet)
{
    // The reply's content is not examined; its length alone decides.
    if (packet.length != 4 && packet.length != 1)
        return false;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace CSP
} // namespace Task
