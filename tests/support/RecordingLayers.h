#pragma once
// Layers that stand at the ends of a protocol stack in layer tests and fuzz
// targets: a bottom that records what is sent and counts resets, and a top
// that keeps what arrives. Header-only, so the fuzz targets (which link the
// Tarvo libraries only) can share it with the tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

namespace LayerTest {

using Bytes = std::vector<uint8_t>;

class BottomLayer : public Vuduzudad::ProtocolBase {
public:
    BottomLayer() : ProtocolBase("Bottom") {}
    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override
    {
        packet->resetRead();
        Bytes bytes(packet->getDataAvailable());
        if (!bytes.empty())
            packet->getData(bytes.data(), static_cast<unsigned>(bytes.size()));
        sent.push_back(bytes);
        return result;
    }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override { return sendUp(packet); }
    void resetReceive() override { ++resets; }
    // Hands bytes up as one delivery, as a port's read would.
    int32_t deliver(const uint8_t* data, std::size_t size)
    {
        Vuduzudad::ProtocolPacket packet(data, static_cast<unsigned>(size));
        return sendUp(&packet);
    }
    int32_t deliver(const Bytes& bytes) { return deliver(bytes.data(), bytes.size()); }
    // Everything sent, as one stream.
    Bytes allSent() const
    {
        Bytes all;
        for (const auto& s : sent)
            all.insert(all.end(), s.begin(), s.end());
        return all;
    }

    std::vector<Bytes> sent; // one entry a send
    int resets = 0;
    int32_t result = 0;      // what each send returns
};

class TopLayer : public Vuduzudad::ProtocolBase {
public:
    TopLayer() : ProtocolBase("Top") {}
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

} // namespace LayerTest
