#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Vuduzudad {

// Match trees of the devices mapping document ("Devices.xml").
//
// A pattern is a match element: each child is one condition, its key a path in
// the subject ("." separates parts), its text the expected value and its
// optional attribute "op" one of the six operators below ("eq" when absent).
// A key may occur more than once, which makes ranges.
//
// "swVersion" and "hwVersion" compare as versions (major.minor.build, ordered
// by major << 24 | minor << 16 | build); every other key compares as text,
// bytewise, case-sensitive, nothing trimmed.
//
// The wildcard "Any" is honoured only on the side that comes from the mapping
// document. A device or port that reports the text "Any" gets no special
// treatment: what a device says about itself must never widen a match.

// Which side of a comparison was written in the mapping document, and may
// therefore carry the wildcard "Any".
enum class WildcardSide {
    Pattern, // document match tested against a port's or device's own tree
    Subject, // a port's own tree tested against a document match (candidates)
};

// The six operators; every other text is refused.
bool isKnownMatchOperator(const std::string& op);

// True for the keys compared as versions.
bool isVersionKey(const std::string& key);

// "1.6.10" -> 0x0106000a. Parts are split at "."; empty parts are skipped and
// parts after the third are ignored. Each of the first three must be an
// unsigned decimal number of at most 65535; major and minor keep their low 8
// bits, build all 16. Fewer than three parts, or a part that is not such a
// number, throws boost::bad_lexical_cast (a std::bad_cast). Same reading as
// DizVersion::fromString, which lives above this library; a test keeps the
// two in step.
uint32_t parseMatchVersion(const std::string& text);

// True when the pair FAILS the operator: text form (bytewise order, a prefix
// before every longer text). An unknown operator fails (logged at ERROR).
bool doesntMatch(const std::string& op, const std::string& subjectValue,
                 const std::string& patternValue);
// Version form; throws boost::bad_lexical_cast for a text that is no version.
bool doesntMatchVersion(const std::string& op, const std::string& subjectValue,
                        const std::string& patternValue);

// True when every condition of `pattern` holds for `subject`. A pattern
// without children matches everything. A key absent from the subject fails,
// whatever the operator. A version text that does not parse throws
// boost::bad_lexical_cast; callers that compare device data catch it.
bool matchTrees(const boost::property_tree::ptree& pattern,
                const boost::property_tree::ptree& subject,
                WildcardSide wildcardSide = WildcardSide::Pattern);

// Checks a pattern written in the mapping document: every operator known,
// every version value parses, every condition a plain element whose only
// attribute is "op". Returns "" when sound, else the reason.
std::string validateMatchPattern(const boost::property_tree::ptree& pattern);

} // namespace Vuduzudad
