// The four Marlo-upgrade models over a memory image of arbitrary bytes,
// installed as a supplied image and walked by the model's own classes (its
// header layouts, gas change and bookmark blocks), as a load does. The
// input:
//
//   u8 model and form: bits 0-1 Ulvo, RimoX, SelvaX, NuvexT; bit 7 set: the
//      rest is the memory image itself (any length, installed as it is)
//   otherwise: u16 Logs, u16 Tail, then the ring's bytes from the ring start;
//      the harness writes the index record with a matching checksum, so the
//      walk always gets past it
//
// No exception may leave the walk, every "log" carries a start time of the
// stored form, and what the walk builds stays within the engine's limits.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzz_dive_marlo_upgrade {
namespace {

std::unique_ptr<MarloUpgradeDevice> model(uint8_t pick)
{
    auto host = std::make_shared<Vuduzudad::CspHost>();
    switch (pick & 3) {
    case 0: return std::make_unique<UlvoDevice>(host);
    case 1: return std::make_unique<RimoXDevice>(host);
    case 2: return std::make_unique<SelvaXDevice>(host);
    default: return std::make_unique<NuvexTDevice>(host);
    }
}

// "YYYY-MM-DDTHH:MM:SS" with digits where the digits go.
bool storedForm(const std::string& text)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

} // namespace

TARVO_FUZZ_TARGET(dive_marlo_upgrade)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    if (size < 1)
        return 0;
    // A fresh object per input: the SelvaX keeps its header version between
    // logs, and a crash must replay from its input alone.
    auto device = model(data[0]);
    const DeviceConfig& config = device->GetDeviceConfig();
    std::vector<uint8_t> image;
    if (data[0] & 0x80) {
        image.assign(data + 1, data + size);
    } else {
        if (size < 5)
            return 0;
        image.assign(65536, 0);
        const uint32_t start = config.logStart;
        const uint32_t end = start + config.logSize;
        for (size_t i = 5; i < size && start + 10 + (i - 5) < end; ++i)
            image[start + 10 + (i - 5)] = data[i];
        uint8_t* index = image.data() + start;
        index[2] = data[1];
        index[3] = data[2];
        index[6] = data[3];
        index[7] = data[4];
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 8; ++i)
            sum += index[i] + start + i;
        index[8] = uint8_t(sum);
        index[9] = uint8_t(sum >> 8);
    }
    const uint8_t none = 0;
    if (device->setExtFlash(image.empty() ? &none : image.data(), uint32_t(image.size())) != DEVICE_RESULT_OK ||
        !device->loadEeprom())
        std::abort();

    boost::property_tree::ptree logs;
    try {
        device->ParseLogs(logs);
    } catch (...) {
        std::abort();
    }
    std::size_t samples = 0;
    for (const auto& log : logs) {
        if (log.first != "log")
            std::abort();
        const auto start = log.second.get_optional<std::string>("header.DateTime");
        if (!start || !storedForm(*start))
            std::abort();
        samples += log.second.get_child("Samples").size();
    }
    if (samples > DiveAbs::kMaxImageEntries + logs.size())
        std::abort();
    return 0;
}
} // namespace fuzz_dive_marlo_upgrade
