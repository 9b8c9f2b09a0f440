#pragma once

#include <cstdint>
#include <string>

namespace Vuduzudad {

// Where a HID device is attached, as one 32-bit value that differs for two
// attachment points: the USB bus number in bits 31..24 and the port chain from
// the root hub in 4-bit steps from bits 23..20 downwards (a zero step ends the
// chain). Read from sysfs: the hidraw node's class entry leads to the USB
// device, whose "busnum" and "devpath" files give bus and chain.
//
// A device that is not on USB (a virtual /dev/uhid device), or whose chain does
// not fit (deeper than six hubs, or a port above 15), gets a stable hash of its
// sysfs path instead, with bit 31 forced on so that it does not collide with
// the locations of buses 1..127.
uint32_t usbLocationIdForDeviceNode(const std::string& deviceNode,
                                    const std::string& sysfsRoot = "/sys");

// The packing alone, for a bus number and a devpath text such as "1.4.2";
// 0 when the chain does not fit the packing.
uint32_t packUsbLocation(unsigned busNumber, const std::string& devpath);

// FNV-1a over the text, with bit 31 set.
uint32_t hashedLocation(const std::string& text);

} // namespace Vuduzudad
