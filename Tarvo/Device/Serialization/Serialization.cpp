/*
 * Converts packed little-endian device records to and from property trees, row by row, as a
 * constant StructMap table directs. Both directions walk the table up to its end row and check
 * each field's bytes against the record length. Rows that are neither numeric nor text are
 * skipped. Numbers pass through Unit conversion and go into the tree as text that does not depend
 * on the locale. On the way back they are parsed, rounded and saturated before their bytes are
 * stored, all in a scratch copy.
 */
#include "Tarvo/Device/Serialization/Serialization.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Common/Units.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <locale.h>

namespace Vuduzudad {
namespace Serialization {
namespace {

using boost::property_tree::ptree;

// Every loop in this file stops at the first row this accepts, and a table carries no length of
// its own, so it needs such a row.
bool isEndRow(const StructMap& row)
{
    return row.path == nullptr || row.type == FIELD_END;
}

// Width of a numeric field; 0 for types that are not numbers.
uint32_t numericWidth(uint32_t type)
{
    switch (type) {
    case FIELD_U8:
    case FIELD_S8: return 1;
    case FIELD_U16:
    case FIELD_S16: return 2;
    case FIELD_U32:
    case FIELD_S32:
    case FIELD_FLOAT: return 4;
    default: return 0;
    }
}

bool isSigned(uint32_t type)
{
    return type == FIELD_S8 || type == FIELD_S16 || type == FIELD_S32;
}

// Tables are constants, but the record may be shorter than a table expects
// (a short device reply, a table meant for another model): never read or
// write past it.
void checkInside(const char* operation, const StructMap& row, uint32_t width,
                 std::size_t recordLength)
{
    // The sum is taken in 64 bits so that an offset near the 32-bit limit plus the width cannot
    // wrap to a small number and pass the check.
    const uint64_t end = static_cast<uint64_t>(row.offset) + width;
    if (end > recordLength) {
        std::ostringstream message;
        message << operation << ": field \"" << row.path << "\" at offset " << row.offset
                << " (" << width << " bytes) lies beyond the record of " << recordLength
                << " bytes";
        throw Tarvo::TarvoException(message.str());
    }
}

uint64_t readLittleEndian(const uint8_t* bytes, uint32_t width)
{
    uint64_t value = 0;
    // Walks from the last byte down, shifting each byte in at the low end, so the first byte ends
    // up least significant: bytes 34 12 with width 2 give 0x12, then 0x1234.
    for (uint32_t i = width; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

void writeLittleEndian(uint8_t* bytes, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

double readRaw(const StructMap& row, const uint8_t* field)
{
    const uint32_t width = numericWidth(row.type);
    const uint64_t bits = readLittleEndian(field, width);
    switch (row.type) {
    case FIELD_U8:
    case FIELD_U16:
    case FIELD_U32: return static_cast<double>(bits);
    // The casts keep only the field's low bits and read them as two's complement: raw 0xFF in an
    // S8 field reads as -1, and 0xFFFE in an S16 field as -2.
    case FIELD_S8: return static_cast<int8_t>(bits);
    case FIELD_S16: return static_cast<int16_t>(bits);
    case FIELD_S32: return static_cast<int32_t>(bits);
    // Only FIELD_FLOAT reaches here, because callers pass numeric rows only. Its four bytes are
    // copied bit for bit into a float.
    default: {
        float value;
        const uint32_t bits32 = static_cast<uint32_t>(bits);
        std::memcpy(&value, &bits32, sizeof value);
        return value;
    }
    }
}

// 17 significant digits, shortest general form: every double reads back
// exactly. Written in the classic locale so a decimal comma never appears.
std::string formatNumber(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);
    out << value;
    return out.str();
}

// A tree value as a number: surrounding blanks allowed, the whole text must be
// a number ("nan" and "inf" included); anything else counts as 0.
double parseNumber(const std::string& text)
{
    // The C locale is created once and kept, so parsing matches formatNumber's classic output
    // under any global locale: "1.5" is always one and a half.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale);
    if (end == begin)
        return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' ||
           *end == '\v')
        ++end;
    // An empty value, text with no leading number, or anything left after the trailing blanks
    // (such as "12abc" or an embedded NUL) makes the whole value 0.
    if (end != begin + text.size())
        return 0;
    return value;
}

// Half away from zero: 2.5 -> 3, -2.5 -> -3, 2.4999 -> 2.
double roundHalfAwayFromZero(double value)
{
    if (value > -0.5 && value < 0.5)
        return 0;
    if (value > 0) {
        // Takes the ceiling and steps back one when it overshot by more than half: 7.2 gives 8,
        // which is 0.8 over, so 7; 7.5 gives 8, exactly 0.5 over, so it is kept. The floor branch
        // below mirrors this, so -7.5 becomes -8.
        double up = std::ceil(value);
        if (up - value > 0.5)
            up -= 1;
        return up;
    }
    double down = std::floor(value);
    if (value - down > 0.5)
        down += 1;
    return down;
}

struct Range {
    double lowest; // lowest value whose bits are stored as they are
    double highest;
    double floor;  // what a value below `lowest` is stored as
};

Range integerRange(uint32_t type)
{
    switch (type) {
    case FIELD_U8: return {-128.0, 255.0, 0.0};
    case FIELD_S8: return {-128.0, 127.0, -128.0};
    case FIELD_U16: return {-32768.0, 65535.0, 0.0};
    case FIELD_S16: return {-32768.0, 32767.0, -32768.0};
    case FIELD_U32: return {-2147483648.0, 4294967295.0, 0.0};
    // The default serves FIELD_S32; float fields leave writeNumber before any range is asked for.
    default: return {-2147483648.0, 2147483647.0, -2147483648.0};
    }
}

int64_t toFieldInteger(const StructMap& row, double converted)
{
    // NaN compares false against both bounds below, so the clamp could not catch it.
    if (!std::isfinite(converted)) {
        throw Tarvo::TarvoException(std::string("TreeToStruct: value at \"") + row.path +
                                    "\" is " + formatNumber(converted) +
                                    ", not a finite number, for an integer field");
    }
    const double rounded = roundHalfAwayFromZero(converted);
    const Range range = integerRange(row.type);
    double stored = rounded;
    // For a U8 field, 300 is stored as 255, -1 is kept as -1, and -200 lies below -128 and becomes
    // 0. Only the first and the last are logged.
    if (rounded > range.highest)
        stored = range.highest;
    else if (rounded < range.lowest)
        stored = range.floor;
    if (stored != rounded) {
        TLOG_ERROR("TreeToStruct: value %s at \"%s\" is out of range for its %s %u-bit "
                   "field; stored %s",
                   formatNumber(rounded).c_str(), row.path,
                   isSigned(row.type) ? "signed" : "unsigned", 8 * numericWidth(row.type),
                   formatNumber(stored).c_str());
    }
    return static_cast<int64_t>(stored);
}

void writeNumber(const StructMap& row, uint8_t* field, double value)
{
    const auto unit = static_cast<Unit::UnitType>(row.unit);
    const double converted = Unit::Convert(unit, Unit::InternalTypeForUnit(unit), value);
    const uint32_t width = numericWidth(row.type);
    if (row.type == FIELD_FLOAT) {
        const float narrow = static_cast<float>(converted);
        uint32_t bits;
        std::memcpy(&bits, &narrow, sizeof bits);
        writeLittleEndian(field, width, bits);
        return;
    }
    // The int64 is reinterpreted as unsigned and only its low bytes are written, so -1 in a 16-bit
    // field lands as FF FF.
    writeLittleEndian(field, width, static_cast<uint64_t>(toFieldInteger(row, converted)));
}

void writeText(const StructMap& row, uint8_t* field, const std::string& text)
{
    // Zeroing first leaves NUL padding after a shorter value: "AB" in a 4-byte field gives A, B,
    // 0, 0.
    std::memset(field, 0, row.size);
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), row.size));
}

} // namespace

ptree StructToTree(const StructMap* table, const void* record, std::size_t recordLength)
{
    const auto* bytes = static_cast<const uint8_t*>(record);
    ptree tree;
    for (const StructMap* row = table; !isEndRow(*row); ++row) {
        if (const uint32_t width = numericWidth(row->type)) {
            checkInside("StructToTree", *row, width, recordLength);
            const auto unit = static_cast<Unit::UnitType>(row->unit);
            const double value = Unit::Convert(Unit::InternalTypeForUnit(unit), unit,
                                               readRaw(*row, bytes + row->offset));
            // put creates the intermediate nodes of the path and overwrites the value of a path
            // already present, so a later row with the same path wins.
            tree.put(row->path, formatNumber(value));
        } else if (row->type == FIELD_TEXT) {
            checkInside("StructToTree", *row, row->size, recordLength);
            const char* text = reinterpret_cast<const char*>(bytes + row->offset);
            const void* nul = std::memchr(text, '\0', row->size);
            const std::size_t length =
                nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : row->size;
            tree.put(row->path, std::string(text, length));
        }
    }
    return tree;
}

bool TreeToStruct(const StructMap* table, void* record, std::size_t recordLength,
                  const ptree& tree)
{
    // Fields are written into a copy first: a failing row must not leave the
    // caller's record half updated.
    auto* target = static_cast<uint8_t*>(record);
    // Starting from the record's current bytes keeps the gaps between fields, and fields whose
    // nodes are missing, as they were.
    std::vector<uint8_t> work(target, target + recordLength);
    for (const StructMap* row = table; !isEndRow(*row); ++row) {
        if (const uint32_t width = numericWidth(row->type)) {
            checkInside("TreeToStruct", *row, width, recordLength);
            // A value the tree does not carry keeps what the device holds
            // rather than being overwritten with the conversion of 0.
            const auto node = tree.get_child_optional(row->path);
            if (!node)
                continue;
            writeNumber(*row, work.data() + row->offset, parseNumber(node->data()));
        } else if (row->type == FIELD_TEXT) {
            checkInside("TreeToStruct", *row, row->size, recordLength);
            // Unlike the numeric branch, get_child throws when the text node is missing.
            writeText(*row, work.data() + row->offset, tree.get_child(row->path).data());
        }
    }
    // Reached only when no row threw; this copy is the one place where the caller's record
    // changes.
    std::copy(work.begin(), work.end(), target);
    return true;
}

uint32_t StructSize(const StructMap* table)
{
    uint32_t total = 0;
    // Adds each row's size whatever its type and ignores offsets, so gaps or overlaps between
    // fields do not show in the total.
    for (const StructMap* row = table; !isEndRow(*row); ++row)
        total += row->size;
    return total;
}

} // namespace Serialization
} // namespace Vuduzudad
