#pragma once

// The device layer's markup interfaces over the binary markup codec: a
// device's descriptor set as BZML descriptors, and a codec that decodes and
// encodes with a BZML parser of its own.

#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Device/MarkupCodec.h"

#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// A copy of a device's descriptors; never changes once made.
class BzmlDescriptorSet : public MarkupDescriptorSet {
public:
    explicit BzmlDescriptorSet(const BZML::ZmlDescriptor& descriptors) : m_descriptors(descriptors) {}
    std::size_t size() const override { return m_descriptors.size(); }
    const BZML::ZmlDescriptor& descriptors() const { return m_descriptors; }

private:
    BZML::ZmlDescriptor m_descriptors;
};

class BzmlMarkupCodec : public IMarkupCodec {
public:
    // Takes a BzmlDescriptorSet that holds descriptors; anything else is
    // refused.
    bool loadDescriptors(std::shared_ptr<const MarkupDescriptorSet> descriptors) override;
    // The decoded tree as markup text; a message that does not decode, or a
    // tree that cannot be written, throws.
    std::string decode(const uint8_t* bytes, std::size_t size) override;
    // False when the text is not markup or no descriptor covers it (the
    // message would hold its header only).
    bool encode(const std::string& text, std::vector<uint8_t>& out) override;

private:
    BZML::ZmlParser m_parser;
};

} // namespace Vuduzudad
