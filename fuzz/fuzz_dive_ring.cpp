// The dive log engine over a memory image of arbitrary bytes. The input:
//
//   u16 log area start, u16 log area size (folded into the image where it
//   can be), u16 Logs, u16 Tail, then the ring's bytes from the ring start
//
// The harness writes the index record with a matching checksum, so the walk
// always gets past it. No exception may leave the walk, every "log" must
// carry its start time, and what the walk builds stays within the engine's
// limits.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "tests/Dive/DiveTestModel.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzz_dive_ring {
namespace {

uint16_t word(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

} // namespace

TARVO_FUZZ_TARGET(dive_ring)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    if (size < 8)
        return 0;
    DeviceConfig config = DiveTest::kTestConfig;
    config.logStart = word(data);
    const uint16_t rawSize = word(data + 2);
    // Most inputs get an area inside the image; the rest test its refusal.
    if (config.logStart <= 65536 - 14 && !(rawSize & 0x8000))
        config.logSize = uint16_t(14 + rawSize % (65536 - 13 - config.logStart));
    else
        config.logSize = rawSize;
    static auto model = std::make_unique<DiveTest::DiveTestModel>();
    model->setConfig(config);
    uint8_t* image = model->GetMemoryPointer();
    std::fill(image, image + DiveAbs::kMemoryImageSize, 0);

    const uint32_t start = config.logStart;
    const uint32_t end = start + config.logSize;
    if (end <= DiveAbs::kMemoryImageSize && config.logSize >= 14) {
        for (size_t i = 8; i < size && start + 10 + (i - 8) < end; ++i)
            image[start + 10 + (i - 8)] = data[i];
        uint8_t* index = image + start;
        index[2] = data[4];
        index[3] = data[5];
        index[6] = data[6];
        index[7] = data[7];
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 8; ++i)
            sum += index[i] + start + i;
        index[8] = uint8_t(sum);
        index[9] = uint8_t(sum >> 8);
    }

    boost::property_tree::ptree logs;
    try {
        model->ParseLogs(logs);
    } catch (...) {
        std::abort();
    }
    std::size_t samples = 0;
    for (const auto& log : logs) {
        if (log.first != "log" || !log.second.get_child_optional("header.DateTime"))
            std::abort();
        samples += log.second.get_child("Samples").size();
    }
    // Each log's first sample comes from its header; every other sample
    // counts against the image's limit.
    if (samples > DiveAbs::kMaxImageEntries + logs.size())
        std::abort();
    return 0;
}
} // namespace fuzz_dive_ring
