#pragma once

// The small DIZ exchanges: identity, alive test, login, clock, battery,
// memories, display, application status, run-time flag, reset and update
// mode, firmware upload. Each is constructed on the stack for one device,
// run once with runTask and read afterwards.

#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Tasks/DizTask.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace DIZ {

// Clamp of the memory tasks' piece size: a request or reply carries 8 bytes
// of address and count before its bytes, and the whole must fit the data
// area. A device that reports a maximum packet size of 0 gets pieces of 1.
constexpr uint32_t kMemoryHeaderSize = 8;
constexpr uint32_t kMaxMemoryPiece = uint32_t(kDizMaxDataSize) - kMemoryHeaderSize; // 1036
uint32_t memoryPieceSize(int32_t maxPacketSize);

// Identity query (QUERY / QUERY). Sends the library's own version; takes the
// plain or extended reply into the identity record and hands the reply's
// connection id to the host.
class QueryDevice : public DizTask {
public:
    explicit QueryDevice(EndDevice* device);
    std::string getName() const override { return "DIZ::QueryDevice"; }
    void preparePacket(DizPacket& packet) override;
    bool processResponsePacket(DizPacket& packet) override;
    const DizExtendedDeviceInfo& getDeviceInfo() const { return mInfo; }

private:
    DizExtendedDeviceInfo mInfo;
};

// Alive test (LOGIN / IS_ALIVE, answered with ALIVE).
class IsAlive : public DizTask {
public:
    explicit IsAlive(EndDevice* device);
    std::string getName() const override { return "DIZ::IsAlive"; }
    void preparePacket(DizPacket& packet) override;
    bool processResponsePacket(DizPacket& packet) override;
};

class Login : public DizCommandTask {
public:
    static constexpr std::size_t kLoginSize = 16;
    Login(const uint8_t* loginData, EndDevice* device);
    std::string getName() const override { return "DIZ::Login"; }
    void preparePacket(DizPacket& packet) override;

private:
    uint8_t mLogin[kLoginSize];
};

class Logout : public DizCommandTask {
public:
    explicit Logout(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_LOGOUT, device) {}
    std::string getName() const override { return "DIZ::Logout"; }
};

// `time` is the time of day as the task is made; the clock runs on while the
// request waits for an answer, so every send (a resend after a time-out or a
// RETRY included) carries `time` plus the device-clock time passed since.
class SetTime : public DizCommandTask {
public:
    SetTime(const boost::posix_time::time_duration& time, EndDevice* device);
    std::string getName() const override { return "DIZ::SetTime"; }
    void preparePacket(DizPacket& packet) override;

private:
    boost::posix_time::time_duration mTime;
    uint64_t mGivenAt;
};

// Reads hours, minutes and whole seconds (the reply's milliseconds / 1000).
class GetTime : public DizCommandTask {
public:
    explicit GetTime(EndDevice* device);
    std::string getName() const override { return "DIZ::GetTime"; }
    bool processResponsePacket(DizPacket& packet) override;
    const boost::posix_time::time_duration& getTime() const { return mTime; }

private:
    boost::posix_time::time_duration mTime;
};

class SetDate : public DizCommandTask {
public:
    SetDate(const boost::gregorian::date& date, EndDevice* device);
    std::string getName() const override { return "DIZ::SetDate"; }
    void preparePacket(DizPacket& packet) override;

private:
    boost::gregorian::date mDate;
};

// A reply that names no calendar date ends the task with ERROR.
class GetDate : public DizCommandTask {
public:
    explicit GetDate(EndDevice* device);
    std::string getName() const override { return "DIZ::GetDate"; }
    bool processResponsePacket(DizPacket& packet) override;
    const boost::gregorian::date& getDate() const { return mDate; }

private:
    boost::gregorian::date mDate;
};

// Data bytes 0-3 as one word; byte 1 is the battery level in percent.
class GetBatteryStatus : public DizCommandTask {
public:
    explicit GetBatteryStatus(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, device) {}
    std::string getName() const override { return "DIZ::GetBatteryStatus"; }
    uint32_t getStatus() const { return mStatus; }
    uint8_t getLevelByte() const { return uint8_t(mStatus >> 8); }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    uint32_t mStatus = 0;
};

// A request sent in pieces, each acknowledged before the next goes: the
// memory reads and writes and the display rows.
class PiecewiseDizTask : public DizTask {
public:
    using DizTask::DizTask;

protected:
    // The send loop: the next piece goes as soon as the last was acknowledged,
    // the same piece again when the time-out expires, and the task ends with
    // ERROR_TIMEOUT when the tries run out. beforePieceSent runs before each
    // send and before giving up.
    TaskResult runPieces();
    // Sends the piece and waits `timeoutMs` for its acknowledgement.
    void transmitPiece(DizPacket& packet, uint32_t timeoutMs);
    // The piece in flight was acknowledged: the next goes at once, with all
    // its tries.
    void pieceAcknowledged();

    bool mSendNext = false;

private:
    // Sends the piece after the acknowledged ones (through transmitPiece).
    virtual void sendPiece() = 0;
    // The task's own logging and recovery before a send.
    virtual void beforePieceSent() {}
};

// Reads `length` bytes from `address` in pieces of the device's maximum
// packet size (clamped to 1..1036), reporting progress after each piece.
// A reply is taken only when it acknowledges the outstanding request and
// covers exactly the next bytes: address = start + received,
// 0 < count <= requested, 8 + count <= its data size.
class ReadMemory : public PiecewiseDizTask {
public:
    ReadMemory(DizMsgId id, uint32_t address, uint32_t length, EndDevice* device);
    ReadMemory(DizMsgId id, DizMsgSubId subId, uint32_t address, uint32_t length,
               EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    // Copies at most `size` of the bytes read so far; returns their number.
    uint32_t getData(uint8_t* destination, uint32_t size) const;
    const std::vector<uint8_t>& data() const { return mBuffer; }
    uint32_t getReceived() const { return mReceived; }

protected:
    // Whether a piece of `count` bytes holds nothing the memory read can
    // hold; such a piece fails the read.
    virtual bool pieceHoldsNothing(const uint8_t* bytes, uint32_t count) const {
        (void)bytes;
        (void)count;
        return false;
    }

private:
    void sendPiece() override;
    void beforePieceSent() override;

    DizMsgSubId mSubId;
    uint32_t mAddress;
    uint32_t mLength;
    std::vector<uint8_t> mBuffer;
    uint32_t mPieceSize = 0;
    uint32_t mMissing = 0;
    uint32_t mReceived = 0;
    uint32_t mRequested = 0;
};

class ReadRam : public ReadMemory {
public:
    ReadRam(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(DIZ_MSG_ID_RAM, address, length, device) {}
    std::string getName() const override { return "DIZ::ReadRam"; }
};
class ReadFlash : public ReadMemory {
public:
    ReadFlash(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(DIZ_MSG_ID_FLASH, address, length, device) {}
    std::string getName() const override { return "DIZ::ReadFlash"; }
};
class ReadEeprom : public ReadMemory {
public:
    ReadEeprom(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(DIZ_MSG_ID_EEPROM, address, length, device) {}
    std::string getName() const override { return "DIZ::ReadEeprom"; }
};
class ReadExtFlash : public ReadMemory {
public:
    ReadExtFlash(uint32_t address, uint32_t length, EndDevice* device)
        : ReadMemory(DIZ_MSG_ID_EXT_FLASH, address, length, device) {}
    std::string getName() const override { return "DIZ::ReadExtFlash"; }
};

// Writes the bytes in pieces of the device's maximum packet size (clamped to
// 1..1036). A piece counts as written only when the acknowledgement of that
// very request (its packet number) arrives.
class WriteMemory : public PiecewiseDizTask {
public:
    WriteMemory(DizMsgId id, uint32_t address, const uint8_t* bytes, uint32_t length,
                EndDevice* device);
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    virtual void setEncryption(bool on) { mEncryption = on; }
    virtual void setSubId(DizMsgSubId subId) { mSubId = subId; }
    uint32_t getWritten() const { return mWritten; }

private:
    void sendPiece() override;
    void beforePieceSent() override;

    DizMsgSubId mSubId = DIZ_MSG_SUBID_WRITE;
    uint32_t mAddress;
    std::vector<uint8_t> mBytes;
    bool mEncryption = false;
    uint32_t mPieceSize = 0;
    uint32_t mWritten = 0;
    uint32_t mRemaining = 0;
    uint32_t mPieceLength = 0;
};

class WriteExtFlash : public WriteMemory {
public:
    WriteExtFlash(uint32_t address, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMemory(DIZ_MSG_ID_EXT_FLASH, address, bytes, length, device) {}
    std::string getName() const override { return "DIZ::WriteExtFlash"; }
};
class WriteEeprom : public WriteMemory {
public:
    WriteEeprom(uint32_t address, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMemory(DIZ_MSG_ID_EEPROM, address, bytes, length, device) {}
    std::string getName() const override { return "DIZ::WriteEeprom"; }
};

class EraseMemory : public DizCommandTask {
public:
    EraseMemory(DizMsgId id, uint32_t address, uint32_t length, EndDevice* device);
    std::string getName() const override { return "DIZ::EraseMemory"; }
    void preparePacket(DizPacket& packet) override;

protected:
    uint32_t mAddress;
    uint32_t mLength;
    uint32_t mRequestTimeout = kDefaultTimeoutMs;
};

// Erasing the external flash takes long: one minute per request.
class EraseExtFlash : public EraseMemory {
public:
    static constexpr uint32_t kTimeoutMs = 60000;
    EraseExtFlash(uint32_t address, uint32_t length, EndDevice* device)
        : EraseMemory(DIZ_MSG_ID_EXT_FLASH, address, length, device) {
        mRequestTimeout = kTimeoutMs;
    }
    std::string getName() const override { return "DIZ::EraseExtFlash"; }
};

class CaptureDisplay : public DizCommandTask {
public:
    explicit CaptureDisplay(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_DEBUG, DIZ_MSG_SUBID_DISPLAY_CAPTURE_START, device) {}
    std::string getName() const override { return "DIZ::CaptureDisplay"; }
};
class ReleaseDisplay : public DizCommandTask {
public:
    explicit ReleaseDisplay(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_DEBUG, DIZ_MSG_SUBID_DISPLAY_CAPTURE_STOP, device) {}
    std::string getName() const override { return "DIZ::ReleaseDisplay"; }
};
class ReverseDisplay : public DizCommandTask {
public:
    explicit ReverseDisplay(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_DEBUG, DIZ_MSG_SUBID_DISPLAY_TOGGLE_REVERSE, device) {}
    std::string getName() const override { return "DIZ::ReverseDisplay"; }
};

// Writes pixel rows, one request per row: column, first row + index,
// u16 row length r, then the r bytes of the row (data size r + 4).
class WriteDisplay : public PiecewiseDizTask {
public:
    static constexpr uint32_t kTimeoutMs = 2000;
    WriteDisplay(const uint8_t* pixels, uint8_t column, uint8_t firstRow, uint16_t rowLength,
                 uint16_t rowCount, EndDevice* device);
    std::string getName() const override { return "DIZ::WriteDisplay"; }
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;

private:
    // Sends the next row.
    void sendPiece() override;

    std::vector<uint8_t> mPixels;
    uint8_t mColumn;
    uint8_t mFirstRow;
    uint16_t mRowLength;
    uint16_t mRowCount;
    uint16_t mRow = 0;
};

// Two words of application status (APP_CUSTOM / 38 for the wrist devices).
class AppStatus : public DizCommandTask {
public:
    AppStatus(DizMsgId id, DizMsgSubId subId, EndDevice* device)
        : DizCommandTask(id, subId, device) {}
    std::string getName() const override { return "DIZ::AppStatus"; }
    uint32_t getStatus(int index) const { return mStatus[index & 1]; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    uint32_t mStatus[2] = {0, 0};
};

constexpr uint8_t kSubIdReadRunTimeFlag = 25;
constexpr uint8_t kSubIdWriteRunTimeFlag = 26;
constexpr uint8_t kSubIdAppStatus = 38;

class DizTaskReadRunTimeFlag : public DizCommandTask {
public:
    explicit DizTaskReadRunTimeFlag(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdReadRunTimeFlag), device) {}
    std::string getName() const override { return "DizTaskReadRunTimeFlag"; }
    uint32_t getFlags() const { return mFlags; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    uint32_t mFlags = 0;
};

class DizTaskWriteRunTimeFlag : public DizCommandTask {
public:
    DizTaskWriteRunTimeFlag(uint32_t flags, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdWriteRunTimeFlag), device),
          mFlags(flags) {}
    std::string getName() const override { return "DizTaskWriteRunTimeFlag"; }
    void preparePacket(DizPacket& packet) override;

private:
    uint32_t mFlags;
};

class SystemReset : public DizCommandTask {
public:
    explicit SystemReset(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET, device) {}
    std::string getName() const override { return "DIZ::SystemReset"; }
};

class SystemUpdateMode : public DizCommandTask {
public:
    explicit SystemUpdateMode(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE, device) {}
    std::string getName() const override { return "DIZ::SystemUpdateMode"; }
};

// Data: 4 reserved bytes, u32 header length n, then the n header bytes.
class FirmwareUploadStart : public DizCommandTask {
public:
    FirmwareUploadStart(const uint8_t* header, uint32_t length, EndDevice* device);
    std::string getName() const override { return "Diz::FirmwareUploadStart"; }
    void preparePacket(DizPacket& packet) override;

protected:
    std::vector<uint8_t> mHeader;
};

// The header alone.
class FirmwareV3UploadStart : public FirmwareUploadStart {
public:
    FirmwareV3UploadStart(const uint8_t* header, uint32_t length, EndDevice* device)
        : FirmwareUploadStart(header, length, device) {}
    std::string getName() const override { return "Diz::FirmwareV3UploadData"; }
    void preparePacket(DizPacket& packet) override;
};

// A device may take up to two minutes to store a piece.
class FirmwareUploadData : public DizCommandTask {
public:
    static constexpr uint32_t kTimeoutMs = 120000;
    FirmwareUploadData(const uint8_t* data, uint32_t length, EndDevice* device);
    std::string getName() const override { return "Diz::FirmwareUploadData"; }
    void preparePacket(DizPacket& packet) override;

private:
    std::vector<uint8_t> mData;
};

constexpr uint8_t kSubIdFirmwareMessage = 2;

// The text with its terminating zero byte.
class FirmwareMessage : public DizCommandTask {
public:
    FirmwareMessage(const std::string& text, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_FIRMWARE, DizMsgSubId(kSubIdFirmwareMessage), device),
          mText(text) {}
    std::string getName() const override { return "Diz::FirmwareMessage"; }
    void preparePacket(DizPacket& packet) override;

private:
    std::string mText;
};

} // namespace DIZ
} // namespace Task
