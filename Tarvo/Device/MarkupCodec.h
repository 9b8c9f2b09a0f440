#pragma once

// The device layer's view of the binary markup format: a codec that turns a
// device's markup messages into markup text and back, and the descriptor set
// that it needs for that device. The request handler works only through these
// interfaces; their implementation over the binary markup codec is in
// BzmlMarkupCodec.h, and tests put codecs of their own in its place.

#include "Tarvo/Device/DeviceResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// A device's markup descriptors: the vocabulary that maps its binary markup
// messages to markup text. Its form belongs to the codec that reads it; the
// device layer only passes it on and asks whether it holds any.
class MarkupDescriptorSet {
public:
    virtual ~MarkupDescriptorSet() = default;
    virtual std::size_t size() const = 0;
    bool empty() const { return size() == 0; }
};

// Converts markup messages with the descriptors loaded last. Not thread-safe:
// the owner serialises its calls.
class IMarkupCodec {
public:
    virtual ~IMarkupCodec() = default;

    // Takes the descriptors that decode and encode use from now on. False,
    // nothing changed, when the set is empty or not of a kind this codec
    // reads.
    virtual bool loadDescriptors(std::shared_ptr<const MarkupDescriptorSet> descriptors) = 0;

    // A whole message (its 8-byte header included) to markup text. Throws a
    // std::exception when the bytes are not a valid message under the loaded
    // descriptors; never reads past `size`.
    virtual std::string decode(const uint8_t* bytes, std::size_t size) = 0;

    // Markup text to a whole message in `out`. False, or an exception, when
    // the text cannot be encoded (no descriptor covers it, bad markup); `out`
    // is then of no use.
    virtual bool encode(const std::string& text, std::vector<uint8_t>& out) = 0;
};

// Offered by a device that speaks markup: its descriptor set, loaded from the
// device or from a cache on first need.
class IMarkupDescriptorSource {
public:
    virtual ~IMarkupDescriptorSource() = default;

    // DEVICE_RESULT_OK with the set in `out`; any other result leaves `out`
    // as it was.
    virtual DeviceResult getDescriptors(std::shared_ptr<const MarkupDescriptorSet>& out) = 0;
};

} // namespace Vuduzudad
