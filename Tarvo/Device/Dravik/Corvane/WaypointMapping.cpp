/*
 * Translates waypoint types between the service's numbering and the device's type/subtype pair
 * through one constant table, and reads a type index from the digits that end a name. Both lookups
 * scan the table in row order and take the first matching row, so row order decides reverse
 * results. Nothing is kept between calls.
 */
#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"

namespace Vuduzudad {
namespace Corvane {

const WaypointMapRow corvaneWaypointMap[kWaypointMapRows] = {
    {23, 5, 0, 0},  {0, 0, 0, 0},   {8, 7, 2, 0},   {4, 2, 0, 0},   {5, 2, 1, 0},
    {2, 3, 0, 0},   {31, 1, 0, 0},  {19, 12, 3, 0}, {15, 16, 3, 0}, {21, 4, 0, 0},
    {24, 6, 0, 0},  {6, 7, 0, 0},   {20, 8, 0, 0},  {25, 9, 0, 0},  {17, 12, 1, 0},
    {1, 0, 1, 0},   {10, 10, 1, 0}, {11, 10, 2, 0}, {14, 16, 2, 0}, {9, 10, 0, 0},
    {30, 11, 0, 0}, {16, 12, 0, 0}, {3, 3, 1, 0},   {7, 7, 1, 0},   {13, 16, 1, 0},
    {27, 14, 0, 0}, {29, 15, 0, 0}, {22, 13, 0, 0}, {28, 14, 1, 0}, {18, 12, 2, 0},
    {12, 16, 0, 0}, {26, 17, 0, 0}, {32, 17, 0, 0}, {33, 17, 0, 0}, {34, 17, 0, 0},
    {35, 17, 0, 0},
};

void WaypointMapping::mapWaypointTypeToCorvane(int64_t waypointType, uint8_t& type, uint8_t& subtype)
{
    for (const WaypointMapRow& row : corvaneWaypointMap) {
        if (row.waypointType == waypointType) {
            type = row.type;
            subtype = row.subtype;
            return;
        }
    }
    type = kUnknownDeviceType;
    subtype = kUnknownDeviceType;
}

void WaypointMapping::mapWaypointTypeFromCorvane(uint8_t type, uint8_t subtype, uint8_t& waypointType)
{
    for (const WaypointMapRow& row : corvaneWaypointMap) {
        if (row.type == type && row.subtype == subtype) {
            waypointType = row.waypointType;
            return;
        }
    }
    waypointType = 0;
}

// Example with maximum 100: "Camp12" moves start back to the '1', sums 1 then 12 and returns 12;
// "Hut300" passes 100 at 300 and returns 0.
uint8_t WaypointMapping::guessWaypointTypeIndex(const std::string& name, uint32_t maximum)
{
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9')
        --start;
    if (start == name.size())
        return 0;
    // Summed with a ceiling, so a run of any length cannot overflow: once the
    // value passes the maximum it can only grow.
    uint64_t value = 0;
    for (std::size_t i = start; i < name.size(); ++i) {
        value = value * 10 + uint64_t(name[i] - '0');
        if (value > maximum)
            return 0;
    }
    // The 255 bound keeps the cast below from wrapping when a caller passes a maximum above 255; a
    // run of zeros such as "Pt00" gives 0 here.
    if (value < 1 || value > 255)
        return 0;
    return uint8_t(value);
}

} // namespace Corvane
} // namespace Vuduzudad
