#pragma once

#include <cstdint>

namespace Vuduzudad {

// The kind of a port. The devices mapping document names these as "SERIAL",
// "CDC", "HID", ... (PortManager::portHostNameToType).
enum PortType : int32_t {
    PORT_TYPE_UNKNOWN = 0,
    PORT_TYPE_SERIAL = 1,
    PORT_TYPE_USB_CDC = 2,
    PORT_TYPE_USB_HID = 3,
    PORT_TYPE_NETWORK = 4,
    PORT_TYPE_NETWORK_SERVER = 5,
    PORT_TYPE_PROXY = 6,
    PORT_TYPE_BLE_CENTRAL = 7,
    PORT_TYPE_BLE_PERIPHERAL = 8,
};

// "PORT_TYPE_SERIAL", ...; "unknown" for a value outside 0..8.
const char* portTypeToString(int32_t type);

} // namespace Vuduzudad
