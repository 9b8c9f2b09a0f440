#pragma once
// Builds the header block (block 0) of a Marlo-upgrade dive log as the
// device writes it: the model's tag and the fields at the model's and the
// version's offsets, set by name. Header-only, for the header tests, the
// dive simulator's memory images, the fuzz seeds and the benchmark.
//
// The offsets are written out here on their own, not taken from the
// decoder's tables, so a wrong offset in one is not mirrored by the other.
//
//   block = u8 0, the header (tag first), 3 bytes per sample descriptor
//
// Defaults: a start of 2016-05-04 10:20:30, Air mode, conservatism 0,
// a sample interval of 10 s, no used tank pressure (0xFFFF), everything
// else 0.

#include "support/DiveRingImage.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace TestSupport {

class MarloHeaderBytes {
public:
    using Bytes = std::vector<uint8_t>;
    enum class Model { Ulvo, RimoX, SelvaX, NuvexT };

    static constexpr uint32_t kUlvoTagV1 = 0x18922062;
    static constexpr uint32_t kUlvoTagV2 = 0x18924062;
    static constexpr uint32_t kTechnicalTagV1 = 0x1871C062; // RimoX, NuvexT, SelvaX with two gases
    static constexpr uint32_t kSelvaXTagV1Three = 0x1871C063;
    static constexpr uint32_t kTechnicalTagV2 = 0x18724062; // RimoX, SelvaX

    // Device dive mode bytes.
    enum : uint8_t { kAir = 0, kEan = 1, kGauge = 2, kFree = 3, kMixed = 4, kCcr = 5 };

    // Version 1 or 2 (SelvaX version 1 keeps two gases; threeGases() for the
    // other version 1 tag).
    static MarloHeaderBytes ulvo(int version) { return MarloHeaderBytes(Model::Ulvo, version); }
    static MarloHeaderBytes rimoX(int version) { return MarloHeaderBytes(Model::RimoX, version); }
    static MarloHeaderBytes selvaX(int version) { return MarloHeaderBytes(Model::SelvaX, version); }
    static MarloHeaderBytes nuvexT() { return MarloHeaderBytes(Model::NuvexT, 1); }
    static MarloHeaderBytes of(Model model, int version) { return MarloHeaderBytes(model, version); }

    Model model() const { return m_model; }
    int version() const { return m_version; }
    // Bytes the header occupies (the descriptors follow) and bytes the
    // decoder reads (a SelvaX version 1 header is read as 114).
    std::size_t size() const { return m_bytes.size(); }
    static std::size_t readLength(Model model, int version)
    {
        return model == Model::SelvaX && version == 1 ? 114 : MarloHeaderBytes(model, version).size();
    }

    MarloHeaderBytes& threeGases()
    {
        if (m_model != Model::SelvaX || m_version != 1)
            throw std::logic_error("only a SelvaX version 1 header has the three-gas tag");
        m_bytes.resize(114, 0);
        m_o.count = 112;
        m_o.gasCount = 3;
        return tag(kSelvaXTagV1Three);
    }

    MarloHeaderBytes& tag(uint32_t value) { return put32(0, value); }
    MarloHeaderBytes& start(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
    {
        put16(m_o.date, year);
        const uint8_t rest[] = {month, day, hour, minute, second};
        for (int i = 0; i < 5; ++i)
            m_bytes[m_o.date + 2 + i] = rest[i];
        return *this;
    }
    MarloHeaderBytes& depths(uint16_t maxCm, uint16_t avgCm) { return put16(8, maxCm).put16(10, avgCm); }
    MarloHeaderBytes& duration(uint16_t seconds) { return put16(12, seconds); }
    // Ulvo only: the algorithm's bottom and ascent times in minutes.
    MarloHeaderBytes& algorithmTimes(uint16_t bottom, uint16_t ascent)
    {
        return put16(need(m_o.bottomTime), bottom).put16(m_o.bottomTime + 2, ascent);
    }
    MarloHeaderBytes& usedPressure(uint16_t raw) { return put16(m_o.used, raw); }
    MarloHeaderBytes& surfaceTime(uint8_t hours, uint8_t minutes) { return put8(m_o.surface, hours).put8(m_o.surface + 1, minutes); }
    MarloHeaderBytes& mode(uint8_t code) { return put8(m_o.mode, code); }
    MarloHeaderBytes& sampleInterval(uint8_t seconds) { return put8(m_o.interval, seconds); }
    MarloHeaderBytes& numberInSeries(uint8_t n) { return put8(m_o.number, n); }
    // The stored byte: conservatism + 2.
    MarloHeaderBytes& conservatismByte(uint8_t raw) { return put8(m_o.conservatism, raw); }
    MarloHeaderBytes& altitude(uint8_t code) { return put8(m_o.conservatism + 1, code); }
    MarloHeaderBytes& transitionDepth(uint8_t code) { return put8(need(m_o.transition), code); }
    MarloHeaderBytes& previousDepth(uint16_t cm) { return put16(need(m_o.previousDepth), cm); }
    MarloHeaderBytes& daysInSeries(uint8_t days) { return put8(need(m_o.days), days); }
    MarloHeaderBytes& surfacePressure(uint16_t raw) { return put16(m_o.pressure, raw); }
    MarloHeaderBytes& battery(uint16_t millivolts) { return put16(m_o.battery, millivolts); }
    // The gas in use at the start (Ulvo: bit 7 closed circuit on a low set
    // point, whose PO2 is setPoint).
    MarloHeaderBytes& startGas(uint8_t raw) { return put8(m_o.startGas, raw); }
    MarloHeaderBytes& setPoint(uint8_t po2) { return put8(need(m_o.setPoint), po2); }
    MarloHeaderBytes& resetMinutes(uint16_t minutes) { return put16(need(m_o.reset), minutes); }
    MarloHeaderBytes& startState(uint8_t state) { return put8(m_o.state, state); }
    MarloHeaderBytes& startFlags(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        return put8(m_o.flags, a).put8(m_o.flags + 1, b).put8(m_o.flags + 2, c).put8(m_o.flags + 3, d);
    }
    MarloHeaderBytes& cns(uint16_t start, uint16_t end) { return put16(m_o.startCns, start).put16(m_o.endCns, end); }
    MarloHeaderBytes& otu(uint16_t start, uint16_t end) { return put16(m_o.startCns + 2, start).put16(m_o.endCns + 2, end); }
    // Tissue i at the start and the end: the nitrogen value, and on the
    // models with helium tissues the helium value beside it.
    MarloHeaderBytes& tissue(int i, uint16_t startN, uint16_t endN, uint16_t startHe = 0, uint16_t endHe = 0)
    {
        if (i < 0 || i >= m_o.tissues)
            throw std::out_of_range("no such tissue");
        const int step = m_o.helium ? 4 : 2;
        put16(m_o.startCns + 4 + step * i, startN).put16(m_o.endCns + 4 + step * i, endN);
        if (m_o.helium)
            put16(m_o.startCns + 6 + 4 * i, startHe).put16(m_o.endCns + 6 + 4 * i, endHe);
        return *this;
    }
    MarloHeaderBytes& bgm(uint16_t startN, uint16_t endN, uint16_t startHe = 0, uint16_t endHe = 0)
    {
        const int bgmAt = 4 + (m_o.helium ? 4 : 2) * m_o.tissues;
        put16(m_o.startCns + bgmAt, startN).put16(m_o.endCns + bgmAt, endN);
        if (m_o.helium)
            put16(m_o.startCns + bgmAt + 2, startHe).put16(m_o.endCns + bgmAt + 2, endHe);
        return *this;
    }
    // Gas mixture k: state (0 off, 1 primary, 2 secondary), oxygen and
    // helium percent, PO2 limit (the RimoX has one mixture).
    MarloHeaderBytes& mixture(int k, uint8_t state, uint8_t oxygen, uint8_t helium, uint8_t po2)
    {
        if (k < 0 || k >= m_o.gasCount)
            throw std::out_of_range("no such gas entry");
        const int at = m_o.gases + 6 * k;
        return put8(at, state).put8(at + 1, oxygen).put8(at + 2, helium).put8(at + 3, po2);
    }
    // Ulvo: diluent k (state 3 in use).
    MarloHeaderBytes& diluent(int k, uint8_t state, uint8_t oxygen, uint8_t helium)
    {
        if (k < 0 || k >= 3)
            throw std::out_of_range("no such diluent");
        const int at = need(m_o.diluents) + 6 * k;
        return put8(at, state).put8(at + 1, oxygen).put8(at + 2, helium);
    }
    // The stored descriptor count; block() sets it from its list unless
    // this was called (damaged headers).
    MarloHeaderBytes& descriptorCount(uint8_t n)
    {
        m_countSet = true;
        return put8(m_o.count, n);
    }

    MarloHeaderBytes& put8(int at, uint8_t v)
    {
        m_bytes.at(std::size_t(at)) = v;
        return *this;
    }
    MarloHeaderBytes& put16(int at, uint16_t v) { return put8(at, uint8_t(v)).put8(at + 1, uint8_t(v >> 8)); }
    MarloHeaderBytes& put32(int at, uint32_t v) { return put16(at, uint16_t(v)).put16(at + 2, uint16_t(v >> 16)); }

    // The header alone (the block's payload without descriptors).
    const Bytes& bytes() const { return m_bytes; }
    // The header block: id 0, the header, the descriptors.
    Bytes block(const std::vector<DiveBlocks::Descriptor>& list) const
    {
        MarloHeaderBytes copy = *this;
        if (!m_countSet)
            copy.put8(m_o.count, uint8_t(list.size()));
        Bytes out = {DiveBlocks::kHeader};
        out.insert(out.end(), copy.m_bytes.begin(), copy.m_bytes.end());
        const Bytes d = DiveBlocks::descriptors(list);
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }
    // With one one-byte descriptor of rate 1 ('d').
    Bytes block() const { return block({{'d', 1, DiveBlocks::flags(0, 0, false)}}); }

private:
    struct Offsets {
        int date, used, surface, mode, interval, number, conservatism, pressure, battery, startGas, flags, state;
        int startCns, endCns, gases, gasCount, count, tissues;
        bool helium;
        int transition = -1, previousDepth = -1, days = -1, setPoint = -1, reset = -1, diluents = -1,
            bottomTime = -1;
    };

    MarloHeaderBytes(Model model, int version) : m_model(model), m_version(version)
    {
        if (version != 1 && version != 2)
            throw std::invalid_argument("header versions are 1 and 2");
        switch (model) {
        case Model::Ulvo: {
            const int s = version == 2 ? 2 : 0;
            m_bytes.assign(260 + s, 0);
            m_o = {22, 18, 30, 32, 33, 34, 36, 42, 44, 48, 50 + s, 54 + s, 56 + s, 124 + s, 210 + s, 8, 258 + s, 15,
                   true};
            m_o.transition = 29, m_o.previousDepth = 38, m_o.days = 40, m_o.setPoint = 49;
            m_o.diluents = 192 + s, m_o.bottomTime = 14;
            if (version == 2)
                m_o.reset = 50;
            tag(version == 2 ? kUlvoTagV2 : kUlvoTagV1);
            break;
        }
        case Model::RimoX:
        case Model::SelvaX: {
            const bool selva = model == Model::SelvaX;
            if (version == 1) {
                m_bytes.assign(selva ? 108 : 102, 0);
                m_o = {18, 14, 26, 28, 29, 30, 32, 34, 36, 39, 40, 44, 46, 70, 94, selva ? 2 : 1, selva ? 106 : 100, 9,
                       false};
                tag(kTechnicalTagV1);
            } else {
                m_bytes.assign(selva ? 122 : 110, 0);
                m_o = {18, 14, 26, 28, 29, 30, 32, 38, 40, 44, 48, 52, 54, 78, 102, selva ? 3 : 1, selva ? 120 : 108, 9,
                       false};
                m_o.previousDepth = 34, m_o.days = 36, m_o.reset = 46;
                tag(kTechnicalTagV2);
            }
            break;
        }
        case Model::NuvexT:
            if (version != 1)
                throw std::invalid_argument("the NuvexT has one header version");
            m_bytes.assign(184, 0);
            m_o = {18, 14, 26, 28, 29, 30, 32, 34, 36, 39, 40, 44, 46, 90, 134, 8, 182, 9, true};
            tag(kTechnicalTagV1);
            break;
        }
        start(2016, 5, 4, 10, 20, 30);
        sampleInterval(10);
        conservatismByte(2);
        usedPressure(0xFFFF);
    }

    static int need(int at)
    {
        if (at < 0)
            throw std::logic_error("this header has no such field");
        return at;
    }

    Model m_model;
    int m_version;
    Offsets m_o{};
    Bytes m_bytes;
    bool m_countSet = false;
};

} // namespace TestSupport
