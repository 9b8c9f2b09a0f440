/*
 * Turns a hidraw device node into a 32-bit attachment id. It resolves the node's sysfs class
 * entry, climbs to the first ancestor carrying busnum and devpath files, and packs them with
 * packUsbLocation. If any step fails, the id falls back to hashedLocation over a path.
 */
#include "Tarvo/Vuduzudad/Port/SysfsUsbLocation.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace Vuduzudad {

namespace {

// Bus must fit the 8 bits above bit 23.
constexpr unsigned kMaxBus = 255;
// Each port number fills one 4-bit step, so 0 is reserved as the chain's end.
constexpr unsigned kMaxPort = 15;
// Six 4-bit steps fill bits 23..0.
constexpr std::size_t kMaxChainDepth = 6;
// A sysfs walk from the hidraw entry to the root never needs more steps; the
// bound only guards against a looping tree.
constexpr int kMaxWalkSteps = 32;

bool readFirstLine(const fs::path& file, std::string& line)
{
    std::ifstream in(file);
    return in && std::getline(in, line);
}

bool parseUnsigned(const std::string& text, unsigned& value)
{
    // At most nine digits keeps the value below 10^9, inside 32 bits, so the loop cannot overflow.
    if (text.empty() || text.size() > 9)
        return false;
    unsigned result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    value = result;
    return true;
}

} // namespace

uint32_t hashedLocation(const std::string& text)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash | 0x80000000u;
}

uint32_t packUsbLocation(unsigned busNumber, const std::string& devpath)
{
    if (busNumber == 0 || busNumber > kMaxBus)
        return 0;
    std::vector<unsigned> ports;
    std::stringstream in(devpath);
    std::string part;
    while (std::getline(in, part, '.')) {
        unsigned port = 0;
        // Port 0 is refused because a zero step marks the chain's end; an empty part such as in
        // "1..2" fails parsing.
        if (!parseUnsigned(part, port) || port == 0 || port > kMaxPort)
            return 0;
        ports.push_back(port);
    }
    if (ports.empty() || ports.size() > kMaxChainDepth)
        return 0;
    // Example: bus 3 with "1.4.2" gives 0x03000000 | 1<<20 | 4<<16 | 2<<12 = 0x03142000.
    uint32_t location = static_cast<uint32_t>(busNumber) << 24;
    int shift = 20;
    for (unsigned port : ports) {
        location |= static_cast<uint32_t>(port) << shift;
        shift -= 4;
    }
    return location;
}

uint32_t usbLocationIdForDeviceNode(const std::string& deviceNode, const std::string& sysfsRoot)
{
    const std::string name = fs::path(deviceNode).filename().string();
    std::error_code error;
    const fs::path classEntry = fs::path(sysfsRoot) / "class" / "hidraw" / name / "device";
    fs::path device = fs::canonical(classEntry, error);
    if (error)
        return hashedLocation(deviceNode);

    // Walk up from the HID device to the first ancestor that is a USB device
    // (the interface and the HID device below it carry no "busnum").
    fs::path current = device;
    // has_relative_path turns false at "/", ending the climb at the filesystem root.
    for (int step = 0; step < kMaxWalkSteps && current.has_relative_path(); ++step) {
        std::string busText, devpath;
        unsigned bus = 0;
        if (readFirstLine(current / "busnum", busText) && readFirstLine(current / "devpath", devpath)
            && parseUnsigned(busText, bus)) {
            const uint32_t packed = packUsbLocation(bus, devpath);
            // A USB device whose chain does not pack is hashed by its own sysfs path.
            return packed != 0 ? packed : hashedLocation(current.string());
        }
        current = current.parent_path();
    }
    // No USB ancestor was found, so the HID device's resolved path is hashed.
    return hashedLocation(device.string());
}

} // namespace Vuduzudad
