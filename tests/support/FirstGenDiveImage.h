#pragma once
// Memory images of the 32 KiB CSP dive computers: the first generation
// (Rimo, Selva, Nuvex), the Nerith and the Kestrum line. Each model's log
// header written byte by byte from the device's layout, a dive's blocks
// (header, descriptors, samples, a bookmark, an ascent alarm on and off)
// and the EEPROM with the serial number at 35 and the log ring in
// [400, 32766). Header-only: the dive simulator, the tests and the benchmark
// share it.
//
// The dives are those of the Marlo-upgrade images (MarloDives::Dive): the
// same depths, temperatures, modes and start times, so one check of a
// stored dive serves both families. The builders write what a device
// writes, independently of the decoders.

#include "DiveRingImage.h"
#include "MarloDiveImage.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {
namespace FirstGenDives {

using Bytes = std::vector<uint8_t>;
using Dive = MarloDives::Dive;

enum class Model { Rimo, Selva, Nuvex, Nerith, Kestrum3 };

struct ModelInfo {
    Model model;
    const char* key;   // device class key
    uint8_t code;      // device type byte of the identity answer
    const char* name;  // identification name
    const char* entry; // the shipped mapping entry
    // The entry's line turns around "RUZ2": a 700 ms rest after each request.
    bool ruz2;
};

inline const std::vector<ModelInfo>& models()
{
    static const std::vector<ModelInfo> list = {
        {Model::Rimo, "Rimo", 18, "Rimo", "Vaskel Rimo", false},
        {Model::Selva, "Selva", 15, "Selva", "Vaskel Selva", false},
        {Model::Nuvex, "Nuvex", 14, "Nuvex", "Vaskel Nuvex", false},
        {Model::Nerith, "Nerith", 21, "Nerith", "Vaskel Nerith", true},
        {Model::Kestrum3, "Kestrum3", 20, "Kestrum3", "Vaskel Kestrum 3", true},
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

// Memory layout shared by the five models.
constexpr uint32_t kMemorySize = 32768;
constexpr uint16_t kLogStart = 400;
constexpr uint16_t kLogSize = 32366;
constexpr unsigned kSerialAddress = 35;
// 9600 baud with 8 data bits, no parity and 1 stop bit: ten bit times a byte.
constexpr std::size_t kRate9600 = 960;
// The memory read's packets.
constexpr unsigned kPacket = 120;

constexpr uint32_t kFirstGenTag = 0x16629061; // Selva, Nuvex and the Kestrum line
constexpr uint32_t kRimoTag = 0x1662A061;
constexpr uint32_t kNerithTag = 0x18919062;

// The dive time as the model stores it comes back in seconds: whole minutes,
// except on the Rimo, which counts seconds.
inline uint32_t storedDurationS(Model model, const Dive& dive)
{
    return model == Model::Rimo ? dive.durationS() : dive.durationS() / 60u * 60u;
}

// The gas number of the first sample's gas switch in EAN mode: the Nerith
// names its start gas, the others always start on gas 1.
inline int startGasNumber(Model model, const Dive& dive)
{
    return model == Model::Nerith ? dive.startGas + 1 : 1;
}

// The header of `dive` in its model's layout, the parameter count set, no
// descriptors.
inline Bytes header(Model model, const Dive& dive, uint8_t parameterCount)
{
    const bool nerith = model == Model::Nerith;
    const bool rimo = model == Model::Rimo;
    Bytes h(nerith ? 133 : rimo ? 60 : 59, 0);
    auto put16 = [&h](int at, unsigned v) {
        h[std::size_t(at)] = uint8_t(v);
        h[std::size_t(at) + 1] = uint8_t(v >> 8);
    };
    const uint32_t tag = nerith ? kNerithTag : rimo ? kRimoTag : kFirstGenTag;
    put16(0, tag & 0xFFFF);
    put16(2, tag >> 16);
    put16(8, dive.maxDepthCm());
    const unsigned duration = rimo ? dive.durationS() : dive.durationS() / 60u;
    if (nerith) {
        put16(10, dive.avgDepthCm());
        put16(12, duration);
        put16(14, dive.usedPressure);
        h[16] = 37;        // OLF
        put16(17, 12800);  // CNS
        put16(19, 256);    // OTU
        h[22] = dive.hour, h[23] = dive.minute, h[24] = dive.second;
        put16(25, dive.year);
        h[27] = dive.month, h[28] = dive.day;
        h[29] = dive.interval;
        h[30] = dive.mode;
        h[31] = 1; // number in series
        h[32] = dive.surfaceHours, h[33] = dive.surfaceMinutes;
        h[34] = 2; // conservatism 0
        h[35] = 0; // altitude class
        h[37] = dive.startGas;
        put16(39, 60000);
        put16(41, 65535);
        h[46] = 0x01; // start state
        for (int i = 0; i < 9; ++i) {
            put16(47 + 4 * i, 750 + 10 * i);
            put16(49 + 4 * i, 0);
        }
        // Eight gas entries: the first two in use (32 % and 50 % oxygen).
        for (int k = 0; k < 8; ++k) {
            uint8_t* e = &h[83 + 6 * k];
            e[0] = uint8_t(k < 2 ? k + 1 : 0);
            e[1] = uint8_t(k == 0 ? 32 : k == 1 ? 50 : 21);
            e[2] = 0;
            e[3] = uint8_t(k == 1 ? 16 : 14);
        }
        h[131] = parameterCount;
        return h;
    }
    put16(10, duration);
    put16(12, dive.usedPressure);
    h[14] = 37; // OLF
    h[16] = dive.hour, h[17] = dive.minute, h[18] = dive.second;
    put16(19, dive.year);
    h[21] = dive.month, h[22] = dive.day;
    h[23] = dive.interval;
    h[24] = dive.mode;
    h[25] = 1; // number in series
    h[26] = dive.surfaceHours, h[27] = dive.surfaceMinutes;
    h[29] = 2; // conservatism
    h[30] = 0; // altitude
    h[31] = 1; // gauge pressure on
    // Oxygen of the gases: 32 % and 50 % (the Rimo has one gas).
    h[32] = 32;
    if (!rimo)
        h[33] = 50;
    for (int i = 0; i < 9; ++i)
        put16(36 + 2 * i, 100 + 10 * i);
    h[rimo ? 57 : 56] = 0x01; // start state
    h[rimo ? 58 : 57] = parameterCount;
    return h;
}

// One dive's log payload: the header block with its descriptors, the
// samples in blocks of 60, after the first block a bookmark and an ascent
// alarm, after the second the alarm's end, and the closing state.
inline Bytes diveBlocks(Model model, const Dive& dive)
{
    const std::vector<DiveBlocks::Descriptor> list = MarloDives::descriptors();
    Bytes out = {DiveBlocks::kHeader};
    const Bytes h = header(model, dive, uint8_t(list.size()));
    out.insert(out.end(), h.begin(), h.end());
    const Bytes d = DiveBlocks::descriptors(list);
    out.insert(out.end(), d.begin(), d.end());
    const std::size_t count = dive.depthsCm.size();
    int block = 0;
    for (std::size_t first = 1; first <= count; first += 60, ++block) {
        const std::size_t n = std::min<std::size_t>(60, count + 1 - first);
        Bytes blocks = MarloDives::sampleBlock(dive, first, n);
        if (block == 0 && count >= 6)
            blocks = DiveBlocks::join({blocks, DiveBlocks::bookmark(3), DiveBlocks::alarm(0x04, 5)});
        else if (block == 1)
            blocks = DiveBlocks::join({blocks, DiveBlocks::alarm(0x84, 2)});
        out.insert(out.end(), blocks.begin(), blocks.end());
    }
    const Bytes end = DiveBlocks::state(0x00, 0);
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// `count` dives a day apart, between air and nitrox, each down to between
// 18 and 30 m and back within 25 to 45 minutes (the Marlo-upgrade images'
// dives, the header versions aside).
inline std::vector<Dive> standardDives(Model, int count = 3)
{
    return MarloDives::standardDives(MarloDives::Model::NuvexT, count);
}

// The EEPROM (the simulator's 64 KiB, the last half never read): the
// serial-number bytes and the log ring holding the dives in order, laid so
// that the second straddles the ring's end.
inline Bytes memoryImage(Model model, const std::vector<Dive>& dives, const uint8_t (&serial)[4])
{
    std::vector<Bytes> payloads;
    for (const Dive& dive : dives)
        payloads.push_back(diveBlocks(model, dive));
    return MarloDives::straddlingImage(kLogStart, kLogSize, kSerialAddress, payloads, serial);
}

} // namespace FirstGenDives
} // namespace TestSupport
