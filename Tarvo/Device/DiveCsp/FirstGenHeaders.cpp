// The log header and alarm blocks of the 32 KiB CSP dive computers: the
// first generation (Selva and Nuvex, and the Rimo's own header), the
// Kestrum line and the Nerith.

#include "Tarvo/Device/DiveCsp/DiveEvents.h"
#include "Tarvo/Device/DiveCsp/DiveHeaderFields.h"
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <string>
#include <vector>

using namespace Vuduzudad::Serialization;

namespace {

using Tree = EndDevice::Tree;
using AlarmConversion = DiveAbs::AlarmConversion;

using namespace DiveHeaderFields;

// DiveModes indexes.
constexpr int kUnknow = 0, kGauge = 1, kFree = 2, kAir = 3, kEan = 4, kMixed = 6;

// Reads `size` header bytes when the log holds them and they carry `tag`.
bool readHeader(const DiveAbs& device, uint16_t offset, uint16_t left, uint32_t tag, std::vector<uint8_t>& h)
{
    // With fewer bytes left than the header needs, nothing is read and the caller gets 0.
    if (left < h.size())
        return false;
    // The whole header is read before its first four bytes are compared with the tag.
    device.ReadLog(h.data(), offset, int(h.size()));
    // On a mismatch, both values are logged and dropReasonLogged is called before returning false.
    if (u32(h.data()) != tag) {
        TLOG_ERROR("Invalid log tag: %08x/%08x", u32(h.data()), tag);
        device.dropReasonLogged();
        return false;
    }
    return true;
}

// ---- First generation and the Kestrum line ---------------------------------

// The 59/60-byte header of the first generation, the Rimo and the Kestrum
// line; the three differ in the few points below.
struct OldLayout {
    // The first four header bytes must equal this value.
    uint32_t tag;
    // Header length in bytes. primeEngine also uses it as the distance from the header start to
    // the descriptors.
    uint16_t size;
    // Handed to the Rows of the map as the unit of the duration field.
    uint32_t durationUnit;
    bool rimo;     // one gas, three start alarm bytes, conservatism - 2
    bool kestrum;  // no Free mode, no algorithm, no end tissue
};
// Shares its size and unit with the Kestrum layout and differs only in the two flags.
constexpr OldLayout kFirstGen = {FirstGenMarlo::kHeaderTag, 59, kMinutes, false, false};
constexpr OldLayout kRimo = {Rimo::kHeaderTag, 60, kSeconds, true, false};
constexpr OldLayout kKestrum = {SecondGenBig::kHeaderTag, 59, kMinutes, false, true};

// The offsets are the same for all three layouts; only the duration unit changes.
std::vector<StructMap> oldMap(const OldLayout& layout)
{
    Rows r;
    r.year = 19, r.hour = 16;
    r.duration = 10, r.durationUnit = layout.durationUnit;
    r.mode = 24, r.conservatism = 29, r.altitude = 30;
    r.surfaceTime = 27;
    r.number = 25;
    r.interval = 23;
    return headerMap(r);
}

using Prime = WholeMemoryDive::HeaderStart;

// Gases 1 to `count` from their oxygen bytes at 32: 0 none, above 99 "Off",
// else "Primary"/"Secondary" with the used pressure when there is one.
void putOxygenGases(Tree& gases, const uint8_t* h, int count, bool rimo, uint16_t used)
{
    // The count is 1 for the Rimo and 3 otherwise, reading oxygen bytes 32 to 34.
    for (int k = 0; k < count; ++k) {
        const int oxygen = h[32 + k];
        if (oxygen == 0)
            continue;
        Tree gas;
        // A byte above 99 marks the gas as off. Otherwise the byte is a percentage: 21 becomes
        // 0.21.
        if (oxygen > 99) {
            gas.put("State", "Off");
            // The Rimo keeps the byte's oxygen even on a gas it turns off.
            if (rimo)
                gas.put("Oxygen", oxygen / 100.0);
        } else {
            gas.put("State", k == 0 ? "Primary" : "Secondary");
            gas.put("Oxygen", oxygen / 100.0);
            // The used pressure is scaled by 10000, so 25 becomes 250000. A word of 0xFFFF adds no
            // pressure.
            if (!rimo && used != 0xFFFF)
                gas.put("UsedPressure", int64_t(used) * 10000);
        }
        gases.add_child("Gas", gas);
    }
}

Prime decodeOldHeader(DiveAbs& device, const OldLayout& layout, const uint8_t* h, Tree& log)
{
    // Rebuilt for each header because the map depends on the layout.
    const std::vector<StructMap> map = oldMap(layout);
    Tree header = StructToTree(map.data(), h, layout.size);
    const Tree identity = device.getDeviceInfoTree();
    // When putStart returns true, the device is told through startMadeUp.
    if (putStart(header, h, 19, 16, true))
        device.startMadeUp();
    // Hours at byte 26 and minutes at byte 27, in seconds: {1, 30} gives 5400.
    header.put("Diving.SurfaceTime", int(h[26]) * 3600 + int(h[27]) * 60);

    const int modeByte = h[24];
    int mode = kUnknow;
    // The Kestrum line knows mode bytes 0 to 2; the others also know 3 as Free. Any other value
    // stays kUnknow.
    if (layout.kestrum) {
        static const int aModes[3] = {kAir, kEan, kGauge};
        if (modeByte < 3)
            mode = aModes[modeByte];
    } else {
        static const int aModes[4] = {kAir, kEan, kGauge, kFree};
        if (modeByte < 4)
            mode = aModes[modeByte];
    }
    header.put("Diving.DiveMode", DiveModes[mode]);
    // Only the Rimo puts conservatism, with an offset of 2: byte 2 gives 0.
    if (layout.rimo)
        header.put("Diving.Conservatism", int(h[29]) - 2);
    Tree& diving = header.get_child("Diving");

    Tree sample;
    sample.put("Time", 0);
    Tree gases, startTissue, endTissue;
    const uint16_t used = u16(h, 12);
    // Gauge mode gets a single Off gas. It carries a used pressure only outside the Kestrum line,
    // when byte 31 is non-zero and the word is not 0xFFFF.
    if (mode == kGauge) {
        Tree gas;
        gas.put("State", "Off");
        if (!layout.kestrum && h[31] != 0 && used != 0xFFFF)
            gas.put("UsedPressure", int64_t(used) * 10000);
        gases.add_child("Gas", gas);
    } else if (mode >= kAir) {
        if (!layout.kestrum)
            diving.put("Algorithm", "Vaskel BGM");
        // Nine words from byte 36 (bytes 36 to 53) go to the device's own tissue conversion.
        uint16_t tissues[9];
        for (int i = 0; i < 9; ++i)
            tissues[i] = u16(h, 36 + 2 * i);
        device.SetOldTissuePressures(tissues, startTissue);
        if (!layout.kestrum)
            endTissue.put("OLF", h[14] / 100.0);
        if (mode == kAir) {
            gases.add_child("Gas", airGas(used, !layout.rimo));
        } else if (mode == kEan) {
            // An EAN dive opens with a switch to gas 1 at time 0.
            sample.put("Events.GasSwitch.GasNumber", 1);
            putOxygenGases(gases, h, layout.rimo ? 1 : 3, layout.rimo, used);
        }
    }
    // The Gases node is skipped when it is empty. Both tissue nodes are always added, even when
    // empty.
    if (!gases.empty())
        diving.put_child("Gases", gases);
    diving.put_child("StartTissue", startTissue);
    diving.put_child("EndTissue", endTissue);
    log.put_child("Device", identity);
    log.put_child("header", header);
    log.put_child("Samples.Sample", sample);

    // Byte 23 is the map's interval byte and the flag bytes start at 54. The Rimo has three flag
    // bytes and reads its other two values one byte later than the 59-byte layouts, which have two
    // flag bytes.
    if (layout.rimo)
        return Prime{h[58], h[23], h[57], h + 54, 3};
    return Prime{h[57], h[23], h[56], h + 54, 2};
}

// ---- Nerith --------------------------------------------------------------------

constexpr uint16_t kNerithSize = 133;

// The Nerith offsets lie several bytes later than the old layout's and add an average-depth field
// at byte 10.
Rows nerithRows()
{
    Rows r;
    r.year = 25, r.hour = 22;
    r.duration = 12, r.durationUnit = kMinutes;
    r.avgDepth = 10;
    r.mode = 30, r.conservatism = 34, r.altitude = 35;
    r.surfaceTime = 33;
    r.number = 31;
    r.interval = 29;
    return r;
}
// Built once at static initialisation, since the Nerith layout is fixed.
const std::vector<StructMap> kNerithMap = headerMap(nerithRows());

Prime decodeNerithHeader(DiveAbs& device, const uint8_t* h, Tree& log)
{
    Tree header = StructToTree(kNerithMap.data(), h, kNerithSize);
    const Tree identity = device.getDeviceInfoTree();
    if (putStart(header, h, 25, 22, true))
        device.startMadeUp();
    // Hours at byte 32 and minutes at byte 33, in seconds.
    header.put("Diving.SurfaceTime", int(h[32]) * 3600 + int(h[33]) * 60);
    static const int aModes[5] = {kAir, kEan, kGauge, kFree, kMixed};
    // Mode bytes 0 to 4 include Mixed; any other value gives kUnknow.
    const int mode = h[30] < 5 ? aModes[h[30]] : kUnknow;
    header.put("Diving.DiveMode", DiveModes[mode]);
    header.put("Diving.Conservatism", int(h[34]) - 2);
    static const int aAltitude[3] = {0, 1500, 3000};
    // Altitude byte 0, 1 or 2 gives 0, 1500 or 3000. Any larger byte gives 0.
    header.put("Diving.Altitude", h[35] < 3 ? aAltitude[h[35]] : 0);
    Tree& diving = header.get_child("Diving");

    Tree sample;
    sample.put("Time", 0);
    Tree gases, startTissue, endTissue;
    const uint16_t used = u16(h, 14);
    if (mode == kGauge) {
        // Gauge mode gets one Off gas, without a pressure.
        gases.add("Gas.State", "Off");
    } else if (mode >= kAir) {
        diving.put("Algorithm", "Vaskel Technical BGM");
        // Nitrogen and helium of each tissue in turn.
        for (int i = 0; i < 9; ++i) {
            // Tissue i has its nitrogen word at 47 + 4i and its helium word at 49 + 4i, both times
            // 100. For i = 8 these are bytes 79 and 81, ending just before the gas table at 83.
            startTissue.add("Nitrogen.Pressure", int64_t(u16(h, 47 + 4 * i)) * 100);
            startTissue.add("Helium.Pressure", int64_t(u16(h, 49 + 4 * i)) * 100);
        }
        endTissue.put("OLF", h[16] / 100.0);
        // The CNS and OTU words share the divisor 25600, and OTU is then scaled by 300: a word of
        // 12800 gives CNS 0.5 or OTU 150.
        endTissue.put("CNS", u16(h, 17) / 25600.0);
        endTissue.put("OTU", u16(h, 19) / 25600.0 * 300);
        // The two words are taken as fractions of 65535.
        endTissue.put("BgmNitrogen", u16(h, 39) / 65535.0);
        endTissue.put("BgmHelium", u16(h, 41) / 65535.0);
        if (mode == kAir) {
            gases.add_child("Gas", airGas(used));
        } else if (mode == kEan || mode == kMixed) {
            // The byte is zero-based, so a byte of 0 names gas 1.
            sample.put("Events.GasSwitch.GasNumber", int(h[37]) + 1);
            // Eight 6-byte gas entries fill bytes 83 to 130; only state, oxygen and helium are
            // read from each.
            for (int k = 0; k < 8; ++k) {
                const uint8_t* e = h + 83 + 6 * k;
                // Only the states the Nerith names.
                if (e[0] > 2)
                    continue;
                Tree gas;
                gas.put("State", mixtureStates[kMixtureStatesDiluent][e[0]]);
                gas.put("Oxygen", e[1] / 100.0);
                gas.put("Helium", e[2] / 100.0);
                gases.add_child("Gas", gas);
            }
        }
    }
    if (!gases.empty())
        diving.put_child("Gases", gases);
    diving.put_child("StartTissue", startTissue);
    diving.put_child("EndTissue", endTissue);
    log.put_child("Device", identity);
    log.put_child("header", header);
    log.put_child("Samples.Sample", sample);
    // The interval is at byte 29, and three flag bytes start at 43.
    return Prime{h[131], h[29], h[46], h + 43, 3};
}

// ---- Alarm blocks -----------------------------------------------------------

// The row of an alarm block's id when the table records this kind of event
// (its start or its end); null otherwise, with an ERROR line for an id
// beyond the table.
const AlarmConversion* alarmRow(const AlarmConversion* table, std::size_t rows, uint8_t code)
{
    // The low 7 bits hold the row id, and the top bit marks the event's end.
    const unsigned id = code & 0x7Fu;
    if (id >= rows) {
        TLOG_ERROR("Unknow alarm ID: %d", int(id));
        return nullptr;
    }
    const AlarmConversion& row = table[id];
    const bool ended = (code & 0x80) != 0;
    // Flag bit 1 admits start codes and bit 2 admits end codes, so a row with flags 1 drops its
    // end codes.
    if (!(row.flags & (ended ? 2u : 1u)))
        return nullptr;
    // Both indexes are tested against their tables before the caller uses them.
    if (row.type >= kDiveEventTypeCount || row.name >= kDiveEventNameCount)
        return nullptr;
    return &row;
}

Tree alarmEvent(const AlarmConversion& row, uint8_t code)
{
    Tree event;
    event.put("Type", DIVEEVENTNAME[row.name]);
    // Only rows with flag bit 4 report Active: code 0x85 gives "false" and 0x05 gives "true".
    if (row.flags & 4u)
        event.put("Active", (code & 0x80) ? "false" : "true");
    return event;
}

} // namespace

// Flags, DIVEEVENTTYPES index, DIVEEVENTNAME index.
const DiveAbs::AlarmConversion FirstGenMarlo::aConvert[FirstGenMarlo::kAlarmRows] = {
    {7, 1, 5},  {7, 2, 6},  {7, 1, 7},  {7, 1, 8},  {7, 3, 9},  {7, 3, 10}, {7, 3, 22},
    {7, 1, 11}, {1, 1, 12}, {7, 2, 13}, {1, 2, 14}, {1, 2, 15}, {7, 3, 27}, {7, 2, 16},
    {1, 1, 17}, {1, 1, 12}, {7, 2, 13}, {1, 1, 23}, {1, 1, 24},
};

const DiveAbs::AlarmConversion SecondGenBig::aConvert[SecondGenBig::kAlarmRows] = {
    {7, 1, 5},  {7, 2, 6},  {7, 1, 7},  {7, 1, 8},  {7, 3, 9},  {7, 3, 10}, {7, 3, 22}, {7, 1, 11},
    {1, 1, 12}, {7, 2, 13}, {1, 2, 14}, {1, 2, 15}, {7, 3, 27}, {7, 2, 36}, {7, 2, 13}, {1, 1, 23},
};

uint16_t WholeMemoryDive::parseAlarmBlock(const AlarmConversion* table, std::size_t rows, uint16_t offset,
                                         uint16_t left, Tree& log) const
{
    // With fewer than 2 bytes left, nothing is consumed.
    if (left < 2)
        return 0;
    uint8_t b[2];
    ReadLog(b, offset, 2);
    // The event time is the current sample time plus the block's second byte.
    if (const AlarmConversion* row = alarmRow(table, rows, b[0]))
        attachEvent(log, int32_t(int64_t(currentSampleTime()) + b[1]), DIVEEVENTTYPES[row->type],
                    alarmEvent(*row, b[0]));
    // Always two bytes consumed, even for an unknown or skipped id, so parsing stays aligned.
    return 2;
}

uint16_t FirstGenMarlo::ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const
{
    return parseAlarmBlock(aConvert, kAlarmRows, offset, left, log);
}

uint16_t SecondGenBig::ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const
{
    return parseAlarmBlock(aConvert, kAlarmRows, offset, left, log);
}

// ---- Header hooks -----------------------------------------------------------

uint16_t WholeMemoryDive::primeEngine(uint16_t offset, uint16_t left, uint16_t size, const HeaderStart& start,
                                     Tree& log)
{
    // A copy of the offset, moved past the header through AddLogOffset rather than by plain
    // addition.
    uint16_t descriptors = offset;
    AddLogOffset(descriptors, size);
    // The parameter count is set before ParseRecordConfig reads the descriptors.
    setParameterCount(start.parameterCount);
    // readHeader has already ensured left >= size, so the subtraction cannot wrap.
    const uint16_t n = ParseRecordConfig(descriptors, uint16_t(left - size));
    setSampleInterval(start.sampleInterval);
    SetStartFlags(start.state, start.flags, start.flagCount, log);
    // 0 when no descriptors were parsed; otherwise header plus descriptor bytes.
    return n == 0 ? 0 : uint16_t(size + n);
}

uint16_t FirstGenMarlo::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    std::vector<uint8_t> h(kFirstGen.size);
    if (!readHeader(*this, offset, left, kFirstGen.tag, h))
        return 0;
    const Prime prime = decodeOldHeader(*this, kFirstGen, h.data(), log);
    // Parsing is always readHeader, then decoding, then primeEngine; a tag or size failure stops
    // before the log tree or the engine is touched.
    return primeEngine(offset, left, kFirstGen.size, prime, log);
}

uint16_t Rimo::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    std::vector<uint8_t> h(kRimo.size);
    if (!readHeader(*this, offset, left, kRimo.tag, h))
        return 0;
    const Prime prime = decodeOldHeader(*this, kRimo, h.data(), log);
    return primeEngine(offset, left, kRimo.size, prime, log);
}

uint16_t SecondGenBig::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    std::vector<uint8_t> h(kKestrum.size);
    if (!readHeader(*this, offset, left, kKestrum.tag, h))
        return 0;
    const Prime prime = decodeOldHeader(*this, kKestrum, h.data(), log);
    return primeEngine(offset, left, kKestrum.size, prime, log);
}

uint16_t Nerith::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    std::vector<uint8_t> h(kNerithSize);
    if (!readHeader(*this, offset, left, kHeaderTag, h))
        return 0;
    const Prime prime = decodeNerithHeader(*this, h.data(), log);
    return primeEngine(offset, left, kNerithSize, prime, log);
}
