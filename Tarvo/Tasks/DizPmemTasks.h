#pragma once

// The application commands (message class 11, APP_CUSTOM) through which a
// wrist computer of the Dravik family exposes its PMEM log memory and its
// satellite prediction files: the walk over its own ring of exercise logs
// (slice and data cursors), the raw read and write of the log memory with the
// finalize that closes a written area, the ages of the prediction files and
// the mark that the logs went up. Each task is made on the stack for one
// device operation and run once with runTask.

#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Tasks/DizTask.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace DIZ {

constexpr uint8_t kSubIdPMemSliceCount = 6;
constexpr uint8_t kSubIdPMemSliceBegin = 7;
constexpr uint8_t kSubIdPMemSliceNext = 8;
constexpr uint8_t kSubIdPMemDataCount = 9;
constexpr uint8_t kSubIdPMemDataBegin = 10;
constexpr uint8_t kSubIdPMemDataNext = 11;
constexpr uint8_t kSubIdSgeeAge = 21;
constexpr uint8_t kSubIdPMemRawWrite = 22;
constexpr uint8_t kSubIdPMemRawRead = 23;
constexpr uint8_t kSubIdPMemRawFinalize = 24;
constexpr uint8_t kSubIdMarkLogsSynced = 27;
constexpr uint8_t kSubIdGlonassAge = 41;

// Status byte (data byte 1) of the cursor commands: either bit means the
// cursor did not move (no such slice or record).
constexpr uint8_t kPMemStatusFailureMask = 0x01 | 0x08;
// Counting walks the whole ring on the device.
constexpr uint32_t kPMemCountTimeoutMs = 10000;
// Record bytes one answer packet may carry.
constexpr uint32_t kMaxPMemDataPart = 1024;
// The satellite prediction age record.
constexpr std::size_t kSgeeAgeSize = 9;

// Slice or data count (sub-ids 6 and 9): data bytes 2-3 of the answer.
class PMemCount : public DizCommandTask {
public:
    PMemCount(uint8_t subId, const char* name, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(subId), device), mName(name) {}
    std::string getName() const override { return mName; }
    void preparePacket(DizPacket& packet) override;
    uint16_t getCount() const { return mCount; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    const char* mName;
    uint16_t mCount = 0;
};

class PMemSliceCount : public PMemCount {
public:
    explicit PMemSliceCount(EndDevice* device)
        : PMemCount(kSubIdPMemSliceCount, "DIZ::PMemSliceCount", device) {}
};
class PMemDataCount : public PMemCount {
public:
    explicit PMemDataCount(EndDevice* device)
        : PMemCount(kSubIdPMemDataCount, "DIZ::PMemDataCount", device) {}
};

// A cursor step (sub-ids 7, 8 and 10): OK only when the status byte carries
// no failure bit.
class PMemCursor : public DizCommandTask {
public:
    PMemCursor(uint8_t subId, const char* name, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(subId), device), mName(name) {}
    std::string getName() const override { return mName; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    const char* mName;
};

class PMemSliceBegin : public PMemCursor {
public:
    explicit PMemSliceBegin(EndDevice* device)
        : PMemCursor(kSubIdPMemSliceBegin, "DIZ::PMemSliceBegin", device) {}
};
class PMemSliceNext : public PMemCursor {
public:
    explicit PMemSliceNext(EndDevice* device)
        : PMemCursor(kSubIdPMemSliceNext, "DIZ::PMemSliceNext", device) {
        mMovesCursor = true;
    }
};
class PMemDataBegin : public PMemCursor {
public:
    explicit PMemDataBegin(EndDevice* device)
        : PMemCursor(kSubIdPMemDataBegin, "DIZ::PMemDataBegin", device) {}
};

// The next record of the current log (sub-id 11). Each answer packet holds
// the status byte, a u32 part length at bytes 4-7 and the part from byte 8;
// packets with DIZ_FLAG_DATA_CONTINUE announce more parts of the same
// record. The parts are joined in order.
//
// A part may hold at most kMaxPMemDataPart bytes, and the joined record at
// most `maxTotal` (the device's log area): a device that never clears
// DATA_CONTINUE ends the task with ERROR instead of growing it without end.
// A part announcing more bytes than its packet carries ends it alike.
class PMemDataNext : public DizCommandTask {
public:
    PMemDataNext(uint32_t maxTotal, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPMemDataNext), device),
          mMaxTotal(maxTotal) {
        mMovesCursor = true;
    }
    std::string getName() const override { return "DIZ::PMemDataNext"; }
    // A fresh request drops the parts of an answer cut short.
    void preparePacket(DizPacket& packet) override;
    bool processResponsePacket(DizPacket& packet) override;
    // The joined record (after OK).
    const std::vector<uint8_t>& data() const { return mData; }

private:
    uint32_t mMaxTotal;
    std::vector<uint8_t> mData;
};

// The raw read of the log memory (sub-id 23).
//
// With `ringOnly` the read covers the exercise-log ring (or a move stored in
// the log memory): erased memory there reads 0xFF and every record opens
// with its length, so a piece of nothing
// but zero bytes is an answer emptied on its way, not the memory. Taken, it
// would leave a log cut short in the image; it fails the read instead.
//
// `moveOnly` narrows it to one written slice, a move the log book lists:
// the writer fills a slice with records and closes it, so no piece of it
// is erased memory either. A piece of nothing but 0xFF is memory the move
// never reached (or no longer holds); it fails the read too. The ring as a
// whole holds erased stretches between its slices and keeps the first form.
// With `closesMove` the read ends where the move ends, behind the zero
// length that closes its slice: a last piece of one or two zero bytes is
// that length (a move as long as that past a whole number of pieces), not
// an emptied answer.
class DizTaskReadPmemRaw : public ReadMemory {
public:
    DizTaskReadPmemRaw(uint32_t address, uint32_t length, EndDevice* device, bool ringOnly = false)
        : ReadMemory(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPMemRawRead), address, length,
                     device),
          mRingOnly(ringOnly) {}
    std::string getName() const override { return "DizTaskReadPmemRaw"; }
    void setMoveOnly(bool closesMove) {
        mRingOnly = mMoveOnly = true;
        mClosesMove = closesMove;
    }

protected:
    bool pieceHoldsNothing(const uint8_t* bytes, uint32_t count) const override;

private:
    bool mRingOnly;
    bool mMoveOnly = false;
    bool mClosesMove = false;
};

// The raw write of the log memory (sub-id 22). Storing a piece in the log
// memory may take the device long, so each piece waits `timeout` (30 s
// unless set).
class DizTaskWritePmemRaw : public WriteMemory {
public:
    static constexpr uint32_t kPieceTimeoutMs = 30000;
    DizTaskWritePmemRaw(uint32_t address, const uint8_t* bytes, uint32_t length,
                        EndDevice* device);
    std::string getName() const override { return "DizTaskWritePmemRaw"; }
    void preparePacket(DizPacket& packet) override;
    void setTimeout(uint32_t milliseconds) { mPieceTimeout = milliseconds; }

private:
    uint32_t mPieceTimeout = kPieceTimeoutMs;
};

// Tells the device that the area at `address` is complete (sub-id 24): data
// bytes 0-3 the address, bytes 4-7 zero.
class DizTaskWritePmemRawFinalize : public DizCommandTask {
public:
    static constexpr uint32_t kRequestSize = 8;
    DizTaskWritePmemRawFinalize(uint32_t address, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdPMemRawFinalize), device),
          mAddress(address) {}
    std::string getName() const override { return "DizTaskWritePmemRawFinalize"; }
    void preparePacket(DizPacket& packet) override;

private:
    uint32_t mAddress;
};

// The age record of a satellite prediction file (sub-ids 21 and 41). The
// record is zeroed first and takes the first min(data size, 9) bytes; an
// answer of fewer than 5 bytes (no valid flag and date) leaves it zero, which
// reads as "no file".
class DizTaskAppGetAge : public DizCommandTask {
public:
    DizTaskAppGetAge(uint8_t subId, const char* name, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(subId), device), mName(name) {}
    std::string getName() const override { return mName; }
    const uint8_t* getAge() const { return mAge; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    const char* mName;
    uint8_t mAge[kSgeeAgeSize] = {};
};

class DizTaskAppGetSgeeAge : public DizTaskAppGetAge {
public:
    explicit DizTaskAppGetSgeeAge(EndDevice* device)
        : DizTaskAppGetAge(kSubIdSgeeAge, "DizTaskAppGetSgeeAge", device) {}
};
class DizTaskAppGetGlonassAge : public DizTaskAppGetAge {
public:
    explicit DizTaskAppGetGlonassAge(EndDevice* device)
        : DizTaskAppGetAge(kSubIdGlonassAge, "DizTaskAppGetGlonassAge", device) {}
};

class DizTaskMarkLogsSynced : public DizCommandTask {
public:
    explicit DizTaskMarkLogsSynced(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdMarkLogsSynced), device) {}
    std::string getName() const override { return "DizTaskMarkLogsSynced"; }
};

} // namespace DIZ
} // namespace Task
