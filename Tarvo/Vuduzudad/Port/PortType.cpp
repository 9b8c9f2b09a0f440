/*
 * Maps a port-type number to its enumerator name by indexing a name table kept in enum order.
 */
#include "Tarvo/Vuduzudad/Port/PortType.h"

namespace Vuduzudad {

const char* portTypeToString(int32_t type)
{
    static const char* const names[] = {
        "PORT_TYPE_UNKNOWN",      "PORT_TYPE_SERIAL",         "PORT_TYPE_USB_CDC",
        "PORT_TYPE_USB_HID",      "PORT_TYPE_NETWORK",        "PORT_TYPE_NETWORK_SERVER",
        "PORT_TYPE_PROXY",        "PORT_TYPE_BLE_CENTRAL",    "PORT_TYPE_BLE_PERIPHERAL",
    };
    // Negative values and values of 9 or more return "unknown" instead of indexing past the table.
    if (type < 0 || type >= static_cast<int32_t>(sizeof names / sizeof names[0]))
        return "unknown";
    return names[type];
}

} // namespace Vuduzudad
