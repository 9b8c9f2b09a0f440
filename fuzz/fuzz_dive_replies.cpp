// Dive-computer replies as the tasks receive them: identity decodings, memory
// pieces and profile blocks built from arbitrary bytes. Whatever arrives, a
// task never writes past its result or the profile buffer, and the identity
// decodings never read past their input.

#include "FuzzTarget.h"
#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/RuzEndDevice.h"
#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Tasks/RuzTasks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_dive_replies {
namespace {

class FuzzCspDevice : public CspEndDevice {
public:
    FuzzCspDevice() : CspEndDevice(std::shared_ptr<Vuduzudad::CspHost>(), false) {}
    std::string getDeviceFamily() override { return "Fuzz"; }
};

class FuzzRuzDevice : public RuzEndDevice {
public:
    FuzzRuzDevice() : RuzEndDevice(std::shared_ptr<Vuduzudad::RuzHost>(), false) {}
    std::string getDeviceFamily() override { return "Fuzz"; }
};

// Splits the input into records: [length][bytes...] each.
std::vector<std::vector<uint8_t>> records(const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        out.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    return out;
}

} // namespace

TARVO_FUZZ_TARGET(dive_replies)
{
    if (size < 2)
        return 0;
    const std::vector<uint8_t> input(data + 1, data + size);

    // Identity decodings on exactly the bytes given.
    DizExtendedDeviceInfo info;
    uint8_t offset = 0;
    if (Task::CSP::decodeIdentity(input.data(), static_cast<unsigned>(input.size()), info, offset))
        (void)CspEndDevice::trimSerial(info.getSerial());
    uint8_t area[RuzEndDevice::kIdentityLength] = {};
    std::memcpy(area, input.data(), std::min(input.size(), sizeof area));
    if (RuzEndDevice::decodeIdentity(area, info))
        (void)CspEndDevice::trimSerial(info.getSerial());

    // Replies to a memory read of a length and address taken from the input.
    const uint32_t length = data[0] % 64 + 1;
    FuzzCspDevice csp;
    Task::CSP::ReadEeprom cspRead(0x100, length, &csp);
    FuzzRuzDevice ruz;
    Task::RUZ::ReadEeprom ruzRead(0x100, length, &ruz);
    uint32_t unused = 0;
    Task::RUZ::ReadFirstProfile profile(unused, &ruz);
    for (const auto& record : records(input.data(), input.size())) {
        Vuduzudad::CspPacket c;
        c.id = 5;
        c.length = static_cast<uint8_t>(record.size());
        std::copy(record.begin(), record.end(), c.data);
        cspRead.processResponsePacket(c);

        Vuduzudad::RuzPacket r;
        r.command = record.empty() ? 5 : record[0];
        r.byte1 = record.size() > 1 ? record[1] : 0;
        r.byte2 = record.size() > 2 ? record[2] : 0;
        // The layer never delivers more data bytes than its record holds.
        const size_t carried = record.size() > 3 ? record.size() - 3 : 0;
        r.count = static_cast<uint8_t>(std::min<size_t>(carried, Vuduzudad::kRuzDataSize));
        std::copy(record.begin() + (record.size() - carried),
                  record.begin() + (record.size() - carried) + r.count, r.data);
        ruzRead.processResponsePacket(r);
        // Profile blocks: repeat the block to reach the buffer's end.
        for (int i = 0; i < 300 && !profile.isDone(); ++i)
            profile.processResponsePacket(r);
    }
    std::vector<uint8_t> out(length);
    if (cspRead.getData(out.data(), length) > length)
        __builtin_trap();
    if (ruzRead.getData(out.data(), length) > length)
        __builtin_trap();
    std::vector<uint8_t> whole(Task::RUZ::ReadProfile::kBufferSize);
    if (profile.getData(whole.data(), static_cast<uint32_t>(whole.size())) >
        Task::RUZ::ReadProfile::kBufferSize)
        __builtin_trap();
    return 0;
}
} // namespace fuzz_dive_replies
