#include "Tarvo/Device/DizVersion.h"

#include <boost/lexical_cast.hpp>

#include <cstdio>

std::string DizVersion::toString() const {
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%d.%d", int(major), int(minor), int(build));
    return text;
}

namespace {

// One part: digits only (lexical_cast alone would take "+1" and " 1"), and
// at most 65535.
uint16_t parsePart(const std::string& part) {
    for (char c : part) {
        if (c < '0' || c > '9')
            throw boost::bad_lexical_cast(typeid(std::string), typeid(uint16_t));
    }
    return boost::lexical_cast<uint16_t>(part);
}

} // namespace

void DizVersion::fromString(const std::string& text) {
    // Converted aside and taken only once the whole text parsed: a failed
    // conversion leaves the version as it was instead of half-changed.
    uint16_t parts[3] = {0, 0, 0};
    int index = 0;
    std::size_t start = 0;
    while (index < 3 && start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const std::string part = text.substr(start, dot - start);
        start = dot + 1;
        if (part.empty())
            continue;
        const uint16_t value = parsePart(part);
        // Major and minor are one byte each; a larger number is no version
        // of ours rather than another version's low byte.
        if (index < 2 && value > 0xFF)
            throw boost::bad_lexical_cast(typeid(std::string), typeid(uint8_t));
        parts[index++] = value;
    }
    // Fewer than three parts is no version at all; report it like a bad part.
    if (index < 3)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(DizVersion));
    major = uint8_t(parts[0]);
    minor = uint8_t(parts[1]);
    build = parts[2];
}

DizVersion DizVersion::read(const uint8_t* in) {
    return DizVersion(in[0], in[1], uint16_t(in[2] | (in[3] << 8)));
}

void DizVersion::write(uint8_t* out) const {
    out[0] = major;
    out[1] = minor;
    out[2] = uint8_t(build & 0xFF);
    out[3] = uint8_t(build >> 8);
}
