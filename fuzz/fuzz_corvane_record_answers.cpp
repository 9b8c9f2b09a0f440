// Answers of any length to the first-generation record commands: the
// settings read, the waypoint count and the waypoint read. Whatever a
// device sends, the settings record takes at most its own 188 bytes (the
// rest zero), a count or waypoint answer too short to hold its value fails
// the task, and the records map to trees without reading past them.

#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using Vuduzudad::Corvane::SettingsSet;

class FuzzDevice : public EndDevice {
public:
    bool queryDevice() override { return false; }
    std::string getName() override { return "Fuzz"; }
    std::string getSerialNumber() override { return "F"; }
    std::string getClassName() override { return "FuzzDevice"; }
    std::string getDeviceFamily() override { return "Fuzz"; }
};

// A task as it stands after sending request number 7.
template <typename TaskType>
class Primed : public TaskType {
public:
    using TaskType::TaskType;
    void expect(uint8_t subId)
    {
        this->mHasOutstanding = true;
        this->mOutstandingSubId = subId;
        this->mOutstandingNumber = 7;
    }
};

DizPacket answer(uint8_t subId, const uint8_t* data, std::size_t size, uint8_t errors)
{
    DizPacket packet;
    packet.header.id = DIZ_MSG_ID_APP_CUSTOM;
    packet.header.subId = subId;
    packet.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
    packet.header.errorFlags = errors & 0x07;
    packet.header.packetNumber = 7;
    packet.header.dataSize = uint32_t(std::min(size, kDizMaxDataSize));
    std::memcpy(packet.data.data(), data, packet.header.dataSize);
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    FuzzDevice device;
    const uint8_t errors = (data[0] >> 2) & 0x07;
    const uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    const std::size_t carried = std::min(length, kDizMaxDataSize);
    switch (data[0] & 3) {
    case 0: {
        Primed<Task::DIZ::DizTaskAppReadSettings<SettingsSet>> task(&device);
        task.expect(Task::DIZ::kSubIdReadSettings);
        DizPacket packet = answer(Task::DIZ::kSubIdReadSettings, body, length, errors);
        task.processPacket(packet);
        if (task.getResult() == Task::TASK_RESULT_OK) {
            const SettingsSet& record = task.record();
            const std::size_t taken = std::min(carried, sizeof record.bytes);
            if (std::memcmp(record.bytes, body, taken) != 0)
                __builtin_trap();
            for (std::size_t i = taken; i < sizeof record.bytes; ++i)
                if (record.bytes[i] != 0)
                    __builtin_trap();
            Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneSettings, record.bytes,
                                                   sizeof record.bytes);
        }
        break;
    }
    case 1: {
        Primed<Task::DIZ::DizTaskNumWaypoints> task(&device);
        task.expect(Task::DIZ::kSubIdNumWaypoints);
        DizPacket packet = answer(Task::DIZ::kSubIdNumWaypoints, body, length, errors);
        task.processPacket(packet);
        if (task.getResult() == Task::TASK_RESULT_OK && carried < 4)
            __builtin_trap();
        break;
    }
    default: {
        Primed<Task::DIZ::DizTaskGetWaypoint> task(0, &device);
        task.expect(Task::DIZ::kSubIdGetWaypoint);
        DizPacket packet = answer(Task::DIZ::kSubIdGetWaypoint, body, length, errors);
        task.processPacket(packet);
        if (task.getResult() == Task::TASK_RESULT_OK) {
            if (carried < Task::DIZ::kWaypointMessageSize)
                __builtin_trap();
            Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneWaypoint, task.record().bytes,
                                                   sizeof task.record().bytes);
        }
        break;
    }
    }
    return 0;
}
