#pragma once

// The pieces every dive computer writes into its settings, history and
// plans documents: the "zml" element's attributes, the block naming the
// device, the history entries, and the personal text as it crosses between
// the device's one-byte characters and the UTF-8 documents sent to the web.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarvo {
namespace DiveDocument {

using Tree = boost::property_tree::ptree;

// The text written as "Modified": the documents' schema revision, not a
// time, so it never changes.
inline constexpr const char* kModified = "2013-11-26T10:39:51";

// "Version", "Modified", "xmlns:xsi", "xmlns:xsd", "xmlns" under the
// element's "<xmlattr>", in that order. The history document carries none.
void putFrameAttributes(Tree& zml);

// "Device.Name", "Device.SerialNumber" and "Device.Info.SW" under `node`,
// in that order.
void putDeviceBlock(Tree& node, const std::string& name, const std::string& serial,
                    const std::string& softwareVersion);

struct ScubaHistory {
    double maxDepth = 0;    // metres
    uint32_t totalTime = 0; // seconds
    uint32_t logs = 0;
};

struct FreeHistory {
    uint32_t totalTime = 0; // as the device counts it
    uint32_t logs = 0;
    uint32_t longestTime = 0; // seconds
    double longestDepth = 0;  // metres
    uint32_t deepestTime = 0; // seconds
    double deepestDepth = 0;  // metres
};

// Each appends one "History" child to the "Histories" node given.
void addScubaEntry(Tree& histories, const ScubaHistory& history);
void addFreeEntry(Tree& histories, const FreeHistory& history);

// The device's text ends at its first 0 or 0xFF byte (erased memory), or
// after `size` bytes. Each byte is one ISO 8859-1 character, so any byte a
// device holds comes back unchanged from personalTextToDevice.
std::string personalTextFromDevice(const uint8_t* bytes, size_t size);

// UTF-8 to one byte a character. Characters outside ISO 8859-1 and
// malformed sequences become '?'.
std::string personalTextToDevice(const std::string& utf8);

} // namespace DiveDocument
} // namespace Tarvo
