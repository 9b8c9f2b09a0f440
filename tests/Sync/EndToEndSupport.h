#pragma once

// What the engine's end-to-end tests share: the DIZ device class they
// register for the simulator and the text substitution of their mapping
// document templates.

#include <memory>
#include <string>
#include <utility>

#include "Tarvo/Device/DizEndDevice.h"

namespace SyncTest {

// A DIZ device that reads its identity when created, as the wrist-device
// classes do (the bridge class reads none), so that its model and hardware
// version are known.
class IdentifiedDizDevice : public DizEndDevice {
public:
    IdentifiedDizDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
        : DizEndDevice(std::move(host), cache)
    {
    }
    std::string getDeviceFamily() override { return "Test"; }
};

inline std::string replaceAll(std::string text, const std::string& mark, const std::string& value)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

} // namespace SyncTest
