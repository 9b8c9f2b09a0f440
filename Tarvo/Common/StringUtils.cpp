/*
 * Converts between numbers, byte buffers and their hexadecimal text, between the one-byte device
 * character set and UTF-8, and formats printf-style text. The functions keep no state of their
 * own. The constant kSpecialLetters is read by both character-set directions, so the three extra
 * letters convert each way. Malformed hex text ends in boost::bad_lexical_cast and formatting
 * failures in Tarvo::TarvoException.
 */
#include "Tarvo/Common/StringUtils.h"

#include "Tarvo/Common/TarvoException.h"

#include <boost/lexical_cast.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace Util {

namespace {

// Raises the exception type that boost::lexical_cast uses. Callers that catch bad_lexical_cast
// therefore handle this parser's failures too.
[[noreturn]] void throwBadHex()
{
    throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
}

// Digits lose 0x30, anything above 0x60 is read as a lower-case letter, and the rest as
// upper-case: 'f' (0x66) gives 15 and 'C' (0x43) gives 12.
uint8_t hexNibbleValue(char c)
{
    const unsigned char code = static_cast<unsigned char>(c);
    if (code < 0x3A)
        return static_cast<uint8_t>(code - 0x30);
    if (code > 0x60)
        return static_cast<uint8_t>(code - 0x57);
    return static_cast<uint8_t>(code - 0x37);
}

// Device text uses three code points of the 0xBC..0xBE range for letters that
// Latin-1 lacks.
struct SpecialLetter {
    unsigned char isoByte;
    unsigned char utf8Lead;
    unsigned char utf8Trail;
};
constexpr SpecialLetter kSpecialLetters[] = {
    {0xBC, 0xC5, 0x92},  // Œ
    {0xBD, 0xC5, 0x93},  // œ
    {0xBE, 0xC5, 0xB8},  // Ÿ
};

} // namespace

// Values above 0xffff print all their digits: 0x1 gives "0x0001" and 0x12345 gives "0x12345".
std::string HexToString(uint32_t value)
{
    return Format("0x%04x", value);
}

uint32_t StringToHex(const std::string& text)
{
    // The stream reader would take a sign and wrap "-1" to 0xffffffff.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throwBadHex();
    // The classic locale keeps a user locale's grouping or digits out of the parse. With noskipws,
    // a leading blank fails the read.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::noskipws >> std::hex;
    uint32_t value = 0;
    // A failed read (overflow, no digits) or any character left over throws: "1g" reads 1, finds
    // 'g' still waiting and throws.
    if (!(in >> value) || in.peek() != std::istringstream::traits_type::eof())
        throwBadHex();
    return value;
}

int32_t StringToHexBuffer(const std::string& text, uint8_t* buffer, uint32_t capacity)
{
    uint32_t stored = 0;
    std::string::size_type start = 0;
    // The '<=' lets the text after the last separator, or the whole text when there is none, form
    // a piece; afterwards start passes the end. Example: "01,ff||1ff" yields pieces "01", "ff", ""
    // and "1ff", stores 0x01, 0xff, 0xff and returns 3.
    while (start <= text.size()) {
        std::string::size_type end = text.find_first_of(",|:", start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            // The capacity is checked before converting. With capacity 2, a third piece returns -1
            // even if it is not hex, and the two stored bytes stay in the buffer.
            if (stored >= capacity)
                return -1;
            buffer[stored++] = static_cast<uint8_t>(StringToHex(text.substr(start, end - start)) & 0xFF);
        }
        start = end + 1;
    }
    return static_cast<int32_t>(stored);
}

std::string BufferToHexString(const uint8_t* bytes, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 3u);
    for (uint32_t i = 0; i < length; ++i) {
        if (i > 0)
            out += ' ';
        // {0x0a, 0xff} gives "0a ff"; a zero length gives an empty text.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

uint32_t asciiStringToHexBuffer(uint8_t* buffer, uint32_t capacity, const char* chars,
                                uint32_t count)
{
    uint32_t used = 0;
    for (; used < count; ++used) {
        const uint32_t index = used / 2;
        if (index >= capacity)
            break;
        const uint8_t value = hexNibbleValue(chars[used]);
        // Even characters start a byte with the high nibble and a zero low nibble; odd characters
        // fill in the low nibble. "abc" with room stores 0xab, 0xc0 and returns 2; with capacity 1
        // the loop stops at the third character and returns 1.
        if (used % 2 == 0)
            buffer[index] = static_cast<uint8_t>(value << 4);
        else
            buffer[index] = static_cast<uint8_t>((buffer[index] & 0xF0) | (value & 0x0F));
    }
    return (used + 1) / 2;
}

uint32_t hexBufferToAsciiString(char* buffer, uint32_t capacity, const uint8_t* bytes,
                                uint32_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    // An odd capacity loses its last slot, so a byte is never split. With capacity 5, {0x1f, 0x20,
    // 0x03} writes "1F20" and returns 4.
    const uint32_t usable = capacity & ~1u;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count && written + 2 <= usable; ++i) {
        buffer[written++] = digits[bytes[i] >> 4];
        buffer[written++] = digits[bytes[i] & 0x0F];
    }
    return written;
}

std::string ConvertFromISO8859(std::string text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
            continue;
        }
        bool special = false;
        for (const auto& letter : kSpecialLetters) {
            if (letter.isoByte == c) {
                out += static_cast<char>(letter.utf8Lead);
                out += static_cast<char>(letter.utf8Trail);
                special = true;
            }
        }
        if (!special) {
            // Any other byte takes the two-byte UTF-8 form of the same code point: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string ConvertToISO8859(std::string text)
{
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    while (*p != 0) {
        const unsigned char c = *p;
        if ((c >= 32 && c <= 122) || (c >= 161 && c <= 191)) {
            out += static_cast<char>(c);
            ++p;
        } else if (c >= 192 && c <= 223) {
            const unsigned char f = p[1];
            // The lead's low two bits and the trail's low six bits rebuild the code point: 0xC3
            // 0xA9 gives 0xE9. For 0xC5 0x92 the formula gives 0x52, and the table then replaces
            // it with 0xBC.
            unsigned char byte = static_cast<unsigned char>(((c & 0x03) << 6) | (f & 0x3F));
            for (const auto& letter : kSpecialLetters)
                if (letter.utf8Lead == c && letter.utf8Trail == f)
                    byte = letter.isoByte;
            out += static_cast<char>(byte);
            // A lead byte just before the terminator still adds a byte, then stops rather than
            // stepping over the NUL.
            if (f == 0)
                break;
            p += 2;
        } else {
            // Bytes below 32, 123..160 and 224 and up are skipped one at a time.
            ++p;
        }
    }
    return out;
}

std::string convertUnicodeEscapes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u') {
            const std::string digits = text.substr(i + 2, 4);
            const unsigned long value = std::strtoul(digits.c_str(), nullptr, 16);
            if (value != 0) {
                out += static_cast<char>(value & 0xFF);
                i += 6;
            } else {
                i += 2;
            }
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string Format(const char* format, ...)
{
    constexpr std::size_t kMaxFormatErrorBuffer = 1u << 20;
    // A result longer than 99 characters takes exactly one more try. A 250-character result first
    // reports 250, the buffer grows to 251, and the second call fits.
    std::vector<char> buffer(100);
    va_list args;
    va_start(args, format);
    for (;;) {
        // vsnprintf consumes the list it is given; each try needs its own copy.
        va_list attempt;
        va_copy(attempt, args);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        if (needed < 0) {
            // glibc reports errors (an unencodable wide character, a result
            // over INT_MAX) that no buffer size cures; stop instead of
            // doubling until memory runs out.
            if (buffer.size() >= kMaxFormatErrorBuffer) {
                // The argument list is closed on both exits, whether the call returns or throws.
                va_end(args);
                throw Tarvo::TarvoException("Format: formatting failed", 0);
            }
            buffer.resize(buffer.size() * 2);
        } else if (static_cast<std::size_t>(needed) >= buffer.size()) {
            buffer.resize(static_cast<std::size_t>(needed) + 1);
        } else {
            va_end(args);
            return std::string(buffer.data(), static_cast<std::size_t>(needed));
        }
    }
}

std::wstring StringToWString(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    // Each byte becomes the code point of equal value, so UTF-8 "é" (0xC3 0xA9) turns into two
    // wide characters.
    for (const char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string percentEncode(const std::string& text, bool upperHex)
{
    const char* hex = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    // UTF-8 "a b/é" encodes as "a%20b%2F%C3%A9"; a space always becomes "%20", never '+'.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace Util
