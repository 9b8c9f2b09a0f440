// Answers of any length to the first-generation record commands: the
// settings read, the waypoint count and the waypoint read, of the current
// firmware and of the older one (the 69-, 70- and 132-byte settings records
// and the 34-byte waypoint record of 1.0). Whatever a device sends, a
// settings record takes at most its own bytes (the rest zero), a count or
// waypoint answer too short to hold its value fails the task, and the
// records map to trees without reading past them; a waypoint name stays
// within its 16 bytes.
//
// Input: byte 0 selects (bits 0-1: the current firmware's command; bits 2-4:
// the answer's error flags; bits 5-7: when not zero, the older firmware's
// record instead: 1 the 1.5, 2 the 1.8, 3 the 2.0 settings record, else the
// 1.0 waypoint), the rest is the answer's data.

#include "FuzzTarget.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz_corvane_record_answers {
namespace {

using namespace Vuduzudad::Corvane;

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

// The settings record read into `Record`; its bytes must be the answer's
// first ones, the rest zero, and it is whole only when the answer reaches
// its end.
template <typename Record>
void readSettings(FuzzDevice& device, const Vuduzudad::Serialization::StructMap* map, const uint8_t* body,
                  std::size_t length, uint8_t errors)
{
    Primed<Task::DIZ::DizTaskAppReadSettings<Record>> task(&device);
    task.expect(Task::DIZ::kSubIdReadSettings);
    DizPacket packet = answer(Task::DIZ::kSubIdReadSettings, body, length, errors);
    task.processPacket(packet);
    if (task.getResult() != Task::TASK_RESULT_OK)
        return;
    const Record& record = task.record();
    // Only an answer that reaches the record's end is a read of it.
    if (task.whole() != (std::min(length, kDizMaxDataSize) >= sizeof record.bytes))
        __builtin_trap();
    const std::size_t taken = std::min(std::min(length, kDizMaxDataSize), sizeof record.bytes);
    if (std::memcmp(record.bytes, body, taken) != 0)
        __builtin_trap();
    for (std::size_t i = taken; i < sizeof record.bytes; ++i)
        if (record.bytes[i] != 0)
            __builtin_trap();
    Vuduzudad::Serialization::StructToTree(map, record.bytes, sizeof record.bytes);
}

// A waypoint answer read into `Record`: at least the u32 and the record.
template <typename Record>
void readWaypoint(FuzzDevice& device, const Vuduzudad::Serialization::StructMap* map, const uint8_t* body,
                  std::size_t length, uint8_t errors)
{
    Primed<Task::DIZ::BasicGetWaypoint<Record>> task(0, &device);
    task.expect(Task::DIZ::kSubIdGetWaypoint);
    DizPacket packet = answer(Task::DIZ::kSubIdGetWaypoint, body, length, errors);
    task.processPacket(packet);
    if (task.getResult() != Task::TASK_RESULT_OK)
        return;
    if (std::min(length, kDizMaxDataSize) < Task::DIZ::waypointMessageSize<Record>())
        __builtin_trap();
    const Record& record = task.record();
    if (std::memcmp(record.bytes, body + 4, sizeof record.bytes) != 0)
        __builtin_trap();
    const boost::property_tree::ptree tree =
        Vuduzudad::Serialization::StructToTree(map, record.bytes, sizeof record.bytes);
    if (tree.get<std::string>("name").size() > Record::kTextSize)
        __builtin_trap();
}

void readLegacy(FuzzDevice& device, uint8_t which, const uint8_t* body, std::size_t length, uint8_t errors)
{
    switch (which) {
    case 1:
        readSettings<Legacy_1_5_SettingsSet>(device, Legacy_1_5_corvaneSettings(), body, length, errors);
        break;
    case 2:
        readSettings<Legacy_1_8_SettingsSet>(device, Legacy_1_8_corvaneSettings(), body, length, errors);
        break;
    case 3:
        readSettings<Legacy_2_0_SettingsSet>(device, Legacy_2_0_corvaneSettings(), body, length, errors);
        break;
    default:
        readWaypoint<LegacyWaypointRecord>(device, Legacy::corvaneWaypoint, body, length, errors);
        break;
    }
}

} // namespace

TARVO_FUZZ_TARGET(corvane_record_answers)
{
    if (size < 1)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    FuzzDevice device;
    const uint8_t errors = (data[0] >> 2) & 0x07;
    const uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    const std::size_t carried = std::min(length, kDizMaxDataSize);
    if (const uint8_t legacy = data[0] >> 5) {
        readLegacy(device, legacy, body, length, errors);
        return 0;
    }
    switch (data[0] & 3) {
    case 0:
        readSettings<SettingsSet>(device, corvaneSettings, body, length, errors);
        break;
    case 1: {
        Primed<Task::DIZ::DizTaskNumWaypoints> task(&device);
        task.expect(Task::DIZ::kSubIdNumWaypoints);
        DizPacket packet = answer(Task::DIZ::kSubIdNumWaypoints, body, length, errors);
        task.processPacket(packet);
        if (task.getResult() == Task::TASK_RESULT_OK && carried < 4)
            __builtin_trap();
        break;
    }
    default:
        readWaypoint<WaypointRecord>(device, corvaneWaypoint, body, length, errors);
        break;
    }
    return 0;
}
} // namespace fuzz_corvane_record_answers
