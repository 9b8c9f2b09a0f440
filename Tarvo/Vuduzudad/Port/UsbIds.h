#pragma once

#include <cstdint>

namespace Vuduzudad {

// The maker's USB vendor id, carried by every USB port match of "Devices.xml".
// Stated here once; packaging/udev/70-tarvo-devices.rules names the same value
// and a test keeps the two in step.
constexpr uint16_t kMakerUsbVendorId = 0xfe7a;

// Product ids served by the "CorvaneDriver" report driver: wrist computers,
// their update-mode (boot loader) ids, testers and the GPS pod.
constexpr uint16_t kCorvaneDriverProductIds[] = {
    0x0010, 0x0011, 0x0012, 0x0019, 0x001a, 0x001b,
    0x001c, 0x001d, 0x0020, 0x0021, 0x0022,
};

// Product ids served by the "GenericHID" report driver: the DIZ dive computer
// in application, boot-loader and production mode.
constexpr uint16_t kGenericHidProductIds[] = {0x0030, 0x0031, 0x0032};

} // namespace Vuduzudad
