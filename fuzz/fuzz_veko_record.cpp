// Answers of any length to the GPS pod's settings read, and custom-mode tone
// texts of any content. Whatever a pod sends, the 70-byte record takes at
// most its own bytes; an answer short of the record gives no settings, a
// whole one only the tone byte; whatever a tone text holds, the byte it
// gives is its number from 0 to 255 or the default 1.

#include "FuzzTarget.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"
#include "Tarvo/Device/Dravik/Veko/VekoDevice.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz_veko_record {
namespace {

class FuzzDevice : public EndDevice {
public:
    bool queryDevice() override { return false; }
    std::string getName() override { return "Fuzz"; }
    std::string getSerialNumber() override { return "F"; }
    std::string getClassName() override { return "FuzzDevice"; }
    std::string getDeviceFamily() override { return "Fuzz"; }
};

// The read task as it stands after sending request number 7.
class PrimedRead : public Task::DIZ::DizTaskAppReadSettings<VekoDevice::SettingsSet> {
public:
    using DizTaskAppReadSettings::DizTaskAppReadSettings;
    void expect()
    {
        mHasOutstanding = true;
        mOutstandingSubId = Task::DIZ::kSubIdReadSettings;
        mOutstandingNumber = 7;
    }
};

} // namespace

TARVO_FUZZ_TARGET(veko_record)
{
    if (size < 1)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    const uint8_t* body = data + 1;
    const std::size_t length = size - 1;

    if ((data[0] & 1) == 0) {
        FuzzDevice device;
        PrimedRead task(&device);
        task.expect();
        DizPacket packet;
        packet.header.id = DIZ_MSG_ID_APP_CUSTOM;
        packet.header.subId = Task::DIZ::kSubIdReadSettings;
        packet.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        packet.header.errorFlags = (data[0] >> 1) & 0x07;
        packet.header.packetNumber = 7;
        packet.header.dataSize = uint32_t(std::min(length, kDizMaxDataSize));
        std::memcpy(packet.data.data(), body, packet.header.dataSize);
        task.processPacket(packet);
        if (task.getResult() == Task::TASK_RESULT_OK) {
            const auto& record = task.record();
            const bool whole = packet.header.dataSize >= sizeof record.bytes;
            if (task.whole() != whole)
                __builtin_trap();
            const auto tree = VekoDevice::settingsFromAnswer(record.bytes, sizeof record.bytes);
            if (!tree || tree->size() != 1)
                __builtin_trap();
            if (whole && tree->get<int>("device.audio.tones.tonesmode") != body[VekoDevice::kTonesModeOffset])
                __builtin_trap();
        }
        // The reader itself, on exactly the bytes given.
        const auto direct = VekoDevice::settingsFromAnswer(body, length);
        if (bool(direct) != (length >= sizeof(VekoDevice::SettingsSet::bytes)))
            __builtin_trap();
        if (direct && direct->get<int>("device.audio.tones.tonesmode") != body[VekoDevice::kTonesModeOffset])
            __builtin_trap();
    } else {
        const std::string text(reinterpret_cast<const char*>(body), length);
        const uint8_t tone = VekoDevice::tonesModeOf(text);
        const bool digits = !text.empty() && text.size() <= 3 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits && tone != VekoDevice::kDefaultTonesMode)
            __builtin_trap();
        if (digits && std::stoi(text) <= 255 && tone != std::stoi(text))
            __builtin_trap();
    }
    return 0;
}
} // namespace fuzz_veko_record
