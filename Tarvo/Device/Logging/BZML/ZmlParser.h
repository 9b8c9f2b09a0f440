#pragma once

// The entry point of the binary markup codec. Each DIZ device owns one
// parser and with it the device's descriptor set: descriptor chunks of
// decoded messages extend the set; data chunks become a markup tree; trees
// and XML text are encoded into messages, the last of which the parser keeps
// until the next encode. No lock: used by the thread that works with its
// device.

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace BZML {

class ZmlDecoder;

// The message being read.
struct DataBuffer {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t position = 0;
};

class ZmlParser {
public:
    using Tree = boost::property_tree::ptree;

    ZmlParser();
    explicit ZmlParser(const ZmlDescriptor& descriptors);
    ~ZmlParser();
    ZmlParser(const ZmlParser&) = delete;
    ZmlParser& operator=(const ZmlParser&) = delete;

    void setDescs(const ZmlDescriptor& descriptors);
    void clearDescs();
    const ZmlDescriptor& descriptors() const { return *m_descriptors; }

    // The message length (0 only for XML text that cannot be read); the
    // message is then in encodedData(). A result of 0 keeps the previous
    // message.
    uint32_t encode(const Tree& tree, const std::string& path, uint32_t maxChunkSize);
    uint32_t encode(const std::string& xmlText, const std::string& path, uint32_t maxChunkSize);
    const std::vector<uint8_t>& encodedData() const { return m_encodedData; }
    uint32_t encodedSize() const { return m_encodedSize; }
    // Paths of the values the last encode could not put into its message.
    const std::vector<std::string>& leftOut() const { return m_leftOut; }
    // Those paths joined with ", ".
    std::string leftOutNames() const;
    // A message without some of its values is no write of them: true, with
    // an ERROR line of `who` naming them, when the last encode left any out.
    bool reportLeftOut(const char* who) const;

    // Throws Tarvo::TarvoException (code 0) for a corrupt message, and a
    // conversion error for a scope closer that is not a whole number.
    Tree decode(const uint8_t* data, std::size_t size);
    // Empty text, with an ERROR line, when decoding fails.
    std::string decodeToStr(const uint8_t* data, std::size_t size);
    // Where a message's own data begins: the offset of its first chunk that
    // is not a descriptor (the message's size when it holds none). 0 when
    // the message's header or a descriptor chunk does not read within
    // `size`. Reads only the chunk headers.
    static std::size_t dataOffset(const uint8_t* data, std::size_t size);

private:
    void parseChunk(DataBuffer& buffer, ZmlDecoder& decoder);
    static void parseChunkHeader(DataBuffer& buffer, uint16_t& id, uint32_t& size);

    std::unique_ptr<ZmlDescriptor> m_descriptors;
    std::vector<uint8_t> m_encodedData;
    uint32_t m_encodedSize = 0;
    std::vector<std::string> m_leftOut;
};

} // namespace BZML
