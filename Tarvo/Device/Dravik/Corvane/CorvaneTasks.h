#pragma once

// The application commands (message class 11) that only the first wrist
// generation knows: its settings records and its waypoint records, and the
// satellite-file write with the device's own RETRY rule. The waypoint erase
// is shared with the third generation (MirelTasks.h).
//
// Each task is made on the stack for one device operation and run once.

#include "Tarvo/Device/DeviceResult.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyRecords.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRecords.h"
#include "Tarvo/Tasks/DizPmemTasks.h"
#include "Tarvo/Tasks/DizTask.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Task {
namespace DIZ {

constexpr uint8_t kSubIdReadSettings = 0;
constexpr uint8_t kSubIdWriteSettings = 1;
constexpr uint8_t kSubIdNumWaypoints = 2;
constexpr uint8_t kSubIdGetWaypoint = 3;
constexpr uint8_t kSubIdSetWaypoint = 5;

// Reads the settings record (11/0). The record is cleared first and takes
// the first min(data size, record size) bytes of the answer; an answer that
// does not reach the record's end is no read of it (whole() is false), and
// its caller fails the read rather than take zeros for the device's values.
template <typename Record>
class DizTaskAppReadSettings : public DizCommandTask {
public:
    explicit DizTaskAppReadSettings(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdReadSettings), device) {}
    std::string getName() const override { return "DizTaskAppReadSettings"; }
    const Record& record() const { return mRecord; }
    // Data bytes of the answer.
    std::size_t answerSize() const { return mAnswerSize; }
    bool whole() const { return mAnswerSize >= sizeof(Record); }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override
    {
        mRecord = Record{};
        mAnswerSize = std::min<std::size_t>(packet.header.dataSize, kDizMaxDataSize);
        const std::size_t take = std::min(mAnswerSize, sizeof(Record));
        std::copy(packet.data.begin(), packet.data.begin() + take, reinterpret_cast<uint8_t*>(&mRecord));
        return TASK_RESULT_OK;
    }

private:
    Record mRecord{};
    std::size_t mAnswerSize = 0;
};

// Writes the settings record (11/1); done on the acknowledgement.
template <typename Record>
class DizTaskAppWriteSettings : public DizCommandTask {
public:
    DizTaskAppWriteSettings(const Record& record, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdWriteSettings), device), mRecord(record) {}
    std::string getName() const override { return "DizTaskAppWriteSettings"; }
    void preparePacket(DizPacket& packet) override
    {
        DizCommandTask::preparePacket(packet);
        setRequestData(packet, reinterpret_cast<const uint8_t*>(&mRecord), sizeof(Record));
    }

private:
    Record mRecord;
};

// The number of waypoints (11/2): a u32 at data bytes 0-3.
class DizTaskNumWaypoints : public DizCommandTask {
public:
    explicit DizTaskNumWaypoints(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdNumWaypoints), device) {}
    std::string getName() const override { return "DizTaskNumWaypoints"; }
    uint32_t count() const { return mCount; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override;

private:
    uint32_t mCount = 0;
};

// Waypoint requests and answers carry a u32 index (or zero) and the record:
// the 51-byte record of the current firmware, the 34-byte one of 1.0.
template <typename Record>
constexpr std::size_t waypointMessageSize()
{
    return 4 + Record::kSize;
}
constexpr std::size_t kWaypointMessageSize = waypointMessageSize<Vuduzudad::Corvane::WaypointRecord>();

// Reads the waypoint at `index` (11/3); the record follows the first four
// data bytes.
template <typename Record>
class BasicGetWaypoint : public DizCommandTask {
public:
    BasicGetWaypoint(uint32_t index, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdGetWaypoint), device), mIndex(index) {}
    std::string getName() const override { return "DizTaskGetWaypoint"; }
    void preparePacket(DizPacket& packet) override
    {
        DizCommandTask::preparePacket(packet);
        uint8_t data[waypointMessageSize<Record>()] = {};
        putU32(data, mIndex);
        setRequestData(packet, data, sizeof data);
    }
    const Record& record() const { return mRecord; }

protected:
    TaskResult processAcknowledgement(const DizPacket& packet) override
    {
        // An answer that does not reach the end of the record holds no
        // waypoint.
        if (!hasDataSize(packet, uint32_t(waypointMessageSize<Record>())))
            return TASK_RESULT_ERROR;
        std::copy(packet.data.begin() + 4, packet.data.begin() + 4 + Record::kSize, mRecord.bytes);
        return TASK_RESULT_OK;
    }

private:
    uint32_t mIndex;
    Record mRecord{};
};

// Appends a waypoint (11/5): four zero bytes and the record.
template <typename Record>
class BasicSetWaypoint : public DizCommandTask {
public:
    BasicSetWaypoint(const Record& record, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdSetWaypoint), device), mRecord(record) {}
    std::string getName() const override { return "DizTaskSetWaypoint"; }
    void preparePacket(DizPacket& packet) override
    {
        DizCommandTask::preparePacket(packet);
        uint8_t data[waypointMessageSize<Record>()] = {};
        std::copy(mRecord.bytes, mRecord.bytes + Record::kSize, data + 4);
        setRequestData(packet, data, sizeof data);
    }

private:
    Record mRecord;
};

using DizTaskGetWaypoint = BasicGetWaypoint<Vuduzudad::Corvane::WaypointRecord>;
using DizTaskSetWaypoint = BasicSetWaypoint<Vuduzudad::Corvane::WaypointRecord>;

// The raw write of a satellite prediction file: after a RETRY answer the
// piece goes again once kRetryDelayMs have passed, and more than
// kMaxRetryAnswers of them end the write with ERROR_TIMEOUT.
class DizTaskWriteSgee : public DizTaskWritePmemRaw {
public:
    static constexpr uint32_t kRetryDelayMs = 5000;
    static constexpr int32_t kMaxRetryAnswers = 5;

    DizTaskWriteSgee(uint32_t address, const uint8_t* bytes, uint32_t length, EndDevice* device)
        : DizTaskWritePmemRaw(address, bytes, length, device) {}
    std::string getName() const override { return "DizTaskWriteSgee"; }
    bool processPacket(DizPacket& packet) override;
    int32_t retryAnswers() const { return mRetryAnswers; }

private:
    int32_t mRetryAnswers = 0;
};

// The commands through which firmware 1.8 and older takes custom modes and
// satellite files (the newer firmware writes both into its log memory).
namespace Legacy {

constexpr uint8_t kSubIdEraseCustomModes = 15;
constexpr uint8_t kSubIdWriteCustomModes = 16;
constexpr uint8_t kSubIdValidateCustomModes = 17;
constexpr uint8_t kSubIdWriteSgee = 18;
constexpr uint8_t kSubIdActivateSgee = 20;

// The 1.0 firmware's waypoint commands: the same sub-ids, the older record.
using DizTaskGetWaypoint = BasicGetWaypoint<Vuduzudad::Corvane::LegacyWaypointRecord>;
using DizTaskSetWaypoint = BasicSetWaypoint<Vuduzudad::Corvane::LegacyWaypointRecord>;

// A command without data whose acknowledgement completes it.
class NamedCommand : public DizCommandTask {
public:
    NamedCommand(uint8_t subId, const char* name, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(subId), device), mName(name) {}
    std::string getName() const override { return mName; }

private:
    const char* mName;
};

class DizTaskEraseCustomModes : public NamedCommand {
public:
    explicit DizTaskEraseCustomModes(EndDevice* device)
        : NamedCommand(kSubIdEraseCustomModes, "DizTaskEraseCustomModes", device) {}
};

class DizTaskValidateCustomModes : public NamedCommand {
public:
    explicit DizTaskValidateCustomModes(EndDevice* device)
        : NamedCommand(kSubIdValidateCustomModes, "DizTaskValidateCustomModes", device) {}
};

class DizTaskActivateSgee : public NamedCommand {
public:
    explicit DizTaskActivateSgee(EndDevice* device)
        : NamedCommand(kSubIdActivateSgee, "DizTaskActivateSgee", device) {}
};

// The custom-mode image from address 0 (11/16), each piece acknowledged
// within the task default.
class DizTaskWriteCustomModes : public WriteMemory {
public:
    DizTaskWriteCustomModes(const uint8_t* bytes, uint32_t length, EndDevice* device)
        : WriteMemory(DIZ_MSG_ID_APP_CUSTOM, 0, bytes, length, device)
    {
        setSubId(DizMsgSubId(kSubIdWriteCustomModes));
    }
    std::string getName() const override { return "DizTaskWriteCustomModes"; }
};

// The satellite file from address 0 (11/18); the device stores each piece
// slowly, so each waits 30 s.
class DizTaskWriteSgee : public DizTaskWritePmemRaw {
public:
    static constexpr uint32_t kPieceTimeoutMs = 30000;
    DizTaskWriteSgee(const uint8_t* bytes, uint32_t length, EndDevice* device)
        : DizTaskWritePmemRaw(0, bytes, length, device)
    {
        setSubId(DizMsgSubId(kSubIdWriteSgee));
        setTimeout(kPieceTimeoutMs);
    }
    std::string getName() const override { return "DizTaskWriteSgee"; }
};

// The satellite-file buffer written from address 0 (11/18), then activated
// (11/20): the mapped result of a failed write, DEVICE_RESULT_ERROR for a
// failed activation. `owner` names the class in the log lines.
DeviceResult writeAndActivateSgee(const uint8_t* data, uint32_t length, const std::string& owner, EndDevice* device);

// After a custom-mode image that was not written whole or not validated
// (`failed` is why): the store is erased again, so that the device keeps no
// image it never checked and the next save writes it whole. A device that
// is gone is sent nothing. `owner` names the class in the log lines.
void eraseUncheckedCustomModes(TaskResult failed, const std::string& owner, EndDevice* device);

} // namespace Legacy

} // namespace DIZ
} // namespace Task
