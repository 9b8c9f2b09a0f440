#pragma once
// Shared pieces of the frame-layer fuzz targets: end layers that record what
// passes, and chunking of the input driven by the input itself, so the
// fuzzer explores how a port's reads split the stream.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

namespace FrameFuzz {

using Bytes = std::vector<uint8_t>;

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

class Bottom : public Vuduzudad::ProtocolBase {
public:
    Bottom() : ProtocolBase("FuzzBottom") {}
    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override
    {
        packet->resetRead();
        Bytes bytes(packet->getDataAvailable());
        if (!bytes.empty())
            packet->getData(bytes.data(), static_cast<unsigned>(bytes.size()));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        chunks.push_back(bytes);
        return 0;
    }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override { return sendUp(packet); }
    void deliver(const uint8_t* data, std::size_t size)
    {
        Vuduzudad::ProtocolPacket packet(data, static_cast<unsigned>(size));
        sendUp(&packet);
    }
    Bytes sent;
    std::vector<Bytes> chunks;
};

class Top : public Vuduzudad::ProtocolBase {
public:
    Top() : ProtocolBase("FuzzTop") {}
    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override { return sendDown(packet); }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override
    {
        Bytes bytes(packet->getDataAvailable());
        if (!bytes.empty())
            packet->getData(bytes.data(), static_cast<unsigned>(bytes.size()));
        received.push_back(bytes);
        return 0;
    }
    std::vector<Bytes> received;
};

// Layers link each other by shared references in both directions; the
// links made through link() are undone when the Unlinker in scope goes, as
// a port's deleteProtocols would, so no stack outlives its test.
inline std::vector<std::shared_ptr<Vuduzudad::ProtocolBase>>& linkedLayers()
{
    thread_local std::vector<std::shared_ptr<Vuduzudad::ProtocolBase>> layers;
    return layers;
}

struct Unlinker {
    Unlinker() = default;
    Unlinker(const Unlinker&) = delete;
    Unlinker& operator=(const Unlinker&) = delete;
    ~Unlinker()
    {
        for (auto& layer : linkedLayers()) {
            layer->setUpperLayer(nullptr);
            layer->setLowerLayer(nullptr);
        }
        linkedLayers().clear();
    }
};

inline void link(const std::shared_ptr<Vuduzudad::ProtocolBase>& lower,
                 const std::shared_ptr<Vuduzudad::ProtocolBase>& upper)
{
    lower->setUpperLayer(upper);
    upper->setLowerLayer(lower);
    linkedLayers().push_back(lower);
    linkedLayers().push_back(upper);
}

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

} // namespace FrameFuzz
