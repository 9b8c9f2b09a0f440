#pragma once

// A device's markup descriptors: for each chunk id, the markup path of its
// values, their format, modifiers, group members, reference and scope role.
// Descriptor texts come from the device and from the descriptor cache on
// disk, so every item is checked; a chunk that fails leaves the set as it
// was. One set belongs to one parser and is used by one thread at a time.

#include "Tarvo/Device/Logging/BZML/ZmlExpression.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace BZML {

// Element name under which the markup keeps the text of an element that also
// has child elements.
extern const char* const ZML_EXPLICIT_TAG;

enum ZmlTag : int32_t {
    ZML_TAG_PTH = 0,
    ZML_TAG_GRP = 1,
    ZML_TAG_FRM = 2,
    ZML_TAG_MOD = 3,
    ZML_TAG_REF = 4,
    ZML_TAG_QRY = 5,
};

enum ZmlFormat : int32_t {
    ZML_FORMAT_UNSET = 0,
    ZML_FORMAT_NONE = 1,
    ZML_FORMAT_BOOL = 2,
    ZML_FORMAT_UINT8 = 10,
    ZML_FORMAT_UINT16 = 11,
    ZML_FORMAT_UINT32 = 12,
    ZML_FORMAT_UINT64 = 13,
    ZML_FORMAT_INT8 = 20,
    ZML_FORMAT_INT16 = 21,
    ZML_FORMAT_INT32 = 22,
    ZML_FORMAT_INT64 = 23,
    ZML_FORMAT_DUINT8 = 30,
    ZML_FORMAT_DUINT16 = 31,
    ZML_FORMAT_DINT8 = 40,
    ZML_FORMAT_DINT16 = 41,
    ZML_FORMAT_FLOAT32 = 50,
    ZML_FORMAT_FLOAT64 = 51,
    ZML_FORMAT_ENUM = 60,
    ZML_FORMAT_UTF8 = 80,
};

// Width of one value of the format inside a record; 0 for none, no format
// and utf8.
std::size_t formatWidth(ZmlFormat format);
bool isIntegerFormat(ZmlFormat format);
bool isSignedFormat(ZmlFormat format);
bool isDeltaFormat(ZmlFormat format);

// Deepest nesting of groups that the decoder follows; a deeper record is
// abandoned.
constexpr std::size_t kMaxGroupNesting = 16;

// No precision given.
constexpr uint8_t kNoPrecision = 255;

struct PathDescriptor {
    uint16_t id = 0;
    PathDescriptor* reference = nullptr;
    ZmlFormat format = ZML_FORMAT_UNSET;
    uint8_t precision = kNoPrecision;
    bool nillable = false;
    bool isQuery = false;
    std::string nillValue;
    // Evaluating a modifier updates its variables, also through a const set.
    mutable ZmlExpression encodeModifier;
    mutable ZmlExpression decodeModifier;
    std::string path;
    bool isArray = false;
    uint64_t arrayPos = 0;
    std::vector<uint16_t> members;
    std::map<uint8_t, std::string> enumNames;
    std::map<std::string, uint8_t> enumValues;
    std::string rawText;
    bool isTagOpener = false;
    bool isTagCloser = false;
    std::string alias;
};

// True when every step of `path` (split at its dots) is a valid element
// name; else false with the first step that is not in `badStep`.
bool pathMakesElements(const std::string& path, std::string& badStep);

class ZmlDescriptor {
public:
    ZmlDescriptor();
    ~ZmlDescriptor();
    // Deep copy: references point into the copy, the path index is rebuilt
    // in the same order.
    ZmlDescriptor(const ZmlDescriptor& other);
    ZmlDescriptor& operator=(const ZmlDescriptor&) = delete;

    // Parses the payload of one descriptor chunk into the set. Throws
    // Tarvo::TarvoException (code 0) for a corrupt payload; the set is then
    // unchanged. A descriptor whose path is no chain of element names is
    // refused with an ERROR naming it: false, the set unchanged. Else true.
    bool parseDescriptor(const uint8_t* data, std::size_t size);

    const PathDescriptor* getDescriptor(uint16_t id) const;
    const PathDescriptor* getDescriptor(const std::string& path) const;
    // Appends the descriptors indexed under `path`; the new length of
    // `list`, or 0 (list untouched) when the path is not indexed.
    std::size_t getDescriptors(const std::string& path, std::vector<const PathDescriptor*>& list) const;
    // The scope closer with the highest id, or nullptr.
    const PathDescriptor* getTagCloser() const;
    // The raw texts in ascending id order; returns the number of distinct
    // indexed paths.
    std::size_t getRawPathDescriptors(std::list<std::string>& list) const;

    // All descriptors in ascending id order.
    const std::map<uint16_t, std::unique_ptr<PathDescriptor>>& descriptors() const { return m_byId; }
    std::size_t size() const { return m_byId.size(); }

private:
    struct Work; // the record being parsed and its pending index entries

    void parseItem(Work& work, const std::string& item);
    void parsePath(Work& work, const std::string& value);
    void parseGroup(Work& work, const std::string& value);
    void parseFormat(PathDescriptor& d, const std::string& value);
    void parseFormatEnum(PathDescriptor& d, const std::string& text);
    void parseModifier(PathDescriptor& d, const std::string& value);
    void parseReference(PathDescriptor& d, const std::string& value);
    void parseQuery(PathDescriptor& d, const std::string& value);
    bool leadsTo(uint16_t from, uint16_t target) const;
    bool isListed(uint16_t id) const { return m_listed[id]; }

    std::map<std::string, ZmlTag> m_tags;
    std::map<std::string, ZmlFormat> m_formats;
    std::map<uint16_t, std::unique_ptr<PathDescriptor>> m_byId;
    std::map<std::string, std::vector<PathDescriptor*>> m_byPath;
    // Per id: some group lists it as a member.
    std::vector<bool> m_listed = std::vector<bool>(std::size_t(UINT16_MAX) + 1, false);
};

// Reads the leading decimal digits of `text` from `pos` (none: 0); saturates
// instead of wrapping.
uint64_t leadingUnsigned(const std::string& text, std::size_t pos = 0);

} // namespace BZML
