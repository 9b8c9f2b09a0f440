#pragma once

// Readings of the web service's custom-mode texts shared by the converter's
// settings records and user displays. Every value arrives as text; a reading
// that does not convert counts as absent and the caller takes its default.

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace Vuduzudad {
namespace Corvane {
namespace CustomModeValues {

// A whole decimal integer in [min, max], blanks around it allowed.
inline std::optional<int64_t> readInteger(const std::string& text, int64_t min, int64_t max)
{
    std::size_t i = 0;
    std::size_t end = text.size();
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (i < end && blank(text[i]))
        ++i;
    while (end > i && blank(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == end)
        return std::nullopt;
    int64_t value = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > (int64_t(1) << 40)) // far beyond every range asked here
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// "true", "false" or an integer (non-zero is true).
inline std::optional<bool> readBoolean(const std::string& text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    if (const auto n = readInteger(text, INT32_MIN, INT32_MAX))
        return *n != 0;
    return std::nullopt;
}

// A decimal fraction such as "1.25" (sign, digits, one point); single
// precision, as the device's setting is.
inline std::optional<float> readFraction(const std::string& text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            digits = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (!digits)
        return std::nullopt;
    const float value = std::strtof(text.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

// The text at `path`, or nullopt when the tree has no such node.
inline std::optional<std::string> textAt(const boost::property_tree::ptree& tree, const std::string& path)
{
    const auto node = tree.get_child_optional(path);
    if (!node)
        return std::nullopt;
    return node->data();
}

inline int64_t integerAt(const boost::property_tree::ptree& tree, const std::string& path, int64_t min,
                         int64_t max, int64_t fallback)
{
    const auto text = textAt(tree, path);
    if (!text)
        return fallback;
    return readInteger(*text, min, max).value_or(fallback);
}

inline bool booleanAt(const boost::property_tree::ptree& tree, const std::string& path, bool fallback)
{
    const auto text = textAt(tree, path);
    if (!text)
        return fallback;
    return readBoolean(*text).value_or(fallback);
}

} // namespace CustomModeValues
} // namespace Corvane
} // namespace Vuduzudad
