#pragma once

// Turns a markup tree, or markup as XML text, into one message for a device:
// only what the device's descriptors describe is written, one chunk per
// value, with scope openers and closers, nil markers and group records.
// An encoder lives for one message (encode may run again on it).

#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/GroupEncoder.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace BZML {

class ZmlDescriptor;
struct PathDescriptor;

// Deepest element nesting accepted in XML text: reading and walking the
// tree recurse per level.
constexpr std::size_t kMaxXmlDepth = 256;

class ZmlEncoder {
public:
    using Tree = boost::property_tree::ptree;

    explicit ZmlEncoder(const ZmlDescriptor* descriptors);

    void handleDescriptors();
    // The message length, at least the 8 header bytes.
    uint32_t encode(const Tree& tree, const std::string& path, uint32_t maxChunkSize);
    // As above; 0 (and an ERROR line) when the text is not XML this encoder
    // can read.
    uint32_t encode(const std::string& xmlText, const std::string& path, uint32_t maxChunkSize);
    // Wraps the text of mixed-content elements in explicit-tag elements.
    // False, `out` unusable, for text the wrapping cannot handle safely
    // (comments, CDATA, declarations other than the XML one, ">" inside an
    // attribute value) or nested deeper than kMaxXmlDepth.
    static bool addExplicitTags(const std::string& xmlText, std::string& out);
    Tree prepareForEncoding(const Tree& tree, const std::string& path) const;

    std::vector<uint8_t> getData() const { return m_builder.data(); }
    std::size_t getDataSize() const { return m_builder.size(); }
    // Paths of the values the last encode left out of its message.
    const std::vector<std::string>& leftOut() const { return m_leftOut; }

private:
    void copyTree(const Tree& source, Tree& target, const std::string& path) const;
    int64_t encodeTree(const Tree& tree, const std::string& path, std::size_t depth);
    void writeCloser(int64_t open);
    void checkGroup(GroupEncoder& group);
    // `path` names the value in the ERROR line when it is left out.
    void addToGroup(GroupEncoder& group, const std::vector<const PathDescriptor*>& descriptors, const Tree& node,
                    const std::string& path);
    // The message is built on without the value; the line and leftOut()
    // tell which.
    void logLeftOut(const std::string& path, const char* why);
    bool isMember(const PathDescriptor* descriptor) const;

    const ZmlDescriptor* m_descriptors;
    BZmlBuilder m_builder{true, 0};
    std::map<uint16_t, uint16_t> m_memberGroups;
    std::map<std::string, std::string> m_arrayElements;
    GroupEncoder m_group;
    // Paths of the values the group encoder holds, and where the record
    // still open begins among them.
    std::vector<std::string> m_groupPaths;
    std::size_t m_groupRecordStart = 0;
    std::vector<std::string> m_leftOut;
};

} // namespace BZML
