#pragma once
// Memory images of the Marlo-upgrade dive computers (Ulvo, RimoX, SelvaX,
// NuvexT): each model's log header written byte by byte from the device's
// layout for each of its versions, a dive's blocks (header, descriptors,
// samples, a bookmark) and the whole 64 KiB EEPROM with the serial number
// and the log ring. Header-only: the dive simulator, the tests and the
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
    for (const ModelInfo& info : models())
        if (key == info.key)
            return &info;
    return nullptr;
}

inline const ModelInfo& info(Model model)
{
    for (const ModelInfo& i : models())
        if (i.model == model)
            return i;
    throw std::invalid_argument("unknown model");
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

// The sample parameters every dive declares: depth (u16, centimetres) each
// sample, temperature (s8, degrees) every third.
inline std::vector<DiveBlocks::Descriptor> descriptors()
{
    return {{'d', 1, DiveBlocks::flags(1, 6, false)}, {'t', 3, DiveBlocks::flags(0, 0, true)}};
}

// The header of `dive` in its model's layout for the dive's version: the
// header length in bytes, the parameter count set, no descriptors.
inline Bytes header(Model model, const Dive& dive, uint8_t parameterCount)
{
    const Layout L = layout(model, dive.version);
    Bytes h(L.size, 0);
    auto put8 = [&h](int at, unsigned v) {
        if (at >= 0)
            h[std::size_t(at)] = uint8_t(v);
    };
    auto put16 = [&h](int at, unsigned v) {
        if (at >= 0) {
            h[std::size_t(at)] = uint8_t(v);
            h[std::size_t(at) + 1] = uint8_t(v >> 8);
        }
    };
    put16(0, L.tag & 0xFFFF);
    put16(2, L.tag >> 16);
    put16(8, dive.maxDepthCm());
    put16(10, dive.avgDepthCm());
    put16(12, dive.durationS());
    put16(L.usedPressure, dive.usedPressure);
    put16(L.year, dive.year);
    put8(L.year + 2, dive.month);
    put8(L.year + 3, dive.day);
    put8(L.year + 4, dive.hour);
    put8(L.year + 5, dive.minute);
    put8(L.year + 6, dive.second);
    put8(L.surfaceHours, dive.surfaceHours);
    put8(L.surfaceHours + 1, dive.surfaceMinutes);
    put8(L.mode, dive.mode);
    put8(L.interval, dive.interval);
    if (L.numberWidth == 2)
        put16(L.number, 1);
    else
        put8(L.number, 1);
    put8(L.conservatism, 2); // conservatism 0
    put8(L.altitude, 0);
    put16(L.previousDepth, 1850);
    put8(L.days, 1);
    put16(L.surfacePressure, 1013);
    put16(L.battery, 3300);
    put8(L.startGas, dive.startGas);
    put8(L.setPoint, 13);
    put16(L.reset, 600);
    put16(L.bottomTime, 40);
    put16(L.ascentTime, 3);
    put8(L.transition, 18);
    put8(L.state, 0x01);
    put16(L.startCns, 300);
    put16(L.startOtu, 12);
    put16(L.endCns, 1200);
    put16(L.endOtu, 45);
    const int step = L.heliumPairs ? 4 : 2;
    for (int i = 0; i < L.tissues; ++i) {
        put16(L.startTissues + step * i, 750 + 10 * i);
        put16(L.endTissues + step * i, 900 + 20 * i);
        if (L.heliumPairs) {
            put16(L.startTissues + step * i + 2, 0);
            put16(L.endTissues + step * i + 2, 0);
        }
    }
    put16(L.startBgmN, 65535);
    put16(L.startBgmHe, 65535);
    put16(L.endBgmN, 60000);
    put16(L.endBgmHe, 65535);
    for (int k = 0; k < 3 && L.diluents >= 0; ++k) {
        put8(L.diluents + 6 * k, 0); // off
        put8(L.diluents + 6 * k + 1, 21);
    }
    // Gas records: the first two in use (32 % and 50 % oxygen), the others off.
    for (int k = 0; k < L.gasCount; ++k) {
        const int at = L.gases + L.gasRecord * k;
        put8(at, k < 2 ? k + 1 : 0);
        put8(at + 1, k == 0 ? 32 : k == 1 ? 50 : 21);
        put8(at + 2, 0);
        put8(at + 3, k == 1 ? 16 : 14);
        if (L.gasRecord == 6)
            put16(at + 4, 0);
    }
    put8(L.count, parameterCount);
    return h;
}

// One dive's log payload: the header block with its descriptors, the
// samples in blocks of 60, a bookmark a minute in and the closing state.
inline Bytes diveBlocks(Model model, const Dive& dive)
{
    const std::vector<DiveBlocks::Descriptor> list = descriptors();
    Bytes out = {DiveBlocks::kHeader};
    const Bytes h = header(model, dive, uint8_t(list.size()));
    out.insert(out.end(), h.begin(), h.end());
    const Bytes d = DiveBlocks::descriptors(list);
    out.insert(out.end(), d.begin(), d.end());
    const std::size_t count = dive.depthsCm.size();
    for (std::size_t first = 1; first <= count; first += 60) {
        const std::size_t n = std::min<std::size_t>(60, count + 1 - first);
        Bytes values;
        for (std::size_t i = first; i < first + n; ++i) {
            values.push_back(uint8_t(dive.depthsCm[i - 1]));
            values.push_back(uint8_t(dive.depthsCm[i - 1] >> 8));
            if (Dive::hasTemperature(i))
                values.push_back(uint8_t(dive.temperatureC(i)));
        }
        const Bytes block = DiveBlocks::samples(uint16_t(first), uint16_t(n), values);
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

// The whole EEPROM: the serial-number bytes and the log ring holding the
// dives in order, laid so that the second straddles the ring's end (a
// device that has gone round its ring once).
inline Bytes memoryImage(Model model, const std::vector<Dive>& dives, const uint8_t (&serial)[4])
{
    DiveRingImage ring(kLogStart, kLogSize, 0xFF);
    std::vector<Bytes> payloads;
    uint32_t total = 0;
    for (const Dive& dive : dives) {
        payloads.push_back(diveBlocks(model, dive));
        total += uint32_t(payloads.back().size() + DiveRingImage::kLinkSize);
    }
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
    std::memcpy(image.data() + kSerialAddress, serial, 4);
    return image;
}

} // namespace MarloDives
} // namespace TestSupport
