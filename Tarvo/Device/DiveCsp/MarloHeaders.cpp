#include "Tarvo/Device/DiveCsp/DiveEvents.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <algorithm>
#include <string>
#include <vector>

using Vuduzudad::Serialization::StructMap;

namespace {

using Tree = EndDevice::Tree;

constexpr uint32_t kHeaderTagV1 = 0x1871C062;
constexpr uint32_t kHeaderTagV1Three = 0x1871C063;
constexpr uint32_t kHeaderTagV2 = 0x18724062;

// Unit numbers of the raw header values.
constexpr uint32_t kCentimetres = 2;
constexpr uint32_t kMinutes = 21;
constexpr uint32_t kSeconds = 22;
constexpr uint32_t kMillivolts = 41;

using namespace Vuduzudad::Serialization;

std::vector<StructMap> headerMap(const int surfacePressure, const int battery, bool v2, int previousDepth, int days)
{
    std::vector<StructMap> map = {
        {"time.start.year", 18, FIELD_U16, 2, 0},
        {"time.start.month", 20, FIELD_U8, 1, 0},
        {"time.start.day", 21, FIELD_U8, 1, 0},
        {"time.start.hour", 22, FIELD_U8, 1, 0},
        {"time.start.minute", 23, FIELD_U8, 1, 0},
        {"time.start.second", 24, FIELD_U8, 1, 0},
        {"Battery", uint32_t(battery), FIELD_U16, 2, kMillivolts},
        {"DateTime", 18, FIELD_U16, 2, 0},
        {"Duration", 12, FIELD_U16, 2, kSeconds},
        {"Depth.Max", 8, FIELD_U16, 2, kCentimetres},
        {"Depth.Avg", 10, FIELD_U16, 2, kCentimetres},
        {"Diving.DiveMode", 28, FIELD_U8, 1, 0},
        {"Diving.Conservatism", 32, FIELD_U8, 1, 0},
        {"Diving.Altitude", 33, FIELD_U8, 1, 0},
        {"Diving.SurfaceTime", 27, FIELD_U16, 2, kMinutes},
    };
    if (v2) {
        map.push_back({"Diving.DaysInSeries", uint32_t(days), FIELD_U8, 1, 0});
        map.push_back({"Diving.PreviousDiveDepth", uint32_t(previousDepth), FIELD_U16, 2, 0});
    }
    map.push_back({"Diving.NumberInSeries", 30, FIELD_U8, 1, 0});
    map.push_back({"Diving.SurfacePressure", uint32_t(surfacePressure), FIELD_U16, 2, 0});
    map.push_back({"SampleInterval", 29, FIELD_U8, 1, 0});
    map.push_back({nullptr, 0, FIELD_END, 0, 0});
    return map;
}

uint16_t u16(const uint8_t* h, int at) { return uint16_t(h[at] | (h[at + 1] << 8)); }
uint32_t u32(const uint8_t* h) { return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24; }

const int kAltitude[3] = {0, 1500, 3000};
// Device mode byte to DiveModes index: Air, EAN, Gauge, Free, Mixed.
const int kModes[5] = {3, 4, 1, 2, 6};

// The tissue values from `at`: nine nitrogen pressures (or nine
// {nitrogen, helium} pairs), as pressures in pascals.
void putPressures(Tree& tissue, const uint8_t* h, int at, bool helium)
{
    Tree& nitrogen = tissue.add_child("Nitrogen", Tree());
    for (int i = 0; i < 9; ++i)
        nitrogen.add("Pressure", int64_t(u16(h, at + (helium ? 4 * i : 2 * i))) * 100);
    if (!helium)
        return;
    Tree& he = tissue.add_child("Helium", Tree());
    for (int i = 0; i < 9; ++i)
        he.add("Pressure", int64_t(u16(h, at + 4 * i + 2)) * 100);
}

} // namespace

uint16_t MarloUpgradeDevice::parseFamilyHeader(const HeaderLayout& L, uint16_t offset, uint16_t left, Tree& log)
{
    if (left < L.read)
        return 0;
    std::vector<uint8_t> bytes(L.read);
    uint8_t* h = bytes.data();
    ReadLog(h, offset, L.read);
    const bool v2 = L.reset >= 0;
    const bool nuvex = L.writeAllGases;
    if (nuvex && u32(h) != kHeaderTagV1) {
        TLOG_ERROR("Invalid log tag: %08x/%08x", u32(h), kHeaderTagV1);
        return 0;
    }
    const std::vector<StructMap> map = headerMap(L.surfacePressure, L.battery, v2, L.previousDepth, L.days);
    Tree header = Vuduzudad::Serialization::StructToTree(map.data(), h, L.read);
    const Tree device = getDeviceInfoTree();

    // Start time stamp.
    Util::Date date{u16(h, 18), h[20], h[21]};
    Util::TimeHMS time{h[22], h[23], h[24]};
    if (nuvex) {
        if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 ||
            date.day > 31)
            date = Util::Date{1980, 1, 1};
        if (time.hour > 23 || time.minute > 59 || time.second > 59)
            time = Util::TimeHMS{1, 0, 0};
    } else {
        TLOG_INFO("validateDateTime");
    }
    std::string when;
    Util::DateTimeToString(when, date, time);
    header.put("DateTime", when);
    header.erase("time");

    header.put("Diving.SurfaceTime", (int(h[26]) * 60 + h[27]) * 60);
    const int modeByte = h[28];
    const int mode = modeByte <= L.maxMode ? kModes[modeByte] : 0;
    header.put("Diving.DiveMode", DiveModes[mode]);
    // From the raw byte: the whole byte range gives a value.
    header.put("Diving.Conservatism", int(h[32]) - 2);
    header.put("Diving.Altitude", h[33] <= 2 ? kAltitude[h[33]] : 0);
    Tree& diving = header.get_child("Diving");
    if (v2) {
        const uint16_t minutes = u16(h, L.reset);
        if (minutes <= 2879)
            diving.put("TimeFromReset", int(minutes) * 60);
    }
    header.put("Diving.SurfacePressure", int64_t(u16(h, L.surfacePressure)) * 100);
    if (v2)
        header.put("Diving.PreviousDiveDepth", u16(h, L.previousDepth) / 100.0);

    Tree sample;
    sample.put("Time", 0);
    Tree gases, startTissue, endTissue;
    const uint16_t used = u16(h, 14);
    if (mode == 1) {
        gases.add("Gas.State", "Off");
    } else if (mode >= 3) {
        diving.put("Algorithm", "Vaskel Technical BGM");
        startTissue.put("CNS", u16(h, L.startCns) / 25600.0);
        startTissue.put("OTU", u16(h, L.startOtu) / 25600.0 * 300);
        putPressures(startTissue, h, L.startTissues, L.heliumTissues);
        startTissue.put("BgmNitrogen", u16(h, L.startBgmN) / 65535.0);
        if (L.heliumTissues)
            startTissue.put("BgmHelium", u16(h, L.startBgmHe) / 65535.0);
        const uint16_t endCns = u16(h, L.endCns), endOtu = u16(h, L.endOtu);
        endTissue.put("CNS", endCns / 25600.0);
        endTissue.put("OTU", endOtu / 25600.0 * 300);
        endTissue.put("OLF", std::max(endCns, endOtu) / 25600.0);
        putPressures(endTissue, h, L.endTissues, L.heliumTissues);
        endTissue.put("BgmNitrogen", u16(h, L.endBgmN) / 65535.0);
        if (L.heliumTissues)
            endTissue.put("BgmHelium", u16(h, L.endBgmHe) / 65535.0);
        if (mode == 3) {
            Tree gas;
            gas.put("State", "Air");
            gas.put("Oxygen", "0.210");
            if (used != 0xFFFF)
                gas.put("UsedPressure", int64_t(used) * 10000);
            gases.add_child("Gas", gas);
        } else if (mode == 4 || mode == 6) {
            sample.put("Events.GasSwitch.GasNumber", int(h[L.gasAtStart]) + 1);
            int count = L.gases;
            if (!v2 && !nuvex && u32(h) == kHeaderTagV1)
                count = 2;
            int chosen = 0, best = 0;
            for (int k = 0; k < count; ++k) {
                const int helium = h[L.gasEntries + 6 * k + 2];
                if (helium > best) {
                    best = helium;
                    chosen = k;
                }
            }
            for (int k = 0; k < count; ++k) {
                const uint8_t* e = h + L.gasEntries + 6 * k;
                const int state = e[0];
                if (!nuvex && state > 2)
                    continue;
                Tree gas;
                // A state with no name writes an empty State.
                gas.put("State", state < int(kMixtureStateCount) ? mixtureStates[kMixtureStatesDiluent][state] : "");
                if (state != 0) {
                    gas.put("Oxygen", e[1] / 100.0);
                    if (!nuvex || e[2] != 0)
                        gas.put("Helium", e[2] / 100.0);
                    gas.put("PO2", int64_t(e[3]) * 10000);
                    if (k == chosen && used != 0xFFFF)
                        gas.put("UsedPressure", int64_t(used) * 10000);
                }
                gases.add_child("Gas", gas);
            }
        }
    }
    if (!gases.empty())
        diving.put_child("Gases", gases);
    diving.put_child("StartTissue", startTissue);
    diving.put_child("EndTissue", endTissue);
    log.put_child("Device", device);
    log.put_child("header", header);
    log.put_child("Samples.Sample", sample);

    uint16_t descriptors = offset;
    AddLogOffset(descriptors, L.size);
    setParameterCount(h[L.parameterCount]);
    const uint16_t n = ParseRecordConfig(descriptors, uint16_t(left - L.size));
    setSampleInterval(h[29]);
    SetStartFlags(h[L.state], h + L.flags, 4, log);
    return n == 0 ? 0 : uint16_t(L.size + n);
}

namespace {
// SelvaX V1 (size filled in by tag), V2 and NuvexT.
const MarloUpgradeDevice::HeaderLayout kSelvaXV1 = {
    "SelvaX", 114, 114, 3, 3, false, false, 34, -1, -1, 36, 39, -1, 40, 44,
    46, 48, 50, 68, -1, 70, 72, 74, 92, -1, 94, 112};
const MarloUpgradeDevice::HeaderLayout kSelvaXV2 = {
    "SelvaX", 122, 122, 3, 3, false, false, 38, 34, 36, 40, 44, 46, 48, 52,
    54, 56, 58, 76, -1, 78, 80, 82, 100, -1, 102, 120};
const MarloUpgradeDevice::HeaderLayout kNuvexT = {
    "NuvexT", 184, 184, 8, 4, true, true, 34, -1, -1, 36, 39, -1, 40, 44,
    46, 48, 50, 86, 88, 90, 92, 94, 130, 132, 134, 182};
} // namespace

uint16_t SelvaXDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    if (left < 4)
        return 0;
    uint8_t tag[4];
    ReadLog(tag, offset, 4);
    const uint32_t value = u32(tag);
    if (value == kHeaderTagV1 || value == kHeaderTagV1Three) {
        mHeaderV2 = false;
        HeaderLayout layout = kSelvaXV1;
        if (value == kHeaderTagV1) {
            layout.size = 108;
            layout.parameterCount = 106;
        }
        return parseFamilyHeader(layout, offset, left, log);
    }
    if (value == kHeaderTagV2) {
        mHeaderV2 = true;
        return parseFamilyHeader(kSelvaXV2, offset, left, log);
    }
    TLOG_ERROR("Invalid log tag: %08x/%08x", value, kHeaderTagV1Three);
    return 0;
}

uint16_t NuvexTDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    if (left < 4)
        return 0;
    return parseFamilyHeader(kNuvexT, offset, left, log);
}
