#pragma once
// A small CSP dive model for the log engine's tests, fuzz target and
// benchmark. Its header block (after the id byte):
//
//   u8 year - 2000, u8 month, u8 day, u8 hour, u8 minute, u8 second,
//   u8 sample interval (s), u8 parameter count, u8 state bits,
//   4 start flag bytes, then 3 bytes per parameter descriptor
//
// and it builds "Device", "header" with "DateTime" and "Samples" with the
// first "Sample" at Time 0, as every model's header decoder does.

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "tests/support/DiveRingImage.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace DiveTest {

using Bytes = std::vector<uint8_t>;

constexpr DeviceConfig kTestConfig = {"DiveTest", 65536, 36, 400, 60000, 240, 333};

class DiveTestModel : public DiveAbs {
public:
    static constexpr uint16_t kHeaderSize = 13;

    explicit DiveTestModel(const DeviceConfig& config = kTestConfig,
                           std::shared_ptr<Vuduzudad::CspHost> host = std::make_shared<Vuduzudad::CspHost>())
        : DiveAbs(std::move(host)), m_config(config)
    {
    }
    DiveTestModel(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
        : DiveAbs(identity, std::move(host)), m_config(kTestConfig)
    {
    }

    std::string getDeviceFamily() override { return "DiveTest"; }
    const DeviceConfig& GetDeviceConfig() const override { return m_config; }
    void setConfig(const DeviceConfig& config) { m_config = config; }
    void loadImage(const Bytes& image) { std::memcpy(GetMemoryPointer(), image.data(), image.size()); }
    void setAlarmIds(const std::vector<int32_t>& ids) { alarmIds() = ids; }

    using DiveAbs::currentSampleTime;
    using DiveAbs::parameterCount;
    using DiveAbs::sampleInterval;
    using DiveAbs::setParameterCount;
    using DiveAbs::setSampleInterval;

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override
    {
        if (left < kHeaderSize)
            return 0;
        uint8_t h[kHeaderSize];
        ReadLog(h, offset, kHeaderSize);
        char when[32];
        std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", 2000 + h[0], h[1], h[2], h[3], h[4],
                      h[5]);
        log.put("Device.Name", m_config.name);
        log.put("header.DateTime", when);
        log.put("Samples.Sample.Time", 0);
        setSampleInterval(h[6]);
        setParameterCount(h[7]);
        uint16_t descriptors = offset;
        AddLogOffset(descriptors, kHeaderSize);
        const uint16_t used = ParseRecordConfig(descriptors, uint16_t(left - kHeaderSize));
        if (used != 3u * h[7])
            return 0;
        SetStartFlags(h[8], h + 9, 4, log);
        return uint16_t(kHeaderSize + used);
    }

private:
    DeviceConfig m_config;
};

struct TestHeader {
    uint8_t year = 24, month = 6, day = 1, hour = 10, minute = 30, second = 0;
    uint8_t interval = 10;
    uint8_t state = 0;
    uint8_t flags[4] = {0, 0, 0, 0};
};

// The header block with its descriptors; `count` overrides the stored
// parameter count (damaged headers).
inline Bytes headerBlock(const TestHeader& h, const std::vector<TestSupport::DiveBlocks::Descriptor>& list,
                         int count = -1)
{
    Bytes out = {TestSupport::DiveBlocks::kHeader, h.year, h.month, h.day, h.hour, h.minute, h.second, h.interval,
                 uint8_t(count < 0 ? list.size() : size_t(count)), h.state, h.flags[0], h.flags[1], h.flags[2],
                 h.flags[3]};
    const Bytes d = TestSupport::DiveBlocks::descriptors(list);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

} // namespace DiveTest
