#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomModeDisplay.h"

#include <algorithm>
#include <iterator>

namespace Vuduzudad {
namespace Corvane {

namespace {

struct FieldPair {
    int32_t webFieldId;
    int32_t deviceFieldType;
};

// Sorted by web field id for the binary search below. Web field ids without a
// pair: 18, 24, 26-30, 43-47, 55, 72-99, and every id above 104 or below 0.
constexpr FieldPair kFieldPairs[] = {
    {0, 6},     {1, 33},    {2, 9},     {3, 12},    {4, 7},     {5, 23},    {6, 17},    {7, 5},
    {8, 10},    {9, 34},    {10, 27},   {11, 21},   {12, 45},   {13, 46},   {14, 47},   {15, 49},
    {16, 28},   {17, 11},   {19, 13},   {20, 1},    {21, 31},   {22, 44},   {23, 0xFFFE}, {25, 29},
    {31, 48},   {32, 68},   {33, 70},   {34, 71},   {35, 72},   {36, 73},   {37, 83},   {38, 88},
    {39, 84},   {40, 87},   {41, 89},   {42, 82},   {48, 101},  {49, 100},  {50, 104},  {51, 102},
    {52, 103},  {53, 105},  {54, 90},   {56, 93},   {57, 91},   {58, 92},   {59, 94},   {60, 67},
    {61, 74},   {62, 75},   {63, 76},   {64, 77},   {65, 78},   {66, 79},   {67, 80},   {68, 106},
    {69, 86},   {70, 85},   {71, 173},  {100, 51},  {101, 52},  {102, 53},  {103, 107}, {104, 108},
};

static_assert(std::size(kFieldPairs) == 64, "field table pairs");

constexpr bool sortedByWebId()
{
    for (std::size_t i = 1; i < std::size(kFieldPairs); ++i)
        if (kFieldPairs[i - 1].webFieldId >= kFieldPairs[i].webFieldId)
            return false;
    return true;
}
static_assert(sortedByWebId(), "field table must be sorted by web field id");

} // namespace

int32_t FieldMapping::getDeviceType(int32_t webFieldId) const
{
    const auto it = std::lower_bound(std::begin(kFieldPairs), std::end(kFieldPairs), webFieldId,
                                     [](const FieldPair& p, int32_t id) { return p.webFieldId < id; });
    if (it == std::end(kFieldPairs) || it->webFieldId != webFieldId)
        return kNoDeviceFieldType;
    return it->deviceFieldType;
}

} // namespace Corvane
} // namespace Vuduzudad
