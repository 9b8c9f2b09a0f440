/*
 * Adapts the BZML parser to the device layer's markup codec interface. loadDescriptors() gives the
 * parser the descriptors that decode() and encode() then work with. decode() turns a binary
 * message into a tree and then into text, and encode() goes the other way and hands out the
 * parser's encoded bytes.
 */
#include "Tarvo/Device/BzmlMarkupCodec.h"

#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"

#include <stdexcept>

namespace Vuduzudad {

bool BzmlMarkupCodec::loadDescriptors(std::shared_ptr<const MarkupDescriptorSet> descriptors) {
    auto bzml = std::dynamic_pointer_cast<const BzmlDescriptorSet>(descriptors);
    // A null pointer, a set of another kind or an empty set is refused, and the parser keeps the
    // descriptors it had.
    if (!bzml || bzml->empty())
        return false;
    m_parser.setDescs(bzml->descriptors());
    return true;
}

std::string BzmlMarkupCodec::decode(const uint8_t* bytes, std::size_t size) {
    const BZML::ZmlParser::Tree tree = m_parser.decode(bytes, size);
    std::string text = BZML::ZmlDecoder::treeToStr(tree);
    if (text.empty())
        throw std::runtime_error("decoded markup cannot be written as text");
    return text;
}

bool BzmlMarkupCodec::encode(const std::string& text, std::vector<uint8_t>& out) {
    const uint32_t size = m_parser.encode(text, std::string(), 0);
    // A size no larger than the header means nothing beyond the header was encoded; out is then
    // left untouched.
    if (size <= BZML::kMessageHeaderSize)
        return false;
    out = m_parser.encodedData();
    return true;
}

} // namespace Vuduzudad
