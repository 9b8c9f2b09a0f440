#pragma once

// The satellite prediction files ("sgee.7d", "glonass.7d") as the engine
// sees them: a date in the first ten bytes, the rest opaque, and the image a
// Dravik-family device takes (the file behind its length). Also the date of
// the device's own copy, from the 9-byte age record it answers.

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvo {
namespace SatelliteFile {

// A file shorter than this carries no date.
constexpr std::size_t kMinFileBytes = 10;
// Size of the device's age record.
constexpr std::size_t kAgeRecordBytes = 9;

// The file's date: year (big-endian u16) at offset 6, month at 8, day at 9.
// False when the bytes are too few or do not form a calendar date.
bool readFileDate(const uint8_t* data, std::size_t size, boost::gregorian::date& date);

// The date of the device's copy: flag (byte 0, non-zero when the device
// holds a file), year (little-endian u16) at 1, month at 3, day at 4. False
// when the flag is clear or the date is impossible: the device then counts
// as holding no file.
bool readAgeDate(const uint8_t* age, boost::gregorian::date& date);

// True when the file at `path` can be read and carries a valid date.
bool isValidFile(const std::string& path);

// The image written to the device: the file's length as a little-endian u32,
// then the file.
std::vector<uint8_t> deviceImage(const std::vector<uint8_t>& file);

} // namespace SatelliteFile
} // namespace Tarvo
