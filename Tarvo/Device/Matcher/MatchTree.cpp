/*
 * Evaluates the mapping document's match trees. Each condition's operator is applied to a
 * three-way order of subject against expected value, taken bytewise for text or from the packed
 * form of parseMatchVersion for version keys. matchTrees walks the conditions in order and stops
 * at the first that fails. validateMatchPattern applies the same operator and version checks to a
 * pattern at load, so faults are refused there rather than met while matching.
 */
#include "Tarvo/Device/Matcher/MatchTree.h"

#include "Tarvo/Common/Logging.h"

#include <boost/lexical_cast.hpp>

#include <exception>

namespace Vuduzudad {

namespace {

const char* const kAttributes = "<xmlattr>";
const char* const kAny = "Any";

// Relation of a to b as -1, 0, 1.
template <typename T>
int threeWay(const T& a, const T& b)
{
    // Needs only operator<, so any ordered type works.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// True when `order` (subject against pattern, -1/0/1) FAILS the operator.
bool failsOperator(const std::string& op, int order, bool& known)
{
    // Each operator names the orders that fail it; e.g. "lte" with order 1 (subject above pattern)
    // fails, with 0 or -1 it holds.
    known = true;
    if (op == "eq")
        return order != 0;
    if (op == "ne")
        return order == 0;
    if (op == "lt")
        return order >= 0;
    if (op == "lte")
        return order > 0;
    if (op == "gt")
        return order <= 0;
    if (op == "gte")
        return order < 0;
    known = false;
    return true;
}

bool failsOrUnknown(const std::string& op, int order)
{
    bool known = false;
    bool fails = failsOperator(op, order, known);
    if (!known) {
        // Refused at load; a tree built elsewhere with a stray operator must
        // not silently widen a match, so its condition fails.
        TLOG_ERROR("MatchPort::doesntMatch: unknown operand '%s'", op.c_str());
    }
    return fails;
}

std::string operatorOf(const boost::property_tree::ptree& condition)
{
    return condition.get<std::string>(std::string(kAttributes) + ".op", "eq");
}

} // namespace

bool isKnownMatchOperator(const std::string& op)
{
    bool known = false;
    // Probes with order 0 only to learn `known`; the verdict is discarded.
    failsOperator(op, 0, known);
    return known;
}

bool isVersionKey(const std::string& key)
{
    return key == "swVersion" || key == "hwVersion";
}

uint32_t parseMatchVersion(const std::string& text)
{
    uint32_t parts[3] = {0, 0, 0};
    int count = 0;
    std::string::size_type start = 0;
    // `start <= size` lets a final part after the last dot be read; with no dot left, `start`
    // moves past the end and the loop stops. Parts after the third are never read, so "1.2.3.x"
    // gives 0x01020003.
    while (count < 3 && start <= text.size()) {
        std::string::size_type dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        start = dot == std::string::npos ? text.size() + 1 : dot + 1;
        // Empty parts take no count: "1..6.10" reads as "1.6.10", while "" or ".." throw below for
        // want of parts.
        if (part.empty())
            continue;
        // Digits only: lexical_cast to an unsigned type would accept "-1".
        if (part.find_first_not_of("0123456789") != std::string::npos)
            throw boost::bad_lexical_cast();
        unsigned long value = boost::lexical_cast<unsigned long>(part);
        // Read as the device version reads it: one byte each for major and
        // minor, two for the build.
        if (value > (count < 2 ? 255ul : 65535ul))
            throw boost::bad_lexical_cast();
        parts[count++] = static_cast<uint32_t>(value);
    }
    if (count < 3)
        throw boost::bad_lexical_cast();
    // Worked: "1.6.10" gives 1 << 24 | 6 << 16 | 10 = 0x0106000a, so versions order by major, then
    // minor, then build.
    return ((parts[0] & 0xffu) << 24) | ((parts[1] & 0xffu) << 16) | (parts[2] & 0xffffu);
}

bool doesntMatch(const std::string& op, const std::string& subjectValue,
                 const std::string& patternValue)
{
    // std::string::compare orders bytewise (as unsigned char) and puts a
    // prefix before every longer text.
    int c = subjectValue.compare(patternValue);
    // E.g. "abc" against "abd" gives -1, which "lt" accepts and "eq" fails.
    return failsOrUnknown(op, c < 0 ? -1 : (c > 0 ? 1 : 0));
}

bool doesntMatchVersion(const std::string& op, const std::string& subjectValue,
                        const std::string& patternValue)
{
    // Both texts are parsed before the operator is looked at, so a text that is no version throws
    // even under an unknown operator.
    uint32_t subject = parseMatchVersion(subjectValue);
    uint32_t pattern = parseMatchVersion(patternValue);
    return failsOrUnknown(op, threeWay(subject, pattern));
}

bool matchTrees(const boost::property_tree::ptree& pattern,
                const boost::property_tree::ptree& subject, WildcardSide wildcardSide)
{
    using Path = boost::property_tree::ptree::path_type;
    for (const auto& child : pattern) {
        const std::string& key = child.first;
        const std::string& expected = child.second.data();
        const std::string op = operatorOf(child.second);

        // The key is split at "." into a path, so "a.b" looks for child "b" under child "a" of the
        // subject.
        auto found = subject.get_child_optional(Path(key, '.'));
        if (!found)
            return false;
        const std::string& actual = found->data();

        // Version keys never honour "Any": such a text does not parse and throws.
        if (isVersionKey(key)) {
            if (doesntMatchVersion(op, actual, expected))
                return false;
            continue;
        }
        // Only the side written in the document may waive a condition; with "Any" there, the
        // operator is ignored as well.
        const std::string& documentValue = wildcardSide == WildcardSide::Pattern ? expected : actual;
        if (documentValue == kAny)
            continue;
        if (doesntMatch(op, actual, expected))
            return false;
    }
    // Also reached by a pattern without children. Repeated keys are each tested on their own, so
    // "gte" and "lt" on one key make a range.
    return true;
}

std::string validateMatchPattern(const boost::property_tree::ptree& pattern)
{
    for (const auto& child : pattern) {
        const std::string& key = child.first;
        // Empty keys and keys starting with '<', such as attributes on the match element itself,
        // are no condition.
        if (key.empty() || key[0] == '<')
            return "match holds '" + key + "', which is not a condition";
        for (const auto& grandChild : child.second) {
            if (grandChild.first != kAttributes)
                return "condition '" + key + "' has a child element '" + grandChild.first + "'";
            for (const auto& attribute : grandChild.second) {
                if (attribute.first != "op")
                    return "condition '" + key + "' has an unknown attribute '" + attribute.first + "'";
            }
        }
        const std::string op = operatorOf(child.second);
        if (!isKnownMatchOperator(op))
            return "condition '" + key + "' has an unknown operator '" + op + "'";
        // Values of other keys are free text; only version values must parse.
        if (isVersionKey(key)) {
            try {
                parseMatchVersion(child.second.data());
            } catch (const std::exception&) {
                return "condition '" + key + "' has a value that is no version: '" + child.second.data() + "'";
            }
        }
    }
    return std::string();
}

} // namespace Vuduzudad
