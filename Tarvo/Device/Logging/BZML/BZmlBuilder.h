#pragma once

// Writes chunks of a markup message: an id and a size (each escaped with 255
// when it does not fit a byte) and the payload. The message encoder writes
// with headers; the group encoder collects records without them.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BZML {

struct PathDescriptor;

// "ZBEM" and "0102" as the little-endian words addMsgHeader takes.
constexpr uint32_t kMessageMagic = 0x4D45425A;
constexpr uint32_t kMessageVersion = 0x32303130;
constexpr std::size_t kMessageHeaderSize = 8;

// Text of the placeholder element the encoder inserts in front of an array.
extern const char* const ZML_PLACEHOLDER;

// Width of the descriptor's format; 0 for none, no format, utf8 and no
// descriptor.
std::size_t getTypeSize(const PathDescriptor* descriptor);
bool isFloat(const PathDescriptor* descriptor);

// Whole length of a chunk with this id and payload size.
uint64_t calcChunkSize(uint64_t id, uint64_t size);

// A tree text as a decimal number, blanks around it allowed; false when the
// text is anything else.
bool readDecimal(const std::string& text, double& out);

class BZmlBuilder {
public:
    explicit BZmlBuilder(bool writeHeaders = true, uint32_t maxChunkSize = 0)
        : writeHeaders(writeHeaders), maxChunkSize(maxChunkSize)
    {
    }

    void reset() { m_out.clear(); }
    void addMsgHeader(uint32_t magic, uint32_t version);
    // False, with an ERROR line, when the chunk would exceed maxChunkSize.
    bool addChunkHeader(uint16_t id, uint64_t size);
    bool addStringChunk(uint16_t id, const std::string& text);
    bool addByteChunk(uint16_t id, uint8_t byte);
    bool addFloatChunk(uint16_t id, std::size_t width, double value);
    bool addValueChunk(uint16_t id, std::size_t width, uint64_t value);
    void addValue(uint64_t value, std::size_t width);
    void addByte(uint8_t byte) { m_out.push_back(byte); }
    void addData(const std::vector<uint8_t>& bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    // Writes the node's text as a chunk (or record value) of the descriptor.
    // False when the value's chunk was refused (longer than maxChunkSize).
    bool add(const PathDescriptor* descriptor, const boost::property_tree::ptree& node);

    const std::vector<uint8_t>& data() const { return m_out; }
    std::size_t size() const { return m_out.size(); }

    bool writeHeaders;
    uint32_t maxChunkSize;

private:
    std::vector<uint8_t> m_out;
};

} // namespace BZML
