/*
 * Parses and formats numbers as text and walks "."-separated paths in a property tree. Each parser
 * trims the blanks, checks the shape with its own scan and only then calls from_chars, whose
 * reading does not follow the locale. splitPath feeds forcePath, and putText, addText and
 * replaceWithEmpty all build on forcePath, so every path is read the same way.
 */
#include "Tarvo/Adapter/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace Ridodu {
namespace ValueText {

using boost::property_tree::ptree;

namespace {

// The six characters that isspace accepts in the C locale, tested directly so that trimming does
// not follow the locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without the blanks around it.
std::string trimmed(const std::string& text)
{
    // "  12 " gives "12"; text of blanks only gives "", which every parser then refuses.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool allDigits(const char* first, const char* last)
{
    // An empty range is refused, so "" and a lone "+" or "-" are not numbers.
    if (first == last)
        return false;
    for (const char* p = first; p != last; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool isDecimalNumber(const std::string& text)
{
    // For "-.5e3" the scan takes the sign, no digits, the point, one digit and "e3", and returns
    // true. "." has no digit, and "1e" and "1e+" have no exponent digit, so all three fail.
    // from_chars would also take "inf" and "nan", which this scan refuses.
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    // Anything left over, as in "1.5x", fails the whole text.
    return i == n;
}

ptree::assoc_iterator findFirst(ptree& tree, const std::string& key)
{
    return tree.find(key);
}

} // namespace

std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t maximum)
{
    std::string t = trimmed(text);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // from_chars takes no leading '+', so it is skipped here; "-5" then fails allDigits.
    if (first != last && *first == '+')
        ++first;
    if (!allDigits(first, last))
        return std::nullopt;
    uint64_t value = 0;
    auto result = std::from_chars(first, last, value);
    // More digits than a uint64_t holds gives an error; "256" with a maximum of 0xFF is also
    // refused.
    if (result.ec != std::errc() || result.ptr != last || value > maximum)
        return std::nullopt;
    return value;
}

std::optional<int64_t> parseSigned(const std::string& text, int64_t minimum, int64_t maximum)
{
    std::string t = trimmed(text);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    bool negative = false;
    // Only one sign is taken, so "+-5" and "--5" fail allDigits.
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    if (!allDigits(first, last))
        return std::nullopt;
    // Read with the sign so that the most negative value fits.
    std::string digits = (negative ? "-" : "") + std::string(first, last);
    int64_t value = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        return std::nullopt;
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

std::optional<double> parseDouble(const std::string& text)
{
    std::string t = trimmed(text);
    if (!isDecimalNumber(t))
        return std::nullopt;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // isDecimalNumber has seen at least one digit, so first points at a character and is not past
    // the end.
    if (*first == '+')
        ++first;
    double value = 0;
    auto result = std::from_chars(first, last, value, std::chars_format::general);
    // Beyond the range of a double (either way) the text names no double.
    if (result.ptr != last || result.ec != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string formatDouble17(double value)
{
    char buffer[64];
    // Sixteen significant digits plus a sign, a point and an exponent fit easily in 64 characters.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

std::string formatDouble16(double value)
{
    // As printf's "%#.16g": the exponent of the rounded value chooses between
    // fixed and exponent form, and every one of the 16 digits is written.
    constexpr int kDigits = 16;
    char buffer[400];
    auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific, kDigits - 1);
    std::string text(buffer, scientific.ptr);
    const std::size_t e = text.find('e');
    // The exponent is read after rounding to 16 digits. 3.5 gives "3.500000000000000e+00",
    // exponent 0, and then 15 fixed decimals give "3.500000000000000"; 1e-5 has exponent -5 and
    // stays in exponent form.
    const int exponent = std::atoi(text.c_str() + e + 1);
    if (exponent < -4 || exponent >= kDigits)
        return text;
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                               kDigits - 1 - exponent);
    std::string out(buffer, fixed.ptr);
    // With exponent 15 no decimals are asked for and to_chars writes no point, so one is added, as
    // "#" does: 1234567890123456 gives "1234567890123456.".
    if (out.find('.') == std::string::npos)
        out += '.';
    return out;
}

std::optional<int64_t> roundToInt64(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // std::round rounds half away from zero, so -2.5 gives -3 and 2.5 gives 3.
    const double rounded = std::round(value);
    // 2^63 is exactly representable; everything below it in magnitude fits.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<int64_t>(rounded);
}

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> steps;
    std::size_t start = 0;
    for (;;) {
        // "a..b" gives "a", "", "b", and a trailing "." gives an empty last step.
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) {
            steps.push_back(path.substr(start));
            return steps;
        }
        steps.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string parentPath(const std::string& path)
{
    std::size_t dot = path.rfind('.');
    // "a.b.c" gives "a.b" here and "c" from lastStep; "a" gives "" and "a".
    return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

std::string lastStep(const std::string& path)
{
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

ptree& forcePath(ptree& tree, const std::string& path)
{
    ptree* node = &tree;
    for (const std::string& step : splitPath(path)) {
        // Each step is looked up as a whole key, not through the tree's own path syntax, so an
        // empty step is an ordinary key.
        auto it = findFirst(*node, step);
        if (it == node->not_found())
            node = &node->push_back(ptree::value_type(step, ptree()))->second;
        else
            node = &it->second;
    }
    return *node;
}

void putText(ptree& tree, const std::string& path, const std::string& text)
{
    forcePath(tree, path).data() = text;
}

void addText(ptree& tree, const std::string& path, const std::string& text)
{
    // With no "." the new node goes straight under the tree, so an empty path adds a child whose
    // key is "".
    ptree& parent = path.find('.') == std::string::npos ? tree : forcePath(tree, parentPath(path));
    parent.push_back(ptree::value_type(lastStep(path), ptree(text)));
}

ptree& replaceWithEmpty(ptree& tree, const std::string& path)
{
    ptree& node = forcePath(tree, path);
    node.clear();
    node.data().clear();
    return node;
}

void putChild(ptree& tree, const std::string& key, const ptree& child)
{
    // An existing child takes the whole given tree, data and children, and keeps its place among
    // its siblings.
    auto it = findFirst(tree, key);
    if (it == tree.not_found())
        tree.push_back(ptree::value_type(key, child));
    else
        it->second = child;
}

} // namespace ValueText
} // namespace Ridodu
