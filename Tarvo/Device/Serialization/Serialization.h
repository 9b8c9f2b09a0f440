#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>

// Packed device records (settings, log headers, waypoints, training programs)
// are described by constant row tables instead of code per record, and
// converted to and from data trees by the two functions below. Tree values are
// in the internal units of Unit; record fields in the device's units.
namespace Vuduzudad {
namespace Serialization {

enum FieldType : uint32_t {
    FIELD_END = 0, // also ends the table
    FIELD_U8 = 1,
    FIELD_S8 = 2,
    FIELD_U16 = 3,
    FIELD_S16 = 4,
    FIELD_U32 = 5,
    FIELD_S32 = 6,
    FIELD_FLOAT = 7,
    FIELD_TEXT = 8, // `size` bytes padded with NUL, unterminated when full
    // Any other type is skipped by both conversions.
};

// One field of a record. Raw fields are little-endian, at any offset. A row
// with a null path or type FIELD_END ends the table.
struct StructMap {
    const char* path; // "."-separated tree path, relative to the tree converted
    uint32_t offset;  // byte offset from the start of the record
    uint32_t type;    // FieldType
    uint32_t size;    // field length; only read for FIELD_TEXT
    uint32_t unit;    // Unit::UnitType of the raw value; 0 for no conversion
};

// Reads every field of `record` into a new tree, converting numbers into
// their internal unit. Throws Tarvo::TarvoException when a row lies beyond
// `recordLength`, and lets the unit conversion's exception through.
boost::property_tree::ptree StructToTree(const StructMap* table, const void* record,
                                         std::size_t recordLength);

// Writes the tree's values into `record`, converting them into each field's
// unit and rounding integers half away from zero. Either every field is
// written or, when anything throws, the record is left as it was:
// - a row beyond `recordLength`, a NaN or infinite value for an integer
//   field, a missing text node, or a unit pair without conversion throws;
// - a numeric field whose node is missing keeps its bytes;
// - a value that is not a number counts as 0;
// - a value beyond the field's range is stored saturated, with an ERROR log
//   line naming the path. Unsigned fields also take negative values down to
//   the signed minimum of their width as two's complement, because device
//   records mark "unset" as all ones (-1 in an 8-bit field stores 0xFF).
// Returns true.
bool TreeToStruct(const StructMap* table, void* record, std::size_t recordLength,
                  const boost::property_tree::ptree& tree);

// Sum of the `size` column of every row before the end row.
uint32_t StructSize(const StructMap* table);

} // namespace Serialization
} // namespace Vuduzudad
