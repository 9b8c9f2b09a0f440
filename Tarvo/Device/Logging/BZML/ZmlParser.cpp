/*
 * Owns a descriptor set, either copied in or starting empty, and uses it in both directions.
 * encode runs a fresh ZmlEncoder per call and keeps its size, bytes and left-out paths. decode
 * checks the header, then reads chunk after chunk: id 0 chunks are descriptors parsed into the
 * set, which later chunks of the same message can use, and all other chunks go to a ZmlDecoder
 * that reads through the same set. dataOffset walks the same chunk headers without decoding
 * anything.
 */
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlEncoder.h"

#include <cstring>

namespace BZML {

using Tarvo::TarvoException;

ZmlParser::ZmlParser() : m_descriptors(std::make_unique<ZmlDescriptor>()) {}

ZmlParser::ZmlParser(const ZmlDescriptor& descriptors)
    : m_descriptors(std::make_unique<ZmlDescriptor>(descriptors))
{
}

ZmlParser::~ZmlParser() = default;

void ZmlParser::setDescs(const ZmlDescriptor& descriptors)
{
    m_descriptors = std::make_unique<ZmlDescriptor>(descriptors);
}

void ZmlParser::clearDescs()
{
    m_descriptors = std::make_unique<ZmlDescriptor>();
}

uint32_t ZmlParser::encode(const Tree& tree, const std::string& path, uint32_t maxChunkSize)
{
    m_leftOut.clear();
    ZmlEncoder encoder(m_descriptors.get());
    m_encodedSize = encoder.encode(tree, path, maxChunkSize);
    m_leftOut = encoder.leftOut();
    // m_encodedData is replaced only by a non-zero result; after a failed text encode it still
    // holds the previous message while m_encodedSize is 0.
    if (m_encodedSize != 0)
        m_encodedData = encoder.getData();
    return m_encodedSize;
}

uint32_t ZmlParser::encode(const std::string& xmlText, const std::string& path, uint32_t maxChunkSize)
{
    m_leftOut.clear();
    ZmlEncoder encoder(m_descriptors.get());
    m_encodedSize = encoder.encode(xmlText, path, maxChunkSize);
    m_leftOut = encoder.leftOut();
    if (m_encodedSize != 0)
        m_encodedData = encoder.getData();
    return m_encodedSize;
}

// Left-out paths joined by ", " in the order they were left out, e.g. "a.b, c"; empty when none.
std::string ZmlParser::leftOutNames() const
{
    std::string names;
    for (const std::string& path : m_leftOut)
        names += (names.empty() ? "" : ", ") + path;
    return names;
}

// True, with one ERROR line naming `who` and every path, when the last encode left something out.
bool ZmlParser::reportLeftOut(const char* who) const
{
    if (m_leftOut.empty())
        return false;
    TLOG_ERROR("%s: values left out of the message, nothing written: %s", who, leftOutNames().c_str());
    return true;
}

// Throws TarvoException (code 0) for a short, unknown or too long message and for any corrupt
// chunk; descriptor chunks read before that stay in the set.
ZmlParser::Tree ZmlParser::decode(const uint8_t* data, std::size_t size)
{
    if (!data || size < kMessageHeaderSize)
        throw TarvoException("ZmlParser::decode: unexpected end of message", 0);
    if (std::memcmp(data, "ZBEM", 4) != 0)
        throw TarvoException("ZmlParser::decode: unknown message", 0);
    // Buffer positions are uint32_t, so longer input cannot be addressed.
    if (size > UINT32_MAX)
        throw TarvoException("ZmlParser::decode: message too long", 0);
    ZmlDecoder decoder(m_descriptors.get());
    DataBuffer buffer;
    buffer.data = data;
    buffer.size = uint32_t(size);
    buffer.position = uint32_t(kMessageHeaderSize);
    while (buffer.position < buffer.size)
        parseChunk(buffer, decoder);
    return decoder.getData();
}

// Any exception from decoding or from turning the tree into text gives an empty string and one
// ERROR line.
std::string ZmlParser::decodeToStr(const uint8_t* data, std::size_t size)
{
    try {
        return ZmlDecoder::treeToStr(decode(data, size));
    } catch (const std::exception&) {
        TLOG_ERROR("ZmlParser::decodeToStr: Failed to decode to str");
        return std::string();
    }
}

// Offset of the first chunk that is no descriptor chunk, found from the chunk headers alone. It is
// 0 for a bad header or for a descriptor chunk that is empty or runs past the end, and the full
// size when only descriptor chunks follow the header. Example: a descriptor chunk with one-byte id
// and size 10 right after the 8 header bytes ends at 8+2+10 = 20.
std::size_t ZmlParser::dataOffset(const uint8_t* data, std::size_t size)
{
    if (!data || size < kMessageHeaderSize || size > UINT32_MAX || std::memcmp(data, "ZBEM", 4) != 0)
        return 0;
    DataBuffer buffer;
    buffer.data = data;
    buffer.size = uint32_t(size);
    buffer.position = uint32_t(kMessageHeaderSize);
    try {
        while (buffer.position < buffer.size) {
            const uint32_t start = buffer.position;
            uint16_t id = 0;
            uint32_t length = 0;
            parseChunkHeader(buffer, id, length);
            if (id != 0)
                return start;
            if (length == 0 || length > buffer.size - buffer.position)
                return 0;
            buffer.position += length;
        }
    } catch (const TarvoException&) {
        return 0;
    }
    return buffer.size;
}

// The id is one byte, or 255 followed by the id as two little-endian bytes; the size is one byte,
// or 255 followed by four little-endian bytes. Example: FF 34 12 05 gives id 0x1234 and size 5.
// Each read is checked against what is left and throws when short.
void ZmlParser::parseChunkHeader(DataBuffer& buffer, uint16_t& id, uint32_t& size)
{
    auto left = [&] { return buffer.size - buffer.position; };
    if (left() < 1)
        throw TarvoException("Failed to read uint8 id from header, log corrupted?", 0);
    const uint8_t* p = buffer.data;
    id = p[buffer.position++];
    if (id == 255) {
        TLOG_DEBUG("ZmlParser::parseChunkHeader: escaped id found");
        if (left() < 2) {
            TLOG_DEBUG("ZmlParser::parseChunkHeader - corrupted log, escape id");
            throw TarvoException("Failed to read uint16 id from header, log corrupted?", 0);
        }
        id = uint16_t(p[buffer.position] | (p[buffer.position + 1] << 8));
        buffer.position += 2;
    }
    if (left() < 1)
        throw TarvoException("Failed to read uint8 size from header, log corrupted?", 0);
    size = p[buffer.position++];
    if (size == 255) {
        TLOG_DEBUG("ZmlParser::parseChunkHeader: escaped size found");
        if (left() < 4) {
            TLOG_DEBUG("ZmlParser::parseChunkHeader - corrupted log, escaped size");
            throw TarvoException("Failed to read uint32 size from header, log corrupted?", 0);
        }
        size = uint32_t(p[buffer.position]) | uint32_t(p[buffer.position + 1]) << 8 |
               uint32_t(p[buffer.position + 2]) << 16 | uint32_t(p[buffer.position + 3]) << 24;
        buffer.position += 4;
    }
}

// The buffer moves past the chunk before it is handled, so an unknown id costs only its bytes.
void ZmlParser::parseChunk(DataBuffer& buffer, ZmlDecoder& decoder)
{
    uint16_t id = 0;
    uint32_t size = 0;
    parseChunkHeader(buffer, id, size);
    if (id == 0 && size == 0)
        throw TarvoException("Got descriptor size == 0, log corrupted?", 0);
    // The size comes from the message: test it against what is left before
    // anything is read, and read the payload where it lies.
    if (size > buffer.size - buffer.position)
        throw TarvoException("Failed to read descriptor, log corrupted?", 0);
    const uint8_t* payload = buffer.data + buffer.position;
    buffer.position += size;

    // Descriptor chunks extend the set at once; a refused one leaves its id unknown, so its later
    // chunks are skipped, and a thrown error leaves decode.
    if (id == 0) {
        m_descriptors->parseDescriptor(payload, size);
        return;
    }
    const PathDescriptor* descriptor = m_descriptors->getDescriptor(id);
    if (!descriptor) {
        TLOG_INFO("ZmlParser::decode: unknown chunk id: %d, skipping", int(id));
        return;
    }
    // A known chunk without payload still reaches the decoder, with no data.
    if (size == 0) {
        decoder.handleChunk(descriptor, nullptr, 0);
        return;
    }
    std::size_t done = 0;
    // The decoder reports how many bytes one call used; a call that uses none ends the loop, and
    // the rest of the chunk is dropped.
    while (done < size) {
        // Each call sees only what is left of the chunk.
        const std::size_t used = decoder.handleChunk(descriptor, payload + done, size - done);
        if (used == 0)
            break;
        done += used;
    }
}

} // namespace BZML
