#pragma once

#include "Tarvo/Vuduzudad/Port/HidBackend.h"

namespace Vuduzudad {

// The system's HID devices through hidapi (hidraw). Each entry's location is
// taken from sysfs, since hidapi does not report where a device is attached.
class HidapiBackend : public HidBackend {
public:
    HidapiBackend();

    std::vector<HidDeviceEntry> enumerate() override;
    std::unique_ptr<HidDevice> open(const std::string& path) override;
};

} // namespace Vuduzudad
