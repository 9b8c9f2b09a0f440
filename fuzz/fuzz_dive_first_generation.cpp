// The log headers and alarm blocks of the 32 KiB CSP dive computers over a
// memory image of arbitrary bytes, through the real model classes. The
// input:
//
//   u8 model (Rimo, Selva/Nuvex, Nerith or Kestrum3, by the value modulo 4),
//   u16 Last, u16 Logs, u16 Head, u16 Tail, then the ring's bytes from the
//   ring start
//
// The harness writes the index record with a matching checksum, so the walk
// always gets past it. No exception may leave the walk, every "log" must
// carry its start time, and what the walk builds stays within the engine's
// limits.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzz_dive_first_generation {
namespace {

DiveAbs& model(uint8_t pick)
{
    static const auto host = std::make_shared<Vuduzudad::CspHost>();
    static Rimo rimo(host);
    static Selva selva(host);
    static Nerith nerith(host);
    static Kestrum3 kestrum(host);
    switch (pick % 4) {
    case 0: return rimo;
    case 1: return selva;
    case 2: return nerith;
    default: return kestrum;
    }
}

} // namespace

TARVO_FUZZ_TARGET(dive_first_generation)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    if (size < 9)
        return 0;
    DiveAbs& device = model(data[0]);
    const DeviceConfig& config = device.GetDeviceConfig();
    const uint32_t start = config.logStart;
    const uint32_t end = start + config.logSize;
    std::vector<uint8_t> image(32768, 0);
    for (size_t i = 9; i < size && start + 10 + (i - 9) < end; ++i)
        image[start + 10 + (i - 9)] = data[i];
    uint8_t* index = image.data() + start;
    for (int i = 0; i < 8; ++i)
        index[i] = data[1 + i];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 8; ++i)
        sum += index[i] + start + i;
    index[8] = uint8_t(sum);
    index[9] = uint8_t(sum >> 8);
    device.setExtFlash(image.data(), uint32_t(image.size()));

    boost::property_tree::ptree logs;
    try {
        bool loaded = false;
        if (auto* first = dynamic_cast<FirstGenMarlo*>(&device))
            loaded = first->loadEeprom();
        else if (auto* nerith = dynamic_cast<Nerith*>(&device))
            loaded = nerith->loadEeprom();
        else if (auto* kestrum = dynamic_cast<SecondGenBig*>(&device))
            loaded = kestrum->loadEeprom();
        if (!loaded)
            std::abort();
        device.ParseLogs(logs);
    } catch (...) {
        std::abort();
    }
    std::size_t samples = 0;
    for (const auto& log : logs) {
        if (log.first != "log" || !log.second.get_child_optional("header.DateTime"))
            std::abort();
        samples += log.second.get_child("Samples").size();
    }
    if (samples > DiveAbs::kMaxImageEntries + logs.size())
        std::abort();
    return 0;
}
} // namespace fuzz_dive_first_generation
