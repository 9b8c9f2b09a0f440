// The dump walk with the input as the whole memory (table at 0) and the slice
// walk over the same bytes, with a consumer that only counts. Both must end
// and never read outside the input; the dump walk may only raise the
// damaged-table error.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogWalk.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz_pmem_dump {
namespace {

class Counting : public Logging::PMemLogConsumer {
public:
    void processDataBuffer(const uint8_t* data, uint32_t length) override
    {
        // Touch every byte so that an out-of-range payload is caught.
        for (uint32_t i = 0; i < length; ++i)
            sum += data[i];
        ++records;
    }
    bool finalize() override { return true; }
    const boost::property_tree::ptree& getLog() const override { return log; }

    boost::property_tree::ptree log;
    uint64_t records = 0;
    unsigned sum = 0;
};

} // namespace

TARVO_FUZZ_TARGET(pmem_dump)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    std::vector<uint8_t> memory(data, data + size);
    const auto memorySize = static_cast<uint32_t>(memory.size());
    boost::property_tree::ptree out;
    try {
        Logging::walkPMemDump(out, memory.data(), memory.size(), 0, memorySize, memorySize,
                              [] { return std::make_unique<Counting>(); }, "");
    } catch (const Tarvo::DeviceException&) {
    }
    if (out.size() > memorySize / 14 + 1)
        std::abort(); // more logs than the area can hold slices

    Counting consumer;
    boost::property_tree::ptree sliceOut;
    Logging::walkPMemSlice(sliceOut, memory.data(), memorySize, consumer, "");
    return 0;
}
} // namespace fuzz_pmem_dump
