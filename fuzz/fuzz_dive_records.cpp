// The setting and history records of the CSP dive computers, decoded from
// arbitrary bytes. The input: u8 record kind (by the value modulo 9), then
// the record's bytes. Each decoder gets an exact-size copy, so a read past
// the record is caught; decoded values must lie within what their fields
// can hold, and what an encoder writes must decode to what it was given.
#include "FuzzTarget.h"
#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz_dive_records {
namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

TARVO_FUZZ_TARGET(dive_records)
{
    using namespace DiveRecords;
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 9;
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
    std::memcpy(bytes.get(), data + 1, length);
    const uint8_t* b = length ? bytes.get() : nullptr;

    switch (kind) {
    case 0:
    case 1: {
        DiveComputer::DiveHistory h;
        h.maxDepth = 7;
        const bool ok = decodeHistory(b, length, kind == 0 ? 6 : 0, h);
        require(h.maxDepth >= 0 && h.maxDepth <= 65535 && h.totalDiveTime <= 65535 && h.diveCount <= 65535);
        require(ok || (h.maxDepth == 0 && h.totalDiveTime == 0 && h.diveCount == 0));
        break;
    }
    case 2:
    case 3: {
        DiveComputer::FreeDiveHistory h;
        const bool ok = kind == 2 ? decodeUpgradeFreeHistory(b, length, h) : decodeRimoFreeHistory(b, length, h);
        require(h.deepestDiveTime <= 255 * 3661 && h.longestDiveTime <= 255 * 3661);
        require(h.deepestDiveDepth <= 655.35 && h.longestDiveDepth <= 655.35);
        require(ok || (h.diveCount == 0 && h.total == 0 && h.deepestDiveTime == 0));
        break;
    }
    case 4: {
        const std::string text = personalBytes(b, length);
        require(text.size() <= kPersonalTextMax);
        require(text.find('\0') == std::string::npos && text.find('\xFF') == std::string::npos);
        const auto record = encodePersonal(text);
        require(personalBytes(record.data(), record.size()) == text);
        break;
    }
    case 5: {
        Mixture m;
        if (decodeGas(b, length, m)) {
            require(m.state <= 255 && m.oxygen <= 255 && m.helium <= 255 && m.po2 <= 255 && m.extra <= 0xFFFF);
            const auto again = encodeGas(m);
            require(std::memcmp(again.data(), b, kGasSize) == 0);
            (void)gasStateText(m.state);
        } else {
            require(length < kGasSize);
        }
        break;
    }
    case 6: {
        DiveComputer::TissueCalcSetting t;
        if (decodeTissue(b, length, t)) {
            std::array<uint8_t, kTissueSize> out{};
            require(encodeTissue(t, out) && out[1] == b[1] && out[2] == b[2]);
        }
        break;
    }
    case 7: {
        DiveComputer::AlarmData a;
        if (decodeAlarm(b, length, a)) {
            std::array<uint8_t, kAlarmSize> out{};
            require(encodeAlarm(b[0], a, out) && out[0] == b[0] && out[2] == b[2] && out[3] == b[3]);
        }
        break;
    }
    default: {
        DiveComputer::SetPoint s;
        if (decodeSetPoint(b, length, s)) {
            std::array<uint8_t, kSetPointSize> out{};
            require(encodeSetPoint(s, out) && out[0] == b[0] && out[1] == b[1] && out[4] == b[4] && out[7] == b[7]);
        }
        // A plan value through its field check: never outside the bounds.
        if (length >= 8) {
            double value;
            std::memcpy(&value, b, sizeof value);
            long field = 0;
            if (planField(value, -2, 255, field))
                require(field >= -2 && field <= 255);
        }
        break;
    }
    }
    return 0;
}
} // namespace fuzz_dive_records
