/*
 * Debug dumps of data trees as XML and of byte buffers as hex. The string form of dumpTree goes
 * through streamDumpTree, so file, string and stream output all use the settings from xmlSettings.
 * The three hex dumps differ in where they write: dumpHex returns one line, dumpHex16 prints rows
 * with a character column to the standard output, and streamDumpHex writes offset rows to a given
 * stream.
 */
#include "Tarvo/Common/DebugDump.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

namespace Util {

namespace {
constexpr uint32_t kBytesPerRow = 16;

boost::property_tree::xml_writer_settings<std::string> xmlSettings()
{
    // Indents with one tab per nesting level and names "utf-8" as the encoding in the XML
    // declaration.
    return boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
}
} // namespace

void dumpTree(const boost::property_tree::ptree& tree, const std::string& fileName)
{
    boost::property_tree::write_xml(fileName, tree, std::locale(), xmlSettings());
}

std::string dumpTree(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    streamDumpTree(out, tree);
    return out.str();
}

void streamDumpTree(std::ostream& out, const boost::property_tree::ptree& tree)
{
    boost::property_tree::write_xml(out, tree, xmlSettings());
}

std::string dumpHex(const uint8_t* bytes, uint32_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Returning here keeps the reserve below from computing 0 * 3 - 1, which would wrap around as
    // an unsigned value.
    if (length == 0)
        return text;
    // Two digits per byte plus one blank between bytes: 4 bytes take 11 characters.
    text.reserve(length * 3 - 1);
    for (uint32_t i = 0; i < length; ++i) {
        if (i > 0)
            text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

void dumpHex16(const char* title, const uint8_t* bytes, uint32_t length)
{
    if (title)
        std::printf("%s:\n", title);
    for (uint32_t row = 0; row < length; row += kBytesPerRow) {
        // Only the last row can be short: with 20 bytes, the row at 16 has a count of 4.
        const uint32_t count = length - row < kBytesPerRow ? length - row : kBytesPerRow;
        std::printf("  %04x ", static_cast<unsigned>(row));
        for (uint32_t i = 0; i < count; ++i)
            std::printf(" %02x", bytes[row + i]);
        // Three blanks per missing byte match the width of " %02x", so the character column of a
        // short row lines up with full rows.
        for (uint32_t i = count; i < kBytesPerRow; ++i)
            std::fputs("   ", stdout);
        std::fputs("  ", stdout);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t c = bytes[row + i];
            std::fputc(c >= 32 && c <= 126 ? c : '.', stdout);
        }
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

void streamDumpHex(std::ostream& out, const uint8_t* bytes, uint32_t length, uint32_t baseOffset)
{
    // The fill character is restored at the end, but the stream is set to decimal whatever base it
    // had before.
    const char oldFill = out.fill('0');
    out << std::hex;
    for (uint32_t row = 0; row < length; row += kBytesPerRow) {
        out << std::setw(8) << static_cast<uint32_t>(row + baseOffset) << ": ";
        for (uint32_t i = 0; i < kBytesPerRow; ++i) {
            if (row + i < length)
                out << std::setw(2) << static_cast<unsigned>(bytes[row + i]) << ' ';
            else
                out << "   ";
        }
        out << std::endl;
    }
    out.fill(oldFill);
    out << std::dec;
}

} // namespace Util
