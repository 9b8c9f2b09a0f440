#pragma once

// The displays of an exercise mode. User-defined displays: the web service
// names a display's fields by its own field ids, the device by its field
// types (VaskelFieldType); FieldMapping holds the constant table between the
// two. The fixed displays that the converter adds by itself come from one
// constant table in CorvaneCustomModeDisplay.cpp; their builders and
// selections are members of CorvaneCustomModeConverter.

#include <cstdint>

namespace Vuduzudad {
namespace Corvane {

// Device field type for "no field".
constexpr int32_t kNoDeviceFieldType = 0xFFFE;

class FieldMapping {
public:
    FieldMapping() = default;

    // The device field type paired with a web field id, or kNoDeviceFieldType
    // for an id without a pair (web field id 23 also maps to it). Never fails.
    int32_t getDeviceType(int32_t webFieldId) const;
};

} // namespace Corvane
} // namespace Vuduzudad
