#pragma once

// Turns the data chunks of one markup message into a markup tree. Every read
// stays inside the chunk's payload: a value that does not fit abandons the
// rest of its chunk with an INFO line, and the values before it stay.
// A decoder lives for one message; the descriptor set is only read.

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace BZML {

// The most values one message may decode to, and the most tree elements its
// tree may hold. A value costs memory twice, as a decoded value and as the
// elements it makes (an array element makes its whole path anew), so a
// small message of one-byte values could otherwise ask for gigabytes. The
// largest real document is a dive computer's log of a long dive: a day of
// one-second samples of ten values each is about 950,000 elements; the
// limit leaves twice that.
constexpr std::size_t kMaxMessageNodes = 2000000;

// One decoded value.
struct ChunkData {
    uint16_t id = 0;
    ZmlFormat format = ZML_FORMAT_UNSET;
    uint8_t precision = kNoPrecision;
    uint64_t arrayPos = 0;
    std::string path;
    std::string value;
    std::string rawValue;
    std::string valuePath;
    bool isTagOpener = false;
    bool isTagCloser = false;

    void init(const PathDescriptor* descriptor);
};

class ZmlDecoder {
public:
    using Tree = boost::property_tree::ptree;

    // `maxNodes` bounds both the values and the tree elements of the
    // message (kMaxMessageNodes; a test passes a smaller one).
    explicit ZmlDecoder(const ZmlDescriptor* descriptors, std::size_t maxNodes = kMaxMessageNodes);

    // Reads one value, or one record of a group, from the payload; returns
    // the bytes consumed (all of `size` when the rest of the chunk is
    // abandoned). An empty payload reads nothing.
    std::size_t handleChunk(const PathDescriptor* descriptor, const uint8_t* payload, std::size_t size);

    // The tree of every value decoded so far.
    Tree getData();
    // Throws std::out_of_range past the end.
    ChunkData getChunkData(std::size_t index) const;
    std::size_t getChunkDataCount() const { return m_decoded.size(); }
    static std::size_t getFormatSize(ZmlFormat format) { return formatWidth(format); }
    // The tree as XML text without the explicit-tag elements; empty text
    // (and an ERROR line) when it cannot be written.
    static std::string treeToStr(const Tree& tree);

private:
    // `length` is the payload size for a single value, -1 inside a record.
    bool addChunkData(std::size_t& offset, ChunkData& d, int64_t length, std::size_t depth);
    bool readValue(std::size_t& offset, int64_t length, const PathDescriptor* descriptor, std::string& rawValue,
                   std::string& text);
    bool getBaseDataChunk(const ChunkData& d, const ChunkData*& base) const;
    void checkNillable(const PathDescriptor* descriptor, ChunkData& d) const;
    Tree* setNodeForPath(Tree* element, std::string_view relativePath, std::string_view basePath);
    // A new, empty last child of `parent`; counted against the limit.
    Tree* appendChild(Tree* parent, std::string_view name);
    void setValue(Tree* element, std::string_view name, const ChunkData& d);
    // Drops the node map entries that point into `replaced`, a subtree
    // about to be freed: a walk over that subtree only, so that every
    // element costs this once in the whole message.
    void forgetNodesBelow(const Tree& replaced);
    // An element holding `d`'s value at its value path.
    Tree valueAt(const ChunkData& d) const;
    // A value written into or below a nil element ends its nil marker.
    void clearNil(Tree& element);
    // The node map's entry for `path` becomes `element`.
    void mapPath(const std::string& path, Tree* element);
    // Removes node map entries, with their reverse entries.
    using NodeMap = std::map<std::string, Tree*, std::less<>>;
    void unmap(NodeMap::iterator first, NodeMap::iterator last);
    void clearNodeMap();
    // A copy of the descriptor's path that lives as long as the decoder.
    const std::string* stablePath(const PathDescriptor* descriptor);
    Tree* getNodeForPath(std::string_view path) const;
    const std::string& pathOf(std::size_t index) const;
    // Counts `count` more tree elements; past kMaxMessageNodes an ERROR
    // line and Tarvo::TarvoException.
    void addNodes(std::size_t count);

    const ZmlDescriptor* m_descriptors;
    const uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    // A deque: a long log grows it without moving what is decoded.
    std::deque<ChunkData> m_decoded;
    // Per decoded value: its descriptor's path when scopes left it as it
    // was (the value's own `path` then stays empty), else nullptr. Saves a
    // copy of the path per value.
    std::deque<const std::string*> m_paths;
    // Copies of descriptor paths, one per path a descriptor had while
    // values were decoded under it.
    std::deque<std::string> m_pathPool;
    std::unordered_map<const PathDescriptor*, const std::string*> m_pathCopies;
    // Newest decoded value per id: the base of a difference value.
    std::unordered_map<uint16_t, std::size_t> m_lastById;
    // Ordered, so that the entries below a path are one range.
    NodeMap m_nodeMap;
    // Each mapped element's entry in m_nodeMap: an element is mapped only
    // under the path it was made for, so this is one to one. It finds the
    // entries into a freed subtree from the subtree itself; their paths need
    // not all begin with the freed element's own (another element of the
    // same name can hold that path by now).
    std::unordered_map<const Tree*, NodeMap::iterator> m_mappedAt;
    // Elements that hold a nil marker.
    std::unordered_set<const Tree*> m_nilElements;
    std::string m_name; // setValue's name as the tree's key type
    std::vector<const Tree*> m_todo; // forgetNodesBelow's walk, its room kept
    std::vector<std::pair<std::string, std::string>> m_openScopes;
    // Per element name, an empty element that appendChild copies in.
    std::map<std::string, Tree::value_type, std::less<>> m_emptyElements;
    std::string m_fullPath; // setNodeForPath's path, its room kept
    std::size_t m_maxNodes;
    std::size_t m_nodes = 0; // tree elements made by getData
};

} // namespace BZML
