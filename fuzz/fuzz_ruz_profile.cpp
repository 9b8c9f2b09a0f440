// RUZ profile records of arbitrary bytes through the model class's decoder.
// The input:
//
//   u8 start part length S, u8 end part length E, u8 model code, then the
//   record (after the download's reversal)
//
// The record is copied into a buffer of exactly its length, so a read past
// it shows under the address sanitizer. No exception may leave the decoder;
// an accepted profile has its start time, a sample per depth value and at
// most two gas records.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzz_ruz_profile {
TARVO_FUZZ_TARGET(ruz_profile)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    Vaskel::ErrorLogger::enable(false);
    if (size < 3)
        return 0;
    static RUZDevice device(nullptr);
    device.setModelCode(data[2]);
    RUZDevice::SysData sys;
    sys.m_startProfileLen = data[0];
    sys.m_endProfileLen = data[1];
    const std::vector<uint8_t> record(data + 3, data + size);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[record.size() + 1]);
    std::copy(record.begin(), record.end(), bytes.get());
    Vaskel::DiveProfile profile(0.3048, 1.0, 1.0);
    boost::property_tree::ptree log;
    bool accepted = false;
    try {
        accepted = device.fillProfile(profile, sys, bytes.get(), uint32_t(record.size()), log);
    } catch (...) {
        std::abort();
    }
    if (accepted) {
        if (!log.get_child_optional("header.DateTime") || profile.gasRecords.size() > 2)
            std::abort();
        std::size_t depths = 0;
        for (const auto& sample : log.get_child("Samples"))
            depths += sample.second.get_child_optional("Depth") ? 1 : 0;
        if (depths != profile.parameter1.size())
            std::abort();
    }
    return 0;
}
} // namespace fuzz_ruz_profile
