/*
 * Turns the texts of a property tree into the bytes of a markup message. Each value is converted
 * according to its path descriptor's format (bool, enum, text, float or integer), may pass through
 * the descriptor's encode modifier, and is appended to m_out as a chunk: id, size, then a
 * little-endian payload. With writeHeaders false, only the payload bytes are written, which is how
 * records without headers are gathered. A nonzero maxChunkSize makes addChunkHeader refuse any
 * longer chunk, and every add method passes that refusal on as false.
 */
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace BZML {

// add() skips a node holding exactly this text, but only when headers are being written.
const char* const ZML_PLACEHOLDER = "___PLACEHOLDER____";

namespace {

bool isBlank(char c)
{
    // These are the six characters the C locale's isspace accepts, tested without looking at the
    // current locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& text)
{
    // An all-blank text ends with b == e and gives an empty string.
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// Rounded half away from zero to a signed 64-bit integer. A modifier can
// give NaN or an infinity: NaN is written as 0 (and said so), the rest
// saturates instead of converting out of range.
int64_t roundToInteger(double value, uint16_t id)
{
    if (std::isnan(value)) {
        TLOG_INFO("ZmlEncoder::BZmlBuilder: value of chunk (%i) is not a number, written as 0", int(id));
        return 0;
    }
    // Rounds half away from zero: 2.5 becomes 3.0 and then 3, and -2.5 becomes -3.0 and then -3.
    const double r = value >= 0 ? value + 0.5 : value - 0.5;
    // 2^63 is exact as a double while INT64_MAX is not, so the bounds are tested before the cast,
    // whose result would otherwise be out of range.
    constexpr double two63 = 9223372036854775808.0;
    if (r >= two63)
        return INT64_MAX;
    // -2^63 itself passes and converts exactly to INT64_MIN.
    if (r < -two63)
        return INT64_MIN;
    return static_cast<int64_t>(r);
}

// The same for an unsigned 64-bit field, whose values above 2^63-1 are its
// own and must not be clamped to the signed range; a negative value keeps
// its two's-complement bits, as the narrower fields keep theirs.
uint64_t roundToUnsigned(double value, uint16_t id)
{
    const double r = value >= 0 ? value + 0.5 : value - 0.5;
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    // NaN, negatives and values below 2^63 take the signed path, so -1.0 becomes -1 and then
    // 0xFFFFFFFFFFFFFFFF.
    if (std::isnan(value) || r < two63)
        return uint64_t(roundToInteger(value, id));
    // At 2^64 and above, the value saturates instead of converting out of range.
    if (r >= two64)
        return UINT64_MAX;
    return static_cast<uint64_t>(r);
}

// A text of decimal digits alone (blanks around allowed) that fits 64 bits.
bool readUnsignedWhole(const std::string& text, uint64_t& out)
{
    const std::string t = trimmed(text);
    // 20 digits is the length of UINT64_MAX; longer texts are refused before parsing, leading
    // zeros included.
    if (t.empty() || t.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // v*10+digit would pass UINT64_MAX exactly when v exceeds (UINT64_MAX-digit)/10. With v =
        // 1844674407370955161, digit 5 is accepted (giving UINT64_MAX) and digit 6 is refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

} // namespace

std::size_t getTypeSize(const PathDescriptor* descriptor)
{
    // A null descriptor has width 0.
    return descriptor ? formatWidth(descriptor->format) : 0;
}

bool isFloat(const PathDescriptor* descriptor)
{
    return descriptor && (descriptor->format == ZML_FORMAT_FLOAT32 || descriptor->format == ZML_FORMAT_FLOAT64);
}

uint64_t calcChunkSize(uint64_t id, uint64_t size)
{
    // The payload, plus the id field (1 byte, or 255 and 2 bytes from id 255 on), plus the size
    // field (1 byte, or 255 and 4 bytes from size 255 on). Id 10 with size 4 gives 6; id 300 with
    // size 1000 gives 1008.
    return size + (id < 255 ? 1 : 3) + (size < 255 ? 1 : 5);
}

bool readDecimal(const std::string& text, double& out)
{
    const std::string t = trimmed(text);
    if (t.empty())
        return false;
    // Decimal only: strtod alone would also take hex, "inf" and "nan".
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    // strtod must consume the whole trimmed text, so "1.2.3", "1-2" and "5e" are refused even
    // though each has a readable start.
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return false;
    out = v;
    return true;
}

void BZmlBuilder::addMsgHeader(uint32_t magic, uint32_t version)
{
    // Magic, then version, 4 little-endian bytes each.
    addValue(magic, 4);
    addValue(version, 4);
}

bool BZmlBuilder::addChunkHeader(uint16_t id, uint64_t size)
{
    // Without headers, nothing is written and success is reported, so the payload methods still
    // append their bytes.
    if (!writeHeaders)
        return true;
    const uint64_t whole = calcChunkSize(id, size);
    // The size field holds at most 4 bytes, so a payload above UINT32_MAX is refused even when
    // maxChunkSize is 0.
    if ((maxChunkSize != 0 && whole > maxChunkSize) || size > UINT32_MAX) {
        TLOG_ERROR("ZmlEncoder::BZmlBuilder: Chunk (%i) size (%i) exceeds max (%i)", int(id), int(whole),
                   int(maxChunkSize));
        return false;
    }
    // The test matches calcChunkSize: id 255 itself takes the escaped form.
    if (id < 255) {
        addByte(uint8_t(id));
    } else {
        addByte(255);
        addValue(id, 2);
    }
    if (size < 255) {
        addByte(uint8_t(size));
    } else {
        addByte(255);
        addValue(size, 4);
    }
    return true;
}

bool BZmlBuilder::addStringChunk(uint16_t id, const std::string& text)
{
    // The size counts the terminating NUL, so "abc" gives size 4.
    if (!addChunkHeader(id, uint64_t(text.size()) + 1))
        return false;
    m_out.insert(m_out.end(), text.begin(), text.end());
    m_out.push_back(0);
    return true;
}

bool BZmlBuilder::addByteChunk(uint16_t id, uint8_t byte)
{
    if (!addChunkHeader(id, 1))
        return false;
    addByte(byte);
    return true;
}

bool BZmlBuilder::addFloatChunk(uint16_t id, std::size_t width, double value)
{
    if (!addChunkHeader(id, width))
        return false;
    // Width 4 writes the float's IEEE bits; otherwise the double's 8 bits are written.
    if (width == 4) {
        const float f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        addValue(bits, 4);
    } else {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        addValue(bits, 8);
    }
    return true;
}

bool BZmlBuilder::addValueChunk(uint16_t id, std::size_t width, uint64_t value)
{
    if (!addChunkHeader(id, width))
        return false;
    addValue(value, width);
    return true;
}

void BZmlBuilder::addValue(uint64_t value, std::size_t width)
{
    // Low byte first, with zero bytes past the eighth. For example, 0x0102 at width 4 becomes 02
    // 01 00 00.
    for (std::size_t i = 0; i < width; ++i)
        m_out.push_back(uint8_t(i < 8 ? value >> (8 * i) : 0));
}

bool BZmlBuilder::add(const PathDescriptor* d, const boost::property_tree::ptree& node)
{
    // Without a descriptor, nothing is written and the call still succeeds.
    if (!d)
        return true;
    const std::string& value = node.data();
    if (writeHeaders && value == ZML_PLACEHOLDER)
        return true;
    // A query without a format is an empty chunk, whatever its text.
    if (d->isQuery && d->format == ZML_FORMAT_UNSET) {
        return addChunkHeader(d->id, 0);
    }
    // With headers, text goes out as a string even when empty, and other empty values become
    // size-0 chunks. Without headers, an empty text goes through the conversions below, so a
    // record keeps each member's full width.
    if (writeHeaders) {
        if (d->format == ZML_FORMAT_UTF8)
            return addStringChunk(d->id, value);
        if (value.empty())
            return addChunkHeader(d->id, 0);
    }
    switch (d->format) {
    case ZML_FORMAT_BOOL:
        // Only "false" and "0" give 0; any other text, including an empty one, gives 1.
        return addByteChunk(d->id, (value == "false" || value == "0") ? 0 : 1);
    case ZML_FORMAT_ENUM: {
        uint8_t code = 0;
        // A name from the descriptor's enum table comes first; otherwise the text is read as a
        // decimal code.
        auto named = d->enumValues.find(value);
        if (!value.empty() && named != d->enumValues.end()) {
            code = named->second;
        } else {
            // Leading zeros are allowed ("0001" is 1); the value saturates
            // past 255, so a long run of digits cannot wrap into range.
            const std::string t = trimmed(value);
            bool digits = !t.empty();
            unsigned number = 0;
            // "0001" gives 1. "300" stops growing at 300 and "99999" at 999; past 255 the value
            // gives code 0, as does any text with a non-digit.
            for (char c : t) {
                digits = digits && c >= '0' && c <= '9';
                if (digits && number <= 255)
                    number = number * 10 + unsigned(c - '0');
            }
            if (digits && number <= 255)
                code = uint8_t(number);
        }
        return addByteChunk(d->id, code);
    }
    case ZML_FORMAT_UTF8:
        return addStringChunk(d->id, value);
    case ZML_FORMAT_FLOAT32:
    case ZML_FORMAT_FLOAT64: {
        double number = 0;
        // An unreadable text counts as 0 before the modifier runs.
        if (!readDecimal(value, number))
            number = 0;
        ZmlExpression& modifier = d->encodeModifier;
        if (modifier.valid)
            number = modifier.eval(number);
        return addFloatChunk(d->id, formatWidth(d->format), number);
    }
    default:
        break;
    }
    if (isIntegerFormat(d->format)) {
        ZmlExpression& modifier = d->encodeModifier;
        if (d->format == ZML_FORMAT_UINT64 && !modifier.valid) {
            // A whole number is taken as it is written: a double holds only
            // 53 bits, so a counter or an identifier near 2^64 would lose its
            // low digits on the way through one.
            uint64_t whole = 0;
            // Texts that are not plain digits, such as "-5" or "1e3", fall through to the double
            // path below.
            if (readUnsignedWhole(value, whole))
                return addValueChunk(d->id, 8, whole);
        }
        double number = 0;
        if (!readDecimal(value, number))
            number = 0;
        if (modifier.valid)
            number = modifier.eval(number);
        // addValue keeps only the field's low bytes of the two's-complement bits: -1 in 2 bytes
        // gives FF FF, and 70000 (0x11170) in 2 bytes gives 70 11.
        const uint64_t bits = d->format == ZML_FORMAT_UINT64 ? roundToUnsigned(number, d->id)
                                                             : uint64_t(roundToInteger(number, d->id));
        return addValueChunk(d->id, formatWidth(d->format), bits);
    }
    // A format handled by none of the branches above writes nothing and reports success.
    return true;
}

} // namespace BZML
