#pragma once

// Reads an exercise-configuration image back into records, checking every
// length on the way, so tests and fuzz targets can state what an image holds
// instead of comparing long byte strings only. Header-only: the fuzz targets
// include it without linking the test support library.
//
// Records that hold records (DEVICE_CUSTOM, EXERCISE_MODES, ..._MODE,
// ..._DISPLAYS, ..._DISPLAY, ..._DISP_FIELD, ..._RULES, SPORT_MODES,
// SPORT_MODE) are walked; the payload of every other record is kept as value
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace BXmlTest {

enum Tag : uint16_t {
    DEVICE_CUSTOM = 0x3,
    EXERCISE_MODES = 0x100,
    EXERCISE_MODES_MODE = 0x101,
    EXERCISE_MODES_SETTING = 0x102,
    EXERCISE_MODES_SETTING_NAME_LEN64 = 0x103,
    EXERCISE_MODES_DISPLAYS = 0x105,
    EXERCISE_MODES_DISPLAY = 0x106,
    EXERCISE_MODES_DISP_SETTING = 0x107,
    EXERCISE_MODES_DISP_FIELD = 0x108,
    EXERCISE_MODES_DISP_FIELD_SETTING = 0x109,
    EXERCISE_MODES_DISP_FIELD_SHORTCUT = 0x10A,
    EXERCISE_MODES_TYPE = 0x10B,
    EXERCISE_MODES_RULES = 0x10C,
    EXERCISE_MODES_RULE = 0x10D,
    SPORT_MODES = 0x200,
    SPORT_MODE = 0x210,
    SPORT_MODE_SETTING_NAME = 0x212,
    SPORT_MODE_ACTIVITY_ID = 0x213,
    SPORT_MODE_EXERCISE = 0x214,
    SPORT_MODE_SETTING_NAME_LEN64 = 0x215,
};

inline bool holdsRecords(uint16_t tag)
{
    switch (tag) {
    case DEVICE_CUSTOM:
    case EXERCISE_MODES:
    case EXERCISE_MODES_MODE:
    case EXERCISE_MODES_DISPLAYS:
    case EXERCISE_MODES_DISPLAY:
    case EXERCISE_MODES_DISP_FIELD:
    case EXERCISE_MODES_RULES:
    case SPORT_MODES:
    case SPORT_MODE:
        return true;
    default:
        return false;
    }
}

struct Record {
    uint16_t tag = 0;
    std::size_t offset = 0; // of the header, in the whole image
    std::vector<uint8_t> value; // payload of a value record
    std::vector<Record> children; // records of a record-holding record

    uint32_t u16(std::size_t at) const
    {
        if (at + 2 > value.size())
            throw std::out_of_range("value too short");
        return static_cast<uint32_t>(value[at] | (value[at + 1] << 8));
    }
    // Children with this tag, in order.
    std::vector<const Record*> all(uint16_t wanted) const
    {
        std::vector<const Record*> found;
        for (const auto& c : children)
            if (c.tag == wanted)
                found.push_back(&c);
        return found;
    }
};

// Thrown for a record that does not fit where it stands.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::vector<Record> walkRecords(const uint8_t* data, std::size_t begin, std::size_t end)
{
    std::vector<Record> records;
    std::size_t at = begin;
    while (at < end) {
        if (end - at < 4)
            throw ImageError("record header cut at offset " + std::to_string(at));
        Record r;
        r.offset = at;
        r.tag = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        const std::size_t length = static_cast<std::size_t>(data[at + 2] | (data[at + 3] << 8));
        if (length > end - at - 4)
            throw ImageError("record at offset " + std::to_string(at) + " claims " + std::to_string(length) +
                             " bytes, " + std::to_string(end - at - 4) + " left");
        const std::size_t payload = at + 4;
        if (holdsRecords(r.tag))
            r.children = walkRecords(data, payload, payload + length);
        else
            r.value.assign(data + payload, data + payload + length);
        records.push_back(std::move(r));
        at = payload + length;
    }
    return records;
}

// The records of a whole image (the root has no header). Throws ImageError.
inline std::vector<Record> walkImage(const uint8_t* data, std::size_t size)
{
    return walkRecords(data, 0, size);
}

inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue; // blanks, newlines, separators
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

inline std::string toHex(const uint8_t* data, std::size_t size)
{
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", data[i]);
        if (i)
            text += ' ';
        text += two;
    }
    return text;
}

inline std::string toHex(const std::vector<uint8_t>& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

} // namespace BXmlTest
