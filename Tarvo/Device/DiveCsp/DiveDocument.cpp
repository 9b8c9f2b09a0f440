/*
 * Builds the parts the dive documents share as Boost property-tree nodes, and converts personal
 * text between the device's one-byte characters and UTF-8. The put functions write into a tree the
 * caller owns. The add functions append a fresh entry on each call. The two text functions work
 * only on the strings they are given and keep no state.
 */
#include "Tarvo/Device/DiveCsp/DiveDocument.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/ZmlNamespace.h"

namespace Tarvo {
namespace DiveDocument {

// Each put sets the value at its path, creating it if absent or replacing the existing one, so
// calling this twice on one tree still leaves one of each attribute.
void putFrameAttributes(Tree& zml)
{
    zml.put("<xmlattr>.Version", Tarvo::getVersionString());
    zml.put("<xmlattr>.Modified", kModified);
    zml.put("<xmlattr>.xmlns:xsi", Tarvo::kXmlSchemaInstanceNamespace);
    zml.put("<xmlattr>.xmlns:xsd", Tarvo::kXmlSchemaNamespace);
    zml.put("<xmlattr>.xmlns", Tarvo::kZmlNamespace);
}

void putDeviceBlock(Tree& node, const std::string& name, const std::string& serial,
                    const std::string& softwareVersion)
{
    node.put("Device.Name", name);
    node.put("Device.SerialNumber", serial);
    node.put("Device.Info.SW", softwareVersion);
}

void addScubaEntry(Tree& histories, const ScubaHistory& history)
{
    Tree entry;
    entry.put("Type", "Scuba");
    entry.put("TotalTime", history.totalTime);
    entry.put("Logs", history.logs);
    entry.put("MaxDepth", history.maxDepth);
    // add_child appends even when a "History" child already exists, so each call adds one more
    // entry.
    histories.add_child("History", entry);
}

void addFreeEntry(Tree& histories, const FreeHistory& history)
{
    Tree entry;
    entry.put("Type", "Free");
    entry.put("TotalTime", history.totalTime);
    entry.put("Logs", history.logs);
    entry.put("LongestDive.Time", history.longestTime);
    entry.put("LongestDive.Depth", history.longestDepth);
    entry.put("DeepestDive.Time", history.deepestTime);
    entry.put("DeepestDive.Depth", history.deepestDepth);
    histories.add_child("History", entry);
}

std::string personalTextFromDevice(const uint8_t* bytes, size_t size)
{
    std::string text;
    // The size test comes first, so a size of 0 never reads a byte.
    for (size_t i = 0; i < size && bytes[i] != 0 && bytes[i] != 0xFF; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x80) {
            text += char(c);
        } else {
            // A byte of 0x80 or above has a top-two-bit value of 2 or 3, so the lead byte is
            // always 0xC2 or 0xC3. For example, 0xE9 gives 0xC3 then 0x80 | 0x29 = 0xA9.
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string personalTextToDevice(const std::string& utf8)
{
    std::string out;
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = uint8_t(utf8[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The length a well-formed sequence with this lead byte has; a
        // stray continuation byte or an invalid lead counts as one byte.
        size_t length = 1;
        uint32_t code = 0;
        // Rejecting lead bytes 0xC0 and 0xC1 drops the overlong forms of ASCII. Accepting leads up
        // to 0xF4 only keeps four-byte codes within Unicode.
        if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        }
        // A sequence cut off by the end of the string is not well formed, so the continuation loop
        // never reads past n.
        bool wellFormed = length > 1 && i + length <= n;
        for (size_t k = 1; wellFormed && k < length; ++k) {
            const uint8_t next = uint8_t(utf8[i + k]);
            if ((next & 0xC0) != 0x80)
                wellFormed = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        if (!wellFormed) {
            // Skip only the lead byte, so a following valid character
            // survives a broken one before it.
            out += '?';
            ++i;
            continue;
        }
        // Only a two-byte sequence can name a character of ISO 8859-1;
        // longer ones that decode that low are overlong forms.
        out += length == 2 && code <= 0xFF ? char(code) : '?';
        i += length;
    }
    return out;
}

} // namespace DiveDocument
} // namespace Tarvo
