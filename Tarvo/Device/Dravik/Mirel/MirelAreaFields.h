#pragma once

// Reading the number fields of an area record of the device's list, which is
// device input: a field that is absent, not a whole number, or beyond 32
// bits reads as 0, which no area may use.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace MirelAreaFields {

inline uint32_t number(const boost::property_tree::ptree& area, const std::string& field)
{
    const std::string text = area.get<std::string>(field, "");
    if (text.empty() || text.size() > 10)
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    return value > UINT32_MAX ? 0 : uint32_t(value);
}

} // namespace MirelAreaFields
