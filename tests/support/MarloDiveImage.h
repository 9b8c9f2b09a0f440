#pragma once
// Memory images of the Marlo-upgrade dive computers (Ulvo, RimoX, SelvaX,
// NuvexT): each model's log header written byte by byte from the device's
// layout for each of its versions (HeaderBytes, whose fields the header
// tests set one by one), a dive's blocks (header, descriptors, samples, a
// bookmark) and the whole 64 KiB EEPROM with the serial number and the log
// ring. Header-only: the dive simulator, the tests, the fuzz seeds and the
// benchmark share it.
//
// The builders write what a device writes, independently of the decoders,
// so a fault in one is not mirrored by the other. Every dive describes
// itself (Dive): the values a decoder must give back for it.

#include "DiveRingImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// A simulated family's model table by class key (null for any other key)
// and by model.
template <class Info>
const Info* modelWithKey(const std::vector<Info>& models, const std::string& key)
{
    for (const Info& info : models)
        if (key == info.key)
            return &info;
    return nullptr;
}

template <class Info, class Model>
const Info& modelInfo(const std::vector<Info>& models, Model model)
{
    for (const Info& info : models)
        if (info.model == model)
            return info;
    throw std::invalid_argument("unknown model");
}

namespace MarloDives {

using Bytes = std::vector<uint8_t>;

enum class Model { Ulvo, RimoX, SelvaX, NuvexT };

// Header versions: the SelvaX's first version has a two-gas (108 bytes)
// and a three-gas (114 bytes) form, told apart by the tag.
enum class Version { V1, V1ThreeGases, V2 };

struct ModelInfo {
    Model model;
    const char* key;   // device class key
    uint8_t code;      // device type byte of the identity answer
    const char* name;  // identification name
    const char* entry; // the shipped mapping entry
    std::vector<Version> versions;
};

inline const std::vector<ModelInfo>& models()
{
    static const std::vector<ModelInfo> list = {
        {Model::Ulvo, "UlvoDevice", 28, "MARLO", "Vaskel MARLO", {Version::V1, Version::V2}},
        {Model::RimoX, "RimoXDevice", 25, "RimoX", "Vaskel RimoX", {Version::V1, Version::V2}},
        {Model::SelvaX, "SelvaXDevice", 26, "SelvaX", "Vaskel SelvaX",
         {Version::V1, Version::V1ThreeGases, Version::V2}},
        {Model::NuvexT, "NuvexTDevice", 27, "NuvexT", "Vaskel NuvexT", {Version::V1}},
    };
    return list;
}

// The model of a class key; null for any other key.
inline const ModelInfo* findModel(const std::string& key)
{
    return modelWithKey(models(), key);
}

inline const ModelInfo& info(Model model)
{
    return modelInfo(models(), model);
}

// Memory layout shared by the family.
constexpr uint16_t kLogStart = 400;
constexpr uint16_t kLogSize = 60000;
constexpr unsigned kSerialAddress = 36;

// Device mode codes written by the builders (the same on every model).
constexpr uint8_t kModeAir = 0;
constexpr uint8_t kModeEan = 1;

struct Dive {
    uint16_t year = 2016;
    uint8_t month = 5, day = 4, hour = 10, minute = 20, second = 30;
    Version version = Version::V1;
    uint8_t mode = kModeAir;
    uint8_t startGas = 0;  // gas index at the start, from 0
    uint8_t interval = 10; // seconds between samples
    uint8_t surfaceHours = 1, surfaceMinutes = 30;
    uint16_t usedPressure = 0xFFFF; // none
    // Depth in centimetres of the samples 1, 2, ... (sample 0 is the
    // header's, at the surface); every third also carries a temperature.
    std::vector<uint16_t> depthsCm;

    uint16_t maxDepthCm() const
    {
        uint16_t m = 0;
        for (uint16_t d : depthsCm)
            m = d > m ? d : m;
        return m;
    }
    uint16_t avgDepthCm() const
    {
        uint32_t sum = 0;
        for (uint16_t d : depthsCm)
            sum += d;
        return depthsCm.empty() ? 0 : uint16_t(sum / depthsCm.size());
    }
    uint16_t durationS() const { return uint16_t(depthsCm.size() * interval); }
    // "header.DateTime" as the decoders write it.
    std::string dateTime() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(year), unsigned(month),
                      unsigned(day), unsigned(hour), unsigned(minute), unsigned(second));
        return text;
    }
    // Temperature in whole degrees Celsius of sample i (1-based) when it has one.
    static bool hasTemperature(std::size_t i) { return i % 3 == 0; }
    int8_t temperatureC(std::size_t i) const { return int8_t(24 - depthsCm[i - 1] / 500); }
};

// Header layout of one model and version: field offsets from the tag,
// -1 for a field the layout does not have.
struct Layout {
    uint32_t tag;
    uint16_t size; // bytes before the descriptors
    int usedPressure, year, surfaceHours, mode, interval, number, numberWidth, conservatism, altitude;
    int previousDepth, days, surfacePressure, battery, startGas, setPoint, reset;
    int flags, state, startCns, startOtu, startTissues, startBgmN, startBgmHe;
    int endCns, endOtu, endTissues, endBgmN, endBgmHe;
    int tissues;      // tissue values per set
    bool heliumPairs; // tissues stored as {nitrogen, helium} pairs
    int diluents, gases, gasCount, gasRecord, count;
    int bottomTime, ascentTime, transition;
};

inline Layout layout(Model model, Version version)
{
    const bool v2 = version == Version::V2;
    switch (model) {
    case Model::Ulvo: {
        const int s = v2 ? 2 : 0; // version 2 inserts one word at 50
        return {v2 ? 0x18924062u : 0x18922062u, uint16_t(v2 ? 262 : 260),
                18, 22, 30, 32, 33, 34, 2, 36, 37,
                38, 40, 42, 44, 48, 49, v2 ? 50 : -1,
                50 + s, 54 + s, 56 + s, 58 + s, 60 + s, 120 + s, 122 + s,
                124 + s, 126 + s, 128 + s, 188 + s, 190 + s,
                15, true,
                192 + s, 210 + s, 8, 6, 258 + s,
                14, 16, 29};
    }
    case Model::RimoX:
        if (v2)
            return {0x18724062u, 110, 14, 18, 26, 28, 29, 30, 1, 32, 33, 34, 36, 38, 40, 44, -1, 46,
                    48, 52, 54, 56, 58, 76, -1, 78, 80, 82, 100, -1, 9, false, -1, 102, 1, 4, 108, -1, -1, -1};
        return {0x1871C062u, 102, 14, 18, 26, 28, 29, 30, 1, 32, 33, -1, -1, 34, 36, 39, -1, -1,
                40, 44, 46, 48, 50, 68, -1, 70, 72, 74, 92, -1, 9, false, -1, 94, 1, 4, 100, -1, -1, -1};
    case Model::SelvaX:
        if (v2)
            return {0x18724062u, 122, 14, 18, 26, 28, 29, 30, 1, 32, 33, 34, 36, 38, 40, 44, -1, 46,
                    48, 52, 54, 56, 58, 76, -1, 78, 80, 82, 100, -1, 9, false, -1, 102, 3, 6, 120, -1, -1, -1};
        if (version == Version::V1ThreeGases)
            return {0x1871C063u, 114, 14, 18, 26, 28, 29, 30, 1, 32, 33, -1, -1, 34, 36, 39, -1, -1,
                    40, 44, 46, 48, 50, 68, -1, 70, 72, 74, 92, -1, 9, false, -1, 94, 3, 6, 112, -1, -1, -1};
        return {0x1871C062u, 108, 14, 18, 26, 28, 29, 30, 1, 32, 33, -1, -1, 34, 36, 39, -1, -1,
                40, 44, 46, 48, 50, 68, -1, 70, 72, 74, 92, -1, 9, false, -1, 94, 2, 6, 106, -1, -1, -1};
    case Model::NuvexT:
        return {0x1871C062u, 184, 14, 18, 26, 28, 29, 30, 1, 32, 33, -1, -1, 34, 36, 39, -1, -1,
                40, 44, 46, 48, 50, 86, 88, 90, 92, 94, 130, 132, 9, true, -1, 134, 8, 6, 182, -1, -1, -1};
    }
    throw std::invalid_argument("unknown model");
}

// The header of a log (block 0) as the device writes it: the tag and the
// fields at the offsets of the model's layout for the version, set by name.
// A fresh header starts at 2016-05-04 10:20:30 in Air mode with
// conservatism 0, a sample interval of 10 s and no used tank pressure
// (0xFFFF); everything else is 0. A setter of a field the layout does not
// have throws std::logic_error.
class HeaderBytes {
public:
    using Model = MarloDives::Model;

    static constexpr uint32_t kUlvoTagV1 = 0x18922062;
    static constexpr uint32_t kUlvoTagV2 = 0x18924062;
    static constexpr uint32_t kTechnicalTagV1 = 0x1871C062; // RimoX, NuvexT, SelvaX with two gases
    static constexpr uint32_t kSelvaXTagV1Three = 0x1871C063;
    static constexpr uint32_t kTechnicalTagV2 = 0x18724062; // RimoX, SelvaX

    // Device dive mode bytes.
    enum : uint8_t { kAir = 0, kEan = 1, kGauge = 2, kFree = 3, kMixed = 4, kCcr = 5 };

    HeaderBytes(Model model, Version version)
        : m_model(model), m_layout(layout(model, version)), m_bytes(m_layout.size, 0)
    {
        if (model == Model::NuvexT && version != Version::V1)
            throw std::invalid_argument("the NuvexT has one header version");
        tag(m_layout.tag);
        start(2016, 5, 4, 10, 20, 30);
        sampleInterval(10);
        conservatismByte(2);
        usedPressure(0xFFFF);
    }
    // Version 1 or 2 (a SelvaX's version 1 with two gases).
    static HeaderBytes of(Model model, int version)
    {
        if (version != 1 && version != 2)
            throw std::invalid_argument("header versions are 1 and 2");
        return HeaderBytes(model, version == 2 ? Version::V2 : Version::V1);
    }
    static HeaderBytes ulvo(int version) { return of(Model::Ulvo, version); }
    static HeaderBytes rimoX(int version) { return of(Model::RimoX, version); }

    Model model() const { return m_model; }
    const Layout& fields() const { return m_layout; }
    // Bytes the header occupies; the descriptors follow.
    std::size_t size() const { return m_bytes.size(); }

    HeaderBytes& tag(uint32_t value) { return put32(0, value); }
    HeaderBytes& start(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
    {
        put16(m_layout.year, year);
        const uint8_t rest[] = {month, day, hour, minute, second};
        for (int i = 0; i < 5; ++i)
            put8(m_layout.year + 2 + i, rest[i]);
        return *this;
    }
    HeaderBytes& depths(uint16_t maxCm, uint16_t avgCm) { return put16(8, maxCm).put16(10, avgCm); }
    HeaderBytes& duration(uint16_t seconds) { return put16(12, seconds); }
    // Ulvo only: the algorithm's bottom and ascent times in minutes.
    HeaderBytes& algorithmTimes(uint16_t bottom, uint16_t ascent)
    {
        return put16(need(m_layout.bottomTime), bottom).put16(need(m_layout.ascentTime), ascent);
    }
    HeaderBytes& usedPressure(uint16_t raw) { return put16(m_layout.usedPressure, raw); }
    HeaderBytes& surfaceTime(uint8_t hours, uint8_t minutes)
    {
        return put8(m_layout.surfaceHours, hours).put8(m_layout.surfaceHours + 1, minutes);
    }
    HeaderBytes& mode(uint8_t code) { return put8(m_layout.mode, code); }
    HeaderBytes& sampleInterval(uint8_t seconds) { return put8(m_layout.interval, seconds); }
    HeaderBytes& numberInSeries(uint16_t n)
    {
        return m_layout.numberWidth == 2 ? put16(m_layout.number, n) : put8(m_layout.number, uint8_t(n));
    }
    // The stored byte: conservatism + 2.
    HeaderBytes& conservatismByte(uint8_t raw) { return put8(m_layout.conservatism, raw); }
    HeaderBytes& altitude(uint8_t code) { return put8(m_layout.altitude, code); }
    HeaderBytes& transitionDepth(uint8_t code) { return put8(need(m_layout.transition), code); }
    HeaderBytes& previousDepth(uint16_t cm) { return put16(need(m_layout.previousDepth), cm); }
    HeaderBytes& daysInSeries(uint8_t days) { return put8(need(m_layout.days), days); }
    HeaderBytes& surfacePressure(uint16_t raw) { return put16(m_layout.surfacePressure, raw); }
    HeaderBytes& battery(uint16_t millivolts) { return put16(m_layout.battery, millivolts); }
    // The gas in use at the start (Ulvo: bit 7 closed circuit on a low set
    // point, whose PO2 is setPoint).
    HeaderBytes& startGas(uint8_t raw) { return put8(m_layout.startGas, raw); }
    HeaderBytes& setPoint(uint8_t po2) { return put8(need(m_layout.setPoint), po2); }
    HeaderBytes& resetMinutes(uint16_t minutes) { return put16(need(m_layout.reset), minutes); }
    HeaderBytes& startState(uint8_t state) { return put8(m_layout.state, state); }
    HeaderBytes& startFlags(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        const int at = m_layout.flags;
        return put8(at, a).put8(at + 1, b).put8(at + 2, c).put8(at + 3, d);
    }
    HeaderBytes& cns(uint16_t start, uint16_t end) { return put16(m_layout.startCns, start).put16(m_layout.endCns, end); }
    HeaderBytes& otu(uint16_t start, uint16_t end) { return put16(m_layout.startOtu, start).put16(m_layout.endOtu, end); }
    // Tissue i at the start and the end: the nitrogen value, and on the
    // models with helium tissues the helium value beside it.
    HeaderBytes& tissue(int i, uint16_t startN, uint16_t endN, uint16_t startHe = 0, uint16_t endHe = 0)
    {
        if (i < 0 || i >= m_layout.tissues)
            throw std::out_of_range("no such tissue");
        const int step = m_layout.heliumPairs ? 4 : 2;
        put16(m_layout.startTissues + step * i, startN).put16(m_layout.endTissues + step * i, endN);
        if (m_layout.heliumPairs)
            put16(m_layout.startTissues + step * i + 2, startHe).put16(m_layout.endTissues + step * i + 2, endHe);
        return *this;
    }
    HeaderBytes& bgm(uint16_t startN, uint16_t endN, uint16_t startHe = 0, uint16_t endHe = 0)
    {
        put16(m_layout.startBgmN, startN).put16(m_layout.endBgmN, endN);
        if (m_layout.heliumPairs)
            put16(m_layout.startBgmHe, startHe).put16(m_layout.endBgmHe, endHe);
        return *this;
    }
    // Gas mixture k: state (0 off, 1 primary, 2 secondary), oxygen and
    // helium percent, PO2 limit (the RimoX has one mixture).
    HeaderBytes& mixture(int k, uint8_t state, uint8_t oxygen, uint8_t helium, uint8_t po2)
    {
        if (k < 0 || k >= m_layout.gasCount)
            throw std::out_of_range("no such gas entry");
        const int at = m_layout.gases + m_layout.gasRecord * k;
        return put8(at, state).put8(at + 1, oxygen).put8(at + 2, helium).put8(at + 3, po2);
    }
    // Ulvo: diluent k (state 3 in use).
    HeaderBytes& diluent(int k, uint8_t state, uint8_t oxygen, uint8_t helium)
    {
        if (k < 0 || k >= 3)
            throw std::out_of_range("no such diluent");
        const int at = need(m_layout.diluents) + 6 * k;
        return put8(at, state).put8(at + 1, oxygen).put8(at + 2, helium);
    }
    // The stored descriptor count; block() sets it from its list unless
    // this was called (damaged headers).
    HeaderBytes& descriptorCount(uint8_t n)
    {
        m_countSet = true;
        return put8(m_layout.count, n);
    }

    HeaderBytes& put8(int at, uint8_t v)
    {
        m_bytes.at(std::size_t(need(at))) = v;
        return *this;
    }
    HeaderBytes& put16(int at, uint16_t v) { return put8(at, uint8_t(v)).put8(at + 1, uint8_t(v >> 8)); }
    HeaderBytes& put32(int at, uint32_t v) { return put16(at, uint16_t(v)).put16(at + 2, uint16_t(v >> 16)); }

    // The header alone (the block's payload without descriptors).
    const Bytes& bytes() const { return m_bytes; }
    // The header block: id 0, the header, the descriptors.
    Bytes block(const std::vector<DiveBlocks::Descriptor>& list) const
    {
        HeaderBytes copy = *this;
        if (!m_countSet)
            copy.put8(m_layout.count, uint8_t(list.size()));
        const Bytes d = DiveBlocks::descriptors(list);
        Bytes out;
        out.reserve(1 + copy.m_bytes.size() + d.size());
        out.push_back(DiveBlocks::kHeader);
        out.insert(out.end(), copy.m_bytes.begin(), copy.m_bytes.end());
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }
    // With one one-byte descriptor of rate 1 ('d').
    Bytes block() const { return block({{'d', 1, DiveBlocks::flags(0, 0, false)}}); }

private:
    static int need(int at)
    {
        if (at < 0)
            throw std::logic_error("this header has no such field");
        return at;
    }

    Model m_model;
    Layout m_layout;
    Bytes m_bytes;
    bool m_countSet = false;
};

// The sample parameters every dive declares: depth (u16, centimetres) each
// sample, temperature (s8, degrees) every third.
inline std::vector<DiveBlocks::Descriptor> descriptors()
{
    return {{'d', 1, DiveBlocks::flags(1, 6, false)}, {'t', 3, DiveBlocks::flags(0, 0, true)}};
}

// The header of `dive` in its model's layout for the dive's version, with
// the realistic values of a device in use.
inline HeaderBytes header(Model model, const Dive& dive)
{
    HeaderBytes h(model, dive.version);
    const Layout& L = h.fields();
    h.depths(dive.maxDepthCm(), dive.avgDepthCm()).duration(dive.durationS()).usedPressure(dive.usedPressure);
    h.start(dive.year, dive.month, dive.day, dive.hour, dive.minute, dive.second);
    h.surfaceTime(dive.surfaceHours, dive.surfaceMinutes).mode(dive.mode).sampleInterval(dive.interval);
    h.numberInSeries(1).conservatismByte(2).altitude(0).surfacePressure(1013).battery(3300).startGas(dive.startGas);
    if (L.previousDepth >= 0)
        h.previousDepth(1850);
    if (L.days >= 0)
        h.daysInSeries(1);
    if (L.setPoint >= 0)
        h.setPoint(13);
    if (L.reset >= 0)
        h.resetMinutes(600);
    if (L.bottomTime >= 0)
        h.algorithmTimes(40, 3);
    if (L.transition >= 0)
        h.transitionDepth(18);
    h.startState(0x01).cns(300, 1200).otu(12, 45);
    for (int i = 0; i < L.tissues; ++i)
        h.tissue(i, uint16_t(750 + 10 * i), uint16_t(900 + 20 * i));
    h.bgm(65535, 60000, 65535, 65535);
    for (int k = 0; k < 3 && L.diluents >= 0; ++k)
        h.diluent(k, 0, 21, 0); // off
    // Gas records: the first two in use (32 % and 50 % oxygen), the others off.
    for (int k = 0; k < L.gasCount; ++k)
        h.mixture(k, uint8_t(k < 2 ? k + 1 : 0), uint8_t(k == 0 ? 32 : k == 1 ? 50 : 21), 0, uint8_t(k == 1 ? 16 : 14));
    return h;
}

// The sample block of the dive's samples first to first + n - 1 (from 1):
// each depth in two bytes, low first, and on every third sample the
// temperature byte.
inline Bytes sampleBlock(const Dive& dive, std::size_t first, std::size_t n)
{
    Bytes values;
    for (std::size_t i = first; i < first + n; ++i) {
        values.push_back(uint8_t(dive.depthsCm[i - 1]));
        values.push_back(uint8_t(dive.depthsCm[i - 1] >> 8));
        if (Dive::hasTemperature(i))
            values.push_back(uint8_t(dive.temperatureC(i)));
    }
    return DiveBlocks::samples(uint16_t(first), uint16_t(n), values);
}

// One dive's log payload: the header block with its descriptors, the
// samples in blocks of 60, a bookmark a minute in and the closing state.
inline Bytes diveBlocks(Model model, const Dive& dive)
{
    Bytes out = header(model, dive).block(descriptors());
    const std::size_t count = dive.depthsCm.size();
    for (std::size_t first = 1; first <= count; first += 60) {
        const std::size_t n = std::min<std::size_t>(60, count + 1 - first);
        const Bytes block = sampleBlock(dive, first, n);
        out.insert(out.end(), block.begin(), block.end());
        if (first == 1 && count >= 6) {
            // Five samples in, the bookmark 3 s after the current sample.
            const Bytes mark = DiveBlocks::bookmark(3);
            out.insert(out.end(), mark.begin(), mark.end());
        }
    }
    const Bytes end = DiveBlocks::state(0x00, 0);
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// `count` dives a day apart, cycling through the model's header versions
// and between air and nitrox: each goes down to between 18 and 30 m and
// back within 25 to 45 minutes.
inline std::vector<Dive> standardDives(Model model, int count = 3)
{
    const std::vector<Version>& versions = info(model).versions;
    std::vector<Dive> dives;
    for (int k = 0; k < count; ++k) {
        Dive dive;
        dive.year = 2016;
        dive.month = uint8_t(5 + k / 28);
        dive.day = uint8_t(1 + k % 28);
        dive.hour = uint8_t(9 + k % 8);
        dive.minute = uint8_t((k * 17) % 60);
        dive.second = uint8_t((k * 7) % 60);
        dive.version = versions[std::size_t(k) % versions.size()];
        dive.mode = k % 2 == 1 ? kModeEan : kModeAir;
        dive.startGas = dive.mode == kModeEan ? 1 : 0;
        dive.usedPressure = k % 2 == 0 ? uint16_t(120 + k) : 0xFFFF;
        const int samples = (25 + (k * 7) % 21) * 60 / dive.interval;
        const int bottom = 1800 + (k * 400) % 1300;
        for (int i = 1; i <= samples; ++i) {
            const int fromEnd = samples - i;
            const int down = std::min(i, fromEnd) * 60; // 60 cm per sample down and up
            dive.depthsCm.push_back(uint16_t(std::min(down, bottom)));
        }
        dives.push_back(std::move(dive));
    }
    return dives;
}

// A 0xFF-filled memory holding the serial-number bytes at
// `serialAddress` and a log ring at [logStart, logStart + logSize) with the
// dives' payloads in order, laid so that the second straddles the ring's
// end (a device that has gone round its ring once).
inline Bytes straddlingImage(uint16_t logStart, uint16_t logSize, std::size_t serialAddress,
                             const std::vector<Bytes>& payloads, const uint8_t (&serial)[4])
{
    DiveRingImage ring(logStart, logSize, 0xFF);
    uint32_t total = 0;
    for (const Bytes& payload : payloads)
        total += uint32_t(payload.size() + DiveRingImage::kLinkSize);
    if (total >= ring.ringLength())
        throw std::invalid_argument("dives do not fit the log ring");
    uint32_t before = 0;
    if (!payloads.empty())
        before += uint32_t(payloads[0].size() + DiveRingImage::kLinkSize);
    if (payloads.size() > 1)
        before += uint32_t(payloads[1].size() + DiveRingImage::kLinkSize) / 2;
    const uint16_t tail = ring.advance(ring.ringStart(), ring.ringLength() - before);
    ring.layDives(tail, payloads);
    Bytes image = ring.image();
    std::memcpy(image.data() + serialAddress, serial, 4);
    return image;
}

// The whole EEPROM: the serial-number bytes and the log ring holding the
// dives in order, the second straddling the ring's end.
inline Bytes memoryImage(Model model, const std::vector<Dive>& dives, const uint8_t (&serial)[4])
{
    std::vector<Bytes> payloads;
    for (const Dive& dive : dives)
        payloads.push_back(diveBlocks(model, dive));
    return straddlingImage(kLogStart, kLogSize, kSerialAddress, payloads, serial);
}

} // namespace MarloDives
} // namespace TestSupport
