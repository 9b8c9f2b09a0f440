#pragma once

// Shared by the exercise reader's event handlers: little-endian reads within
// a record that was checked for length, appending children with ready text
// (no path walks), and the packed-record tables of the event records.

#include "Tarvo/Common/TreeLookup.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <cstdint>
#include <string>

namespace Logging {
namespace PMemEvent {

using Tree = PMemParser::Tree;

inline uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int16_t s16(const uint8_t* p)
{
    return static_cast<int16_t>(u16(p));
}
inline uint32_t u32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t s32(const uint8_t* p)
{
    return static_cast<int32_t>(u32(p));
}

// Appends a child `key` with `text` and returns it.
inline Tree& add(Tree& node, const char* key, std::string text)
{
    Tree& child = Util::appendChild(node, key);
    child.data() = std::move(text);
    return child;
}
inline Tree& add(Tree& node, const char* key, const char* text)
{
    return add(node, key, std::string(text));
}
inline Tree& addNumber(Tree& node, const char* key, double value)
{
    return add(node, key, formatDouble(value));
}
inline Tree& addInteger(Tree& node, const char* key, long long value)
{
    return add(node, key, std::to_string(value));
}
// Moves `event` (left empty) to the sample's "Events.<name>".
inline void addEvent(Tree& sample, const char* name, Tree& event)
{
    Util::appendChild(Util::appendChild(sample, "Events"), name).swap(event);
}

// A text field of at most `width` bytes: up to its first NUL.
inline std::string textField(const uint8_t* p, std::size_t width)
{
    std::size_t n = 0;
    while (n < width && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Appends every numeric row of a packed-record table as a child with its
// value in the row's base unit. The record must hold the whole table.
void appendFields(Tree& node, const Vuduzudad::Serialization::StructMap* table, const uint8_t* record);

extern const Vuduzudad::Serialization::StructMap LoggedGpsSatelliteDataMap[];
extern const Vuduzudad::Serialization::StructMap LoggedGpsTestDataMap[];
extern const Vuduzudad::Serialization::StructMap LoggedLapInformationMap[];

} // namespace PMemEvent
} // namespace Logging
