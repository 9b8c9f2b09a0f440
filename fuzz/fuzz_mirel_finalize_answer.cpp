// Answers to the list finalize of a wrist computer's binary data areas: a
// count and that many 36-byte items, as the device sends them. Whatever the
// bytes, the reader either refuses them or names no more areas than the
// answer holds, and never reads past it.

#include "FuzzTarget.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_mirel_finalize_answer {
TARVO_FUZZ_TARGET(mirel_finalize_answer) {
    using Task::DIZ::DizTaskWritePmemRawFinalizeArray;
    // A copy of exactly the input, so a read past it is caught.
    std::vector<uint8_t> answer(data, data + size);
    std::vector<uint32_t> addresses{1, 2, 3};
    const bool read = DizTaskWritePmemRawFinalizeArray::parseAnswer(answer.data(), answer.size(), addresses);
    if (!read) {
        if (!addresses.empty())
            __builtin_trap();
        return 0;
    }
    if (DizTaskWritePmemRawFinalizeArray::kCountSize + addresses.size() * DizTaskWritePmemRawFinalizeArray::kItemSize > size)
        __builtin_trap();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        uint32_t expected = 0;
        std::memcpy(&expected, answer.data() + 4 + i * 36, 4); // little-endian host
        if (addresses[i] != expected)
            __builtin_trap();
    }
    return 0;
}
} // namespace fuzz_mirel_finalize_answer
