// Answers to the record command of the PMEM walk built from arbitrary bytes:
// header fields, announced part lengths and data of each answer come from the
// input. Whatever arrives, the joined record never grows past the task's cap,
// no part is read past its answer's data, and a failed task delivers nothing.

#include "FuzzTarget.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_pmem_data_next {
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

// The task as it stands after sending request number `number`.
class Primed : public Task::DIZ::PMemDataNext {
public:
    using PMemDataNext::PMemDataNext;
    void expect(uint16_t number) {
        mHasOutstanding = true;
        mOutstandingSubId = mSubId;
        mOutstandingNumber = number;
    }
};

} // namespace

TARVO_FUZZ_TARGET(pmem_data_next) {
    if (size < 2)
        return 0;
    // The cap: the log area of a small device, 1 to 16 KiB.
    const uint32_t cap = 1024u * (1u + (data[0] & 0x0F));
    FuzzDevice device;
    Primed task(cap, &device);
    const uint16_t number = 7;
    task.expect(number);
    std::size_t at = 1;
    while (at + 6 <= size && !task.isDone()) {
        // [flags][errors][number][length low][length high][which] data...
        DizPacket packet;
        packet.header.id = DIZ_MSG_ID_APP_CUSTOM;
        packet.header.subId = (data[at + 5] & 1) ? Task::DIZ::kSubIdPMemDataNext : data[at + 5];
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
        task.processPacket(packet);
        if (task.data().size() > cap)
            __builtin_trap();
    }
    return 0;
}
} // namespace fuzz_pmem_data_next
