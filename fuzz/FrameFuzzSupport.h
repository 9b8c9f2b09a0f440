#pragma once
// Shared pieces of the frame-layer fuzz targets: a layer between the
// recording end layers of the layer tests, and chunking of the input driven
// by the input itself, so the fuzzer explores how a port's reads split the
// stream.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "tests/support/RecordingLayers.h"

namespace FrameFuzz {

using LayerTest::BottomLayer;
using LayerTest::Bytes;
using LayerTest::link;
using LayerTest::TopLayer;
using LayerTest::Unlinker;

inline void quietLogs()
{
    static const bool once = [] {
        ::Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)once;
}

// Fails the run: an invariant of a layer was broken.
[[noreturn]] inline void violated() { std::abort(); }

// Splits a stream into reads whose sizes follow from `seed`: 1 to 64 bytes,
// or whole reads of up to 1024 when the seed is 0.
template <typename Deliver>
void deliverInChunks(uint8_t seed, const uint8_t* data, std::size_t size, Deliver deliver)
{
    uint32_t state = seed * 2654435761u + 1;
    std::size_t i = 0;
    while (i < size) {
        state = state * 1103515245u + 12345u;
        std::size_t chunk = seed == 0 ? 1024 : 1 + (state >> 16) % 64;
        if (chunk > size - i)
            chunk = size - i;
        deliver(data + i, chunk);
        i += chunk;
    }
}

// The first input byte seeds the chunking; the rest is the stream.
template <typename Deliver>
void deliverInput(const uint8_t* data, std::size_t size, Deliver deliver)
{
    if (size > 0)
        deliverInChunks(data[0], data + 1, size - 1, deliver);
}

// Hands the input to `bottom` in reads split by its first byte.
inline void deliverInput(const uint8_t* data, std::size_t size, BottomLayer& bottom)
{
    deliverInput(data, size, [&](const uint8_t* chunk, std::size_t n) { bottom.deliver(chunk, n); });
}

// Hands `stream` to `bottom` in reads split by `seed`.
inline void deliverInChunks(uint8_t seed, const Bytes& stream, BottomLayer& bottom)
{
    deliverInChunks(seed, stream.data(), stream.size(),
                    [&](const uint8_t* chunk, std::size_t n) { bottom.deliver(chunk, n); });
}

// The layer under test between a recording bottom and top, linked for the
// Unlinker in scope.
template <typename Layer>
struct LayerStack {
    template <typename... Args>
    explicit LayerStack(Args&&... args) : layer(std::make_shared<Layer>(std::forward<Args>(args)...))
    {
        link(bottom, layer);
        link(layer, top);
    }
    // Sends the bytes down through the layer as one packet; the layer's result.
    int32_t send(const uint8_t* data, std::size_t size)
    {
        Vuduzudad::ProtocolPacket down(data, static_cast<unsigned>(size));
        return layer->transmitPacket(&down);
    }

    std::shared_ptr<BottomLayer> bottom = std::make_shared<BottomLayer>();
    std::shared_ptr<Layer> layer;
    std::shared_ptr<TopLayer> top = std::make_shared<TopLayer>();
};

} // namespace FrameFuzz
