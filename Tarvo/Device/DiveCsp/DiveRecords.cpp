/*
 * Decodes and encodes the small fixed-layout EEPROM records (dive and free-dive histories,
 * personal text, gas, tissue, alarm, set point) as standalone functions over byte buffers. Each
 * decoder first tests the pointer and the size against its layout, and for two history layouts an
 * XOR check byte, before it reads any field. Encoders range-check the values and return a fixed
 * std::array. Multi-byte words are little-endian through the helpers below, except the alarm
 * value, which is big-endian. planField turns plan doubles into bounded integer fields.
 */
#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include "Tarvo/Device/DiveCsp/DiveEvents.h"

#include <cmath>
#include <cstring>

namespace DiveRecords {

namespace {

// Little-endian 16-bit read widened to 32 bits: bytes {0x34, 0x12} give 0x1234. The caller must
// supply two readable bytes.
uint32_t u16le(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }
// Two little-endian words, low word first, so four readable bytes are needed.
uint32_t u32le(const uint8_t* b) { return u16le(b) | u16le(b + 2) << 16; }
// Three bytes as hours, minutes and seconds, turned into seconds: {1, 2, 3} gives 3600 + 120 + 3 =
// 3723. The bytes are not range-checked.
int32_t hms(const uint8_t* b) { return int32_t(b[0]) * 3600 + int32_t(b[1]) * 60 + int32_t(b[2]); }

} // namespace

// XOR fold seeded with `start`. With count 0 the result is `start` itself. Start 7 over {1, 2}
// gives 7 ^ 1 ^ 2 = 4.
uint8_t checkValue(const uint8_t* bytes, std::size_t count, uint8_t start)
{
    uint8_t check = start;
    for (std::size_t i = 0; i < count; ++i)
        check ^= bytes[i];
    return check;
}

bool decodeHistory(const uint8_t* bytes, std::size_t size, uint8_t checkStart,
                   DiveComputer::DiveHistory& history)
{
    // Reset first, so every false return leaves zeros.
    history = DiveComputer::DiveHistory();
    // Byte 6 must equal the XOR of bytes 0 to 5 seeded with checkStart. The last byte of an 8-byte
    // record is neither read nor checked.
    if (!bytes || size < 7 || checkValue(bytes, 6, checkStart) != bytes[6])
        return false;
    // Kept as the raw word; historyTree divides it by 100 when it builds the document.
    history.maxDepth = double(u16le(bytes));
    history.totalDiveTime = int32_t(u16le(bytes + 2));
    history.diveCount = int32_t(u16le(bytes + 4));
    return true;
}

bool decodeUpgradeFreeHistory(const uint8_t* bytes, std::size_t size,
                              DiveComputer::FreeDiveHistory& history)
{
    history = DiveComputer::FreeDiveHistory();
    // The check covers bytes 0 to 19, seeded with 20, and is compared with byte 20.
    if (!bytes || size < kUpgradeFreeSize || checkValue(bytes, 20, 20) != bytes[20])
        return false;
    // Depths are words in hundredths: 1234 becomes 12.34. Bytes 5, 11, 18 and 19 fall between the
    // fields and are not read.
    history.deepestDiveDepth = u16le(bytes) / 100.0;
    history.deepestDiveTime = hms(bytes + 2);
    history.longestDiveDepth = u16le(bytes + 6) / 100.0;
    history.longestDiveTime = hms(bytes + 8);
    history.total = int32_t(u32le(bytes + 12));
    history.diveCount = int32_t(u16le(bytes + 16));
    return true;
}

bool decodeRimoFreeHistory(const uint8_t* bytes, std::size_t size,
                           DiveComputer::FreeDiveHistory& history)
{
    history = DiveComputer::FreeDiveHistory();
    // This layout has no check byte, so any 17 bytes decode. Its fields are packed without the
    // gaps of the upgrade layout, and byte 16 is not read.
    if (!bytes || size < kRimoFreeSize)
        return false;
    history.deepestDiveDepth = u16le(bytes) / 100.0;
    history.deepestDiveTime = hms(bytes + 2);
    history.longestDiveDepth = u16le(bytes + 5) / 100.0;
    history.longestDiveTime = hms(bytes + 7);
    history.total = int32_t(u32le(bytes + 10));
    history.diveCount = int32_t(u16le(bytes + 14));
    return true;
}

std::string personalBytes(const uint8_t* bytes, std::size_t size)
{
    std::string text;
    // Stops at 39 bytes even when `size` is larger, so the record's terminator slot is never
    // copied. A null pointer gives an empty string.
    for (std::size_t i = 0; bytes && i < size && i < kPersonalTextMax; ++i) {
        // Both 0 and 0xFF end the text, so a record filled with 0xFF reads as empty.
        if (bytes[i] == 0 || bytes[i] == 0xFF)
            break;
        text.push_back(char(bytes[i]));
    }
    return text;
}

std::array<uint8_t, kPersonalSize> encodePersonal(const std::string& deviceBytes)
{
    // Bytes after the terminator are zeros, so no stale text survives in
    // the device record.
    std::array<uint8_t, kPersonalSize> record{};
    // Uses the same stopping rules as personalBytes, so decoding the result gives `deviceBytes`
    // cut at its first 0 or 0xFF byte and at 39 bytes. Index 39 always stays zero.
    for (std::size_t i = 0; i < deviceBytes.size() && i < kPersonalTextMax; ++i) {
        const uint8_t byte = uint8_t(deviceBytes[i]);
        if (byte == 0 || byte == 0xFF)
            break;
        record[i] = byte;
    }
    return record;
}

bool decodeGas(const uint8_t* bytes, std::size_t size, Mixture& mixture)
{
    // Unlike the history decoders, this does not reset `mixture`, so a short record leaves the
    // caller's values in place.
    if (!bytes || size < kGasSize)
        return false;
    mixture.state = bytes[0];
    mixture.oxygen = bytes[1];
    mixture.helium = bytes[2];
    mixture.po2 = bytes[3];
    // Bytes 4 and 5 form an unsigned word, so the value lies in 0 to 65535.
    mixture.extra = int32_t(u16le(bytes + 4));
    return true;
}

std::array<uint8_t, kGasSize> encodeGas(const Mixture& mixture)
{
    // Going through uint32_t makes the shifts act on the bit pattern: an extra of -1 is written as
    // 0xFF, 0xFF.
    const uint32_t extra = uint32_t(mixture.extra);
    return {uint8_t(mixture.state), uint8_t(mixture.oxygen), uint8_t(mixture.helium),
            uint8_t(mixture.po2),   uint8_t(extra),          uint8_t(extra >> 8)};
}

const char* gasStateText(int32_t state)
{
    // The guard runs before the table is indexed, and a state outside the table gives "" rather
    // than null.
    if (state < 0 || state >= int32_t(kMixtureStateCount))
        return "";
    // Always reads the kMixtureStatesDiluent row; gasStateOf searches the same row.
    return mixtureStates[kMixtureStatesDiluent][state];
}

int gasStateOf(const std::string& text)
{
    // Exact, case-sensitive comparison, first match wins, so gasStateOf(gasStateText(s)) gives
    // back s for a state whose word is found first.
    for (std::size_t i = 0; i < kMixtureStateCount; ++i)
        if (text == mixtureStates[kMixtureStatesDiluent][i])
            return int(i);
    return -1;
}

bool decodeTissue(const uint8_t* bytes, std::size_t size, DiveComputer::TissueCalcSetting& setting)
{
    if (!bytes || size < kTissueSize)
        return false;
    // Byte 0 is not read. Conservatism is stored with an offset of 2: byte 0 gives -2 and byte 2
    // gives 0.
    setting.altitude = bytes[1];
    setting.conservatism = int32_t(bytes[2]) - 2;
    return true;
}

bool encodeTissue(const DiveComputer::TissueCalcSetting& setting, std::array<uint8_t, kTissueSize>& out)
{
    // Both values are widened to int64_t, so adding 2 cannot overflow and the range test sees the
    // true value.
    const int64_t altitude = setting.altitude;
    const int64_t stored = int64_t(setting.conservatism) + 2;
    if (altitude < 0 || altitude > 255 || stored < 0 || stored > 255)
        return false;
    // Byte 0 is always written as 0.
    out = {0, uint8_t(altitude), uint8_t(stored)};
    return true;
}

bool decodeAlarm(const uint8_t* bytes, std::size_t size, DiveComputer::AlarmData& alarm)
{
    if (!bytes || size < kAlarmSize)
        return false;
    alarm.enabled = bytes[1] != 0;
    // Big-endian here, unlike the other records: bytes {0x01, 0x2C} give 300. The slot byte 0 is
    // not read back.
    alarm.value = int32_t(bytes[2]) << 8 | bytes[3];
    return true;
}

bool encodeAlarm(int slot, const DiveComputer::AlarmData& alarm, std::array<uint8_t, kAlarmSize>& out)
{
    // Ranges are tested before narrowing, so a value that does not fit fails instead of wrapping.
    if (slot < 0 || slot > 255 || alarm.value < 0 || alarm.value > 0xFFFF)
        return false;
    out = {uint8_t(slot), uint8_t(alarm.enabled ? 1 : 0), uint8_t(alarm.value >> 8), uint8_t(alarm.value)};
    return true;
}

bool decodeSetPoint(const uint8_t* bytes, std::size_t size, DiveComputer::SetPoint& setPoint)
{
    if (!bytes || size < kSetPointSize)
        return false;
    setPoint.lowSetPoint = bytes[0];
    setPoint.highSetPoint = bytes[1];
    setPoint.switchLowEnabled = bytes[2] != 0;
    setPoint.switchHighEnabled = bytes[3] != 0;
    setPoint.switchLowDepth = u16le(bytes + 4);
    setPoint.switchHighDepth = u16le(bytes + 6);
    return true;
}

bool encodeSetPoint(const DiveComputer::SetPoint& s, std::array<uint8_t, kSetPointSize>& out)
{
    // Each value must fit its field before narrowing. The two depths go out little-endian,
    // matching decodeSetPoint.
    if (s.lowSetPoint > 255 || s.highSetPoint > 255 || s.switchLowDepth > 0xFFFF || s.switchHighDepth > 0xFFFF)
        return false;
    out = {uint8_t(s.lowSetPoint),       uint8_t(s.highSetPoint),
           uint8_t(s.switchLowEnabled),  uint8_t(s.switchHighEnabled),
           uint8_t(s.switchLowDepth),    uint8_t(s.switchLowDepth >> 8),
           uint8_t(s.switchHighDepth),   uint8_t(s.switchHighDepth >> 8)};
    return true;
}

bool planField(double value, long low, long high, long& field)
{
    // NaN and the infinities are rejected before any comparison or conversion.
    if (!std::isfinite(value))
        return false;
    // Decimal fractions such as 0.29 lie just below their value once
    // scaled; the nudge keeps them from losing a whole unit.
    const double nudged = std::trunc(value + (value < 0 ? -1e-6 : 1e-6));
    // The range test applies to the truncated value, so with high 10 a value of 10.7 passes as 10.
    // A negative value is nudged the other way: -0.29 x 100 gives -29.
    if (nudged < double(low) || nudged > double(high))
        return false;
    // Exact, because `nudged` is a whole number inside [low, high].
    field = long(nudged);
    return true;
}

} // namespace DiveRecords
