/*
 * Each model's ParseLogHeader reads the 4-byte tag, picks a prebuilt HeaderLayout for it and
 * passes it to parseFamilyHeader. That routine copies the header, maps the fixed fields through
 * the layout's StructMap, and then adds the start stamp, mode, algorithm values, tissues and
 * gases. It writes Device, header and a first sample into the log, and then parses the record
 * descriptors that follow the header. The maps and layouts are file-scope constants built during
 * static initialisation. The maps are declared first because the layouts keep pointers into them.
 */
#include "Tarvo/Device/DiveCsp/DiveEvents.h"
#include "Tarvo/Device/DiveCsp/DiveHeaderFields.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <algorithm>
#include <string>
#include <vector>

// The log headers of the four models, decoded by one routine from a table
// per model and version (HeaderLayout). Each header is read whole through
// the ring first, so every field below is an offset into that copy and may
// have lain across the ring end.

using Vuduzudad::Serialization::StructMap;

namespace {

using Tree = EndDevice::Tree;
using Layout = MarloUpgradeDevice::HeaderLayout;
using namespace Vuduzudad::Serialization;

// Tags: model and header version.
constexpr uint32_t kTechnicalTagV1 = 0x1871C062; // SelvaX (2 gases), NuvexT, RimoX
// Only the SelvaX accepts this tag; it selects the three-gas version 1 layout.
constexpr uint32_t kSelvaXTagV1Three = 0x1871C063;
constexpr uint32_t kTechnicalTagV2 = 0x18724062; // SelvaX, RimoX
constexpr uint32_t kUlvoTagV1 = 0x18922062;
constexpr uint32_t kUlvoTagV2 = 0x18924062;

using namespace DiveHeaderFields;

// The header tree rows; their order fixes where the elements stand.
// SelvaX V1, NuvexT and RimoX V1.
Rows technicalRowsV1()
{
    // technicalRowsV2 starts from this set and moves only four fields, so any other change made
    // here also reaches version 2.
    Rows r;
    r.year = 18, r.hour = 22;
    r.battery = 36;
    r.duration = 12;
    r.avgDepth = 10;
    r.mode = 28, r.conservatism = 32, r.altitude = 33;
    r.surfaceTime = 27;
    r.number = 30;
    r.surfacePressure = 34;
    r.interval = 29;
    return r;
}
// SelvaX V2 and RimoX V2.
Rows technicalRowsV2()
{
    Rows r = technicalRowsV1();
    r.battery = 40;
    r.days = 36;
    r.previousDepth = 34;
    r.surfacePressure = 38;
    return r;
}
// Both Ulvo versions: the second inserts its field behind every row read.
Rows ulvoRows()
{
    Rows r;
    r.year = 22, r.hour = 26;
    r.battery = 44;
    r.duration = 12;
    r.avgDepth = 10;
    r.mode = 32, r.conservatism = 36, r.altitude = 37;
    r.transitionDepth = 29;
    r.surfaceTime = 31;
    r.days = 40;
    r.previousDepth = 38, r.previousDepthUnit = kCentimetres;
    r.number = 34, r.wideNumber = true;
    r.surfacePressure = 42;
    r.bottomTime = 14, r.ascentTime = 16;
    r.interval = 33;
    return r;
}
// The Layout constants below store data() pointers into these vectors, so the vectors must never
// be resized after start-up.
const std::vector<StructMap> kTechnicalMapV1 = headerMap(technicalRowsV1());
const std::vector<StructMap> kTechnicalMapV2 = headerMap(technicalRowsV2());
const std::vector<StructMap> kUlvoMap = headerMap(ulvoRows());

const int kAltitude[3] = {0, 1500, 3000};
// Device mode byte to DiveModes index: Air, EAN, Gauge, Free, Mixed, CCR.
// Each model's table is a prefix of this one (Layout::maxMode).
const int kModes[6] = {3, 4, 1, 2, 6, 8};
// The branches below compare these indexes by order: gauge is 1 and air is 3, so Free (2) and the
// unknown index 0 get neither gases nor tissues.
constexpr int kModeGauge = 1;
constexpr int kModeAir = 3;
constexpr int kModeEan = 4;
constexpr int kModeCcr = 8;

// The tissue pressures from `at`, in pascals: `count` nitrogen values, or
// `count` {nitrogen, helium} pairs written as two lists.
void putPressures(Tree& tissue, const uint8_t* h, int at, int count, bool helium)
{
    // With helium, each tissue is a 4-byte {N, He} pair, so nitrogen steps by 4 and helium sits 2
    // bytes further on. For example, Ulvo's 15 tissues at 60 span bytes 60 to 119, and its BGM
    // nitrogen field then starts at 120.
    Tree& nitrogen = tissue.add_child("Nitrogen", Tree());
    for (int i = 0; i < count; ++i)
        nitrogen.add("Pressure", int64_t(u16(h, at + (helium ? 4 * i : 2 * i))) * 100);
    if (!helium)
        return;
    Tree& he = tissue.add_child("Helium", Tree());
    for (int i = 0; i < count; ++i)
        he.add("Pressure", int64_t(u16(h, at + 4 * i + 2)) * 100);
}

// CNS, OTU (and OLF at the end), the pressures and the BGM factors.
Tree tissueTree(const Layout& L, const uint8_t* h, bool end)
{
    // If countedOxygen is set, CNS 2500 gives 25.0, and with OTU 150 the OLF is max(150, 7500)/300
    // = 25. Otherwise the values are fractions of 25600: 12800 gives a CNS of 0.5 and an OTU of
    // 150.
    const uint16_t cns = u16(h, end ? L.endCns : L.startCns);
    const uint16_t otu = u16(h, end ? L.endOtu : L.startOtu);
    Tree tissue;
    if (L.countedOxygen) {
        tissue.put("CNS", cns / 100.0);
        tissue.put("OTU", int(otu));
        if (end)
            tissue.put("OLF", std::max(int(otu), 3 * int(cns)) / 300.0);
    } else {
        tissue.put("CNS", cns / 25600.0);
        tissue.put("OTU", otu / 25600.0 * 300);
        if (end)
            tissue.put("OLF", std::max(cns, otu) / 25600.0);
    }
    putPressures(tissue, h, end ? L.endTissues : L.startTissues, L.tissueCount, L.heliumTissues);
    // The BGM factors are scaled so that 65535 reads as 1.0.
    tissue.put("BgmNitrogen", u16(h, end ? L.endBgmN : L.startBgmN) / 65535.0);
    if (L.heliumTissues)
        tissue.put("BgmHelium", u16(h, end ? L.endBgmHe : L.startBgmHe) / 65535.0);
    return tissue;
}

} // namespace

// By default the start gas number is the slot index counted from 1, and the closed flag and mode
// are ignored.
int MarloUpgradeDevice::startGasNumber(int index, bool, int) const { return index + 1; }

uint16_t MarloUpgradeDevice::parseFamilyHeader(const HeaderLayout& L, uint16_t offset, uint16_t left, Tree& log)
{
    // Returns 0 and writes nothing to the log unless L.read bytes remain. For the two-gas SelvaX
    // V1 this is six bytes more than its header size.
    if (left < L.read)
        return 0;
    std::vector<uint8_t> bytes(L.read);
    uint8_t* h = bytes.data();
    ReadLog(h, offset, L.read);
    // Only layouts that give the reset field a position (technical V2 and Ulvo V2) are treated as
    // the second header version.
    const bool v2 = L.reset >= 0;
    Tree header = Vuduzudad::Serialization::StructToTree(L.map, h, L.read);
    const Tree device = getDeviceInfoTree();

    // Start time stamp.
    if (!L.checkDate)
        TLOG_INFO("validateDateTime");
    // When putStart returns true, startMadeUp is called. The second offset is the time field, four
    // bytes after the date.
    if (putStart(header, h, L.date, L.date + 4, L.checkDate))
        startMadeUp();

    // The header holds hours and minutes; for example 1 and 30 give (60 + 30) * 60 = 5400 seconds.
    header.put("Diving.SurfaceTime", (int(h[L.surfaceTime]) * 60 + h[L.surfaceTime + 1]) * 60);
    const int modeByte = h[L.mode];
    // A mode byte above the layout's maxMode maps to index 0. For example, on the NuvexT (maxMode
    // 4) the CCR byte 5 gives 0. maxMode must stay at 5 or below because kModes has six entries.
    const int mode = modeByte <= L.maxMode ? kModes[modeByte] : 0;
    header.put("Diving.DiveMode", DiveModes[mode]);
    // From the raw byte: the whole byte range gives a value.
    header.put("Diving.Conservatism", int(h[L.conservatism]) - 2);
    header.put("Diving.Altitude", h[L.altitude] <= 2 ? kAltitude[h[L.altitude]] : 0);
    Tree& diving = header.get_child("Diving");
    if (v2) {
        const uint16_t minutes = u16(h, L.reset);
        // Values above 2879 minutes (47 h 59 min) are left out; for example 1440 is stored as
        // 86400 seconds.
        if (minutes <= 2879)
            diving.put("TimeFromReset", int(minutes) * 60);
    }
    if (L.transitionDepth >= 0) {
        const int code = h[L.transitionDepth];
        // Codes 17 to 19 give depths of 10, 20 and 30. Any other code removes whatever the struct
        // map wrote under that name.
        if (code >= 17 && code <= 19)
            diving.put("AlgorithmTransitionDepth", code * 10 - 160);
        else
            diving.erase("AlgorithmTransitionDepth");
    }
    // The surface pressure is scaled by 100. The previous depth is divided by 100, so 1850 reads
    // as 18.5.
    header.put("Diving.SurfacePressure", int64_t(u16(h, L.surfacePressure)) * 100);
    if (L.previousDepth >= 0)
        header.put("Diving.PreviousDiveDepth", u16(h, L.previousDepth) / 100.0);

    Tree sample;
    sample.put("Time", 0);
    Tree gases, startTissue, endTissue;
    const uint16_t used = u16(h, L.usedPressure);
    // Gauge mode gets a single Off gas and no tissues. On layouts with gaugeDropsTimes, the
    // algorithm times the map wrote are also removed.
    if (mode == kModeGauge) {
        gases.add("Gas.State", "Off");
        if (L.gaugeDropsTimes) {
            diving.erase("AlgorithmBottomTime");
            diving.erase("AlgorithmAscentTime");
        }
    } else if (mode >= kModeAir) {
        diving.put("Algorithm", std::string(L.algorithm));
        startTissue = tissueTree(L, h, false);
        endTissue = tissueTree(L, h, true);
        if (mode == kModeAir) {
            gases.add_child("Gas", airGas(used));
        } else if (mode >= kModeEan) {
            const int start = h[L.gasAtStart];
            // Only Ulvo has a set point. The top bit of the start byte marks closed circuit and
            // the low seven bits give the gas, so 0x82 means a closed-circuit start on slot 2.
            if (L.setPoint >= 0) {
                const bool closed = (start & 0x80) != 0;
                sample.put("Events.GasSwitch.GasNumber", startGasNumber(start & 0x7F, closed, mode));
                if (closed) {
                    sample.put("Events.SetPoint.Type", "Low");
                    sample.put("Events.SetPoint.PO2", int64_t(h[L.setPoint]) * 10000);
                }
            } else {
                sample.put("Events.GasSwitch.GasNumber", startGasNumber(start, false, mode));
            }
            // Closed circuit: the oxygen and the diluents come first, and no
            // mixture takes the used pressure by its helium.
            int best = 0;
            // A CCR dive lists one oxygen entry and three 6-byte diluent slots. A first byte of 3
            // marks a diluent in use; any other value is written as Off.
            if (L.diluents >= 0 && mode == kModeCcr) {
                Tree oxygen;
                oxygen.put("State", "Oxygen");
                oxygen.put("Oxygen", 1);
                gases.add_child("Gas", oxygen);
                for (int k = 0; k < 3; ++k) {
                    const uint8_t* d = h + L.diluents + 6 * k;
                    Tree gas;
                    if (d[0] == 3) {
                        gas.put("State", "Diluent");
                        gas.put("Oxygen", d[1] / 100.0);
                        gas.put("Helium", d[2] / 100.0);
                    } else {
                        gas.put("State", "Off");
                    }
                    gases.add_child("Gas", gas);
                }
                best = 100;
            }
            // Outside CCR the first slot with the strictly highest helium takes the used pressure.
            // For example, helium values 0, 35, 35 choose slot 1, and all zeros leave slot 0.
            int chosen = 0;
            for (int k = 0; k < L.gases; ++k) {
                const int helium = h[L.gasEntries + 6 * k + 2];
                if (helium > best) {
                    best = helium;
                    chosen = k;
                }
            }
            for (int k = 0; k < L.gases; ++k) {
                const uint8_t* e = h + L.gasEntries + 6 * k;
                const int state = e[0];
                // A skipped slot still advances k, so the chosen index stays aligned with the raw
                // slot numbers. If the chosen slot is skipped, no gas gets the used pressure.
                if (L.skipUnnamedStates && state > 2)
                    continue;
                Tree gas;
                // A state with no name writes an empty State.
                gas.put("State", state < int(kMixtureStateCount) ? mixtureStates[L.stateColumn][state] : "");
                // An Off slot (state 0) writes only its State unless the layout asks for values.
                if (state != 0 || L.valuesWhenOff) {
                    gas.put("Oxygen", e[1] / 100.0);
                    // Helium is omitted when it is zero, except on layouts with heliumWhenZero.
                    if (L.heliumWhenZero || e[2] != 0)
                        gas.put("Helium", e[2] / 100.0);
                    gas.put("PO2", int64_t(e[3]) * 10000);
                    if (k == chosen && used != 0xFFFF)
                        gas.put("UsedPressure", int64_t(used) * 10000);
                }
                gases.add_child("Gas", gas);
            }
        }
    }
    // Gases is added only when something was written, but both tissue children are always added,
    // and they stay empty for gauge and free dives.
    if (!gases.empty())
        diving.put_child("Gases", gases);
    diving.put_child("StartTissue", startTissue);
    diving.put_child("EndTissue", endTissue);
    log.put_child("Device", device);
    log.put_child("header", header);
    log.put_child("Samples.Sample", sample);

    // The descriptors start at L.size, not L.read, and AddLogOffset advances the offset through
    // the ring. left - L.size cannot underflow because every layout here has read of at least
    // size.
    uint16_t descriptors = offset;
    AddLogOffset(descriptors, L.size);
    setParameterCount(h[L.parameterCount]);
    const uint16_t n = ParseRecordConfig(descriptors, uint16_t(left - L.size));
    setSampleInterval(h[L.interval]);
    SetStartFlags(h[L.state], h + L.flags, 4, log);
    // A descriptor parse that returns 0 makes the whole header return 0, even though the log
    // children have already been written.
    return n == 0 ? 0 : uint16_t(L.size + n);
}

namespace {

// The SelvaX, NuvexT and RimoX share one layout up to the end tissues.
Layout technicalV1()
{
    // The base layout for SelvaX, NuvexT and RimoX V1. Gas entries are 6 bytes each from 94, and
    // the count field follows them.
    Layout L;
    L.map = kTechnicalMapV1.data();
    L.surfacePressure = 34;
    L.gasAtStart = 39;
    L.flags = 40;
    L.state = 44;
    L.startCns = 46, L.startOtu = 48, L.startTissues = 50, L.startBgmN = 68;
    L.endCns = 70, L.endOtu = 72, L.endTissues = 74, L.endBgmN = 92;
    L.gasEntries = 94;
    return L;
}

Layout technicalV2()
{
    Layout L;
    L.map = kTechnicalMapV2.data();
    L.surfacePressure = 38;
    L.previousDepth = 34;
    L.gasAtStart = 44;
    L.reset = 46;
    L.flags = 48;
    L.state = 52;
    L.startCns = 54, L.startOtu = 56, L.startTissues = 58, L.startBgmN = 76;
    L.endCns = 78, L.endOtu = 80, L.endTissues = 82, L.endBgmN = 100;
    L.gasEntries = 102;
    return L;
}

Layout selvaXV1(bool threeGases)
{
    Layout L = technicalV1();
    L.read = 114;
    // Two gases end at 94 + 12 = 106, where the count sits, for a size of 108; three gases end at
    // 112, for a size of 114.
    L.size = threeGases ? 114 : 108;
    L.parameterCount = threeGases ? 112 : 106;
    L.gases = threeGases ? 3 : 2;
    return L;
}

Layout selvaXV2()
{
    // Three 6-byte gases from 102 end at 120, where the count field sits.
    Layout L = technicalV2();
    L.size = L.read = 122;
    L.parameterCount = 120;
    L.gases = 3;
    return L;
}

Layout nuvexT()
{
    // Eight gases from 134 end at 182, where the count field sits. A maxMode of 4 stops at Mixed,
    // so a CCR byte reads as index 0.
    Layout L = technicalV1();
    L.size = L.read = 184;
    L.startTissues = 50, L.startBgmN = 86, L.startBgmHe = 88;
    L.endCns = 90, L.endOtu = 92, L.endTissues = 94, L.endBgmN = 130, L.endBgmHe = 132;
    L.heliumTissues = true;
    L.gasEntries = 134;
    L.gases = 8;
    L.parameterCount = 182;
    L.maxMode = 4;
    L.checkDate = true;
    L.skipUnnamedStates = false;
    L.heliumWhenZero = false;
    return L;
}

Layout rimoX(bool v2)
{
    // A single gas ends at 100 in V1 (from 94) and at 108 in V2 (from 102), where the count field
    // sits.
    Layout L = v2 ? technicalV2() : technicalV1();
    L.size = L.read = v2 ? 110 : 102;
    L.parameterCount = v2 ? 108 : 100;
    L.gases = 1;
    L.checkDate = true;
    // Version 1 writes an "Off" mixture with its values.
    L.valuesWhenOff = !v2;
    L.stateColumn = kMixtureStatesRimoX;
    return L;
}

// Version 2 is version 1 with one field inserted at 50.
Layout ulvo(bool v2)
{
    // Every field from 50 on moves by s: V2's flags sit at 52 and its size is 262. Fields before
    // 50 are shared by both versions.
    const int s = v2 ? 2 : 0;
    Layout L;
    L.map = kUlvoMap.data();
    L.size = L.read = uint16_t(260 + s);
    L.date = 22, L.surfaceTime = 30, L.mode = 32, L.interval = 33, L.conservatism = 36, L.altitude = 37;
    L.usedPressure = 18;
    L.transitionDepth = 29;
    L.surfacePressure = 42;
    L.gasAtStart = 48;
    L.setPoint = 49;
    L.reset = v2 ? 50 : -1;
    L.flags = 50 + s;
    L.state = 54 + s;
    L.startCns = 56 + s, L.startOtu = 58 + s, L.startTissues = 60 + s, L.startBgmN = 120 + s, L.startBgmHe = 122 + s;
    L.endCns = 124 + s, L.endOtu = 126 + s, L.endTissues = 128 + s, L.endBgmN = 188 + s, L.endBgmHe = 190 + s;
    L.tissueCount = 15;
    L.heliumTissues = true;
    L.countedOxygen = true;
    // The three 6-byte diluents span 192 to 209, which puts the gas entries at 210.
    L.diluents = 192 + s;
    L.gasEntries = 210 + s;
    L.gases = 8;
    L.parameterCount = 258 + s;
    L.maxMode = 5;
    L.checkDate = true;
    L.gaugeDropsTimes = true;
    L.heliumWhenZero = false;
    L.algorithm = "Vaskel Merrow BGM";
    return L;
}

// These are built after the maps because they are declared later in this file.
const Layout kSelvaXV1Two = selvaXV1(false);
const Layout kSelvaXV1Three = selvaXV1(true);
const Layout kSelvaXV2 = selvaXV2();
const Layout kNuvexT = nuvexT();
const Layout kRimoXV1 = rimoX(false);
const Layout kRimoXV2 = rimoX(true);
const Layout kUlvoV1 = ulvo(false);
const Layout kUlvoV2 = ulvo(true);

// The tag of the header at `offset`; false (nothing read) with fewer than 4
// bytes left.
bool readTag(const DiveAbs& device, uint16_t offset, uint16_t left, uint32_t& tag)
{
    // With fewer than 4 bytes left, tag is left untouched and the callers return 0.
    if (left < 4)
        return false;
    uint8_t bytes[4];
    device.ReadLog(bytes, offset, 4);
    tag = u32(bytes);
    return true;
}

} // namespace

uint16_t SelvaXDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    uint32_t tag = 0;
    if (!readTag(*this, offset, left, tag))
        return 0;
    if (tag == kTechnicalTagV1 || tag == kSelvaXTagV1Three) {
        // The version flag is set before parsing, so it reflects the last tag seen even when
        // parseFamilyHeader returns 0.
        mHeaderV2 = false;
        return parseFamilyHeader(tag == kTechnicalTagV1 ? kSelvaXV1Two : kSelvaXV1Three, offset, left, log);
    }
    if (tag == kTechnicalTagV2) {
        mHeaderV2 = true;
        return parseFamilyHeader(kSelvaXV2, offset, left, log);
    }
    // The three-gas V1 tag is logged as the expected value.
    TLOG_ERROR("Invalid log tag: %08x/%08x", tag, kSelvaXTagV1Three);
    dropReasonLogged();
    return 0;
}

uint16_t NuvexTDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    uint32_t tag = 0;
    // A remainder shorter than the full NuvexT header returns 0 before the tag check, so nothing
    // is logged.
    if (!readTag(*this, offset, left, tag) || left < kNuvexT.read)
        return 0;
    if (tag != kTechnicalTagV1) {
        TLOG_ERROR("Invalid log tag: %08x/%08x", tag, kTechnicalTagV1);
        dropReasonLogged();
        return 0;
    }
    return parseFamilyHeader(kNuvexT, offset, left, log);
}

uint16_t RimoXDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    uint32_t tag = 0;
    if (!readTag(*this, offset, left, tag))
        return 0;
    // The V2 tag is tested first; any other tag is logged and dropped.
    if (tag == kTechnicalTagV2)
        return ParseLogHeaderV2(offset, left, log);
    if (tag == kTechnicalTagV1)
        return ParseLogHeaderV1(offset, left, log);
    TLOG_ERROR("Invalid log tag: %08x/%08x", tag, kTechnicalTagV1);
    dropReasonLogged();
    return 0;
}
uint16_t RimoXDevice::ParseLogHeaderV1(uint16_t offset, uint16_t left, Tree& log)
{
    return parseFamilyHeader(kRimoXV1, offset, left, log);
}
uint16_t RimoXDevice::ParseLogHeaderV2(uint16_t offset, uint16_t left, Tree& log)
{
    return parseFamilyHeader(kRimoXV2, offset, left, log);
}

uint16_t UlvoDevice::ParseLogHeader(uint16_t offset, uint16_t left, Tree& log)
{
    uint32_t tag = 0;
    if (!readTag(*this, offset, left, tag))
        return 0;
    if (tag == kUlvoTagV2)
        return ParseLogHeaderV2(offset, left, log);
    if (tag == kUlvoTagV1)
        return ParseLogHeaderV1(offset, left, log);
    TLOG_ERROR("Invalid log tag: %08x/%08x", tag, kUlvoTagV1);
    dropReasonLogged();
    return 0;
}
uint16_t UlvoDevice::ParseLogHeaderV1(uint16_t offset, uint16_t left, Tree& log)
{
    return parseFamilyHeader(kUlvoV1, offset, left, log);
}
uint16_t UlvoDevice::ParseLogHeaderV2(uint16_t offset, uint16_t left, Tree& log)
{
    return parseFamilyHeader(kUlvoV2, offset, left, log);
}
// Unlike the default, Ulvo numbers the start gas through GasNumber, using the closed-circuit flag
// and the dive mode.
int UlvoDevice::startGasNumber(int index, bool closed, int mode) const { return GasNumber(index, closed, mode); }
