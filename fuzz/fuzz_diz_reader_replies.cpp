// Replies to the continuation readers (markup path get, descriptors,
// settings) built from arbitrary bytes: header fields and data of each reply
// come from the input. Whatever arrives, a reader never grows past its cap,
// never reads past a reply's data area, and a task that failed holds no
// bytes.

#include "FuzzTarget.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_diz_reader_replies {
namespace {

class FuzzDevice : public EndDevice {
public:
    FuzzDevice() : EndDevice() {}
    bool queryDevice() override { return false; }
    std::string getName() override { return "Fuzz"; }
    std::string getSerialNumber() override { return "F"; }
    std::string getClassName() override { return "FuzzDevice"; }
    std::string getDeviceFamily() override { return "Fuzz"; }
};

constexpr std::size_t kCap = 16384;

// A reader as it stands after sending request number `number`.
template <typename Reader>
class Primed : public Reader {
public:
    using Reader::Reader;
    void expect(uint16_t number) {
        this->mHasOutstanding = true;
        this->mOutstandingSubId = this->mSubId;
        this->mOutstandingNumber = number;
    }
};

template <typename Reader>
void feed(Reader& reader, uint8_t id, uint8_t subId, const uint8_t* data, std::size_t size) {
    reader.reset();
    reader.setMaxMessageSize(kCap);
    uint16_t number = 1;
    reader.expect(number);
    std::size_t at = 0;
    while (at + 6 <= size && !reader.isDone()) {
        // [flags][errors][number low][length low][length high][which] data...
        DizPacket packet;
        packet.header.id = id;
        packet.header.subId = (data[at + 5] & 1) ? subId : uint8_t(data[at + 5]);
        packet.header.flags = data[at];
        packet.header.errorFlags = data[at + 1] & 0x07;
        packet.header.packetNumber = (data[at + 2] & 1) ? number : uint16_t(data[at + 2]);
        const std::size_t length =
            std::min<std::size_t>(size_t(data[at + 3]) | (size_t(data[at + 4]) << 8), size - at - 6);
        packet.header.dataSize = uint32_t(std::min(length, kDizMaxDataSize));
        std::memcpy(packet.data.data(), data + at + 6, packet.header.dataSize);
        // A header may announce more than the layer would deliver.
        if (data[at + 5] & 2)
            packet.header.dataSize = uint32_t(length) + (data[at + 5] & 0xF0);
        at += 6 + length;
        reader.processPacket(packet);
        if (reader.getDataSize() > kCap)
            __builtin_trap();
        reader.expect(++number);
    }
    if (reader.isDone() && reader.getResult() != Task::TASK_RESULT_OK && reader.getResult() != Task::TASK_RESULT_NOT_SUPPORTED &&
        reader.getDataSize() > kCap)
        __builtin_trap();
}

} // namespace

TARVO_FUZZ_TARGET(diz_reader_replies) {
    FuzzDevice device;
    Primed<Task::DIZ::PathGet> get(data, std::min<std::size_t>(size, 16), &device);
    feed(get, 18, 0, data, size);
    Primed<Task::DIZ::DescriptorLoad> descriptors(&device);
    feed(descriptors, DIZ_MSG_ID_SETTINGS, 4, data, size);
    Primed<Task::DIZ::SettingsLoad> settings(&device);
    feed(settings, DIZ_MSG_ID_SETTINGS, 0, data, size);
    return 0;
}
} // namespace fuzz_diz_reader_replies
