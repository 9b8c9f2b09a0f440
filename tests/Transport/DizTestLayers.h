#pragma once
// Layers that stand at the ends of a DIZ stack in layer tests: a bottom that
// records what is sent and counts resets, and a top that keeps what arrives.

#include <memory>
#include <mutex>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

namespace DizTest {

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
    int32_t deliver(const Bytes& bytes)
    {
        Vuduzudad::ProtocolPacket packet(bytes.data(), static_cast<unsigned>(bytes.size()));
        return sendUp(&packet);
    }
    Bytes allSent() const
    {
        Bytes all;
        for (const auto& s : sent)
            all.insert(all.end(), s.begin(), s.end());
        return all;
    }

    std::vector<Bytes> sent;
    int resets = 0;
    int32_t result = 0;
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

} // namespace DizTest
