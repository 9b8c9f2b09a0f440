#pragma once

// Waypoint types between the web service's numbering (0 to 35) and the
// type/subtype pair that the wrist computers of the first generation, and
// the later models that kept their table, store with a waypoint or point of
// interest. Also the "type index" that the device shows beside a waypoint:
// the number that ends its name.
//
// Plain tables and functions: no state, any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vuduzudad {
namespace Corvane {

struct WaypointMapRow {
    uint8_t waypointType;
    uint8_t type;
    uint8_t subtype;
    uint8_t reserved;
};

// The 36 rows in the order they are searched: a reverse lookup takes the
// first row with the pair, so device type 17, subtype 0 reads back as 26.
constexpr std::size_t kWaypointMapRows = 36;
extern const WaypointMapRow corvaneWaypointMap[kWaypointMapRows];

// What a waypoint type without a row, or a missing type, is stored as.
constexpr uint8_t kUnknownDeviceType = 255;

class WaypointMapping {
public:
    static constexpr uint32_t kDefaultMaxTypeIndex = 100;

    // The row of the waypoint type; 255, 255 when there is none.
    static void mapWaypointTypeToCorvane(int64_t waypointType, uint8_t& type, uint8_t& subtype);
    // The first row with the device type and subtype; 0 when there is none.
    static void mapWaypointTypeFromCorvane(uint8_t type, uint8_t subtype, uint8_t& waypointType);
    // The run of decimal digits that ends `name`, when its value is 1 to
    // `maximum`; otherwise 0 (also for no digits, and for a run too long to
    // be a number of that size).
    static uint8_t guessWaypointTypeIndex(const std::string& name,
                                          uint32_t maximum = kDefaultMaxTypeIndex);
};

} // namespace Corvane
} // namespace Vuduzudad
