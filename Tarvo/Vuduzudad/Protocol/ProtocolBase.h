#pragma once

#include "Tarvo/Vuduzudad/Protocol/ProtocolPacket.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vuduzudad {

// Root of every communication layer; carries nothing.
class ICommLayer {
public:
    virtual ~ICommLayer() = default;
};

// One layer of a device connection: ports at the bottom, frame layers in the
// middle, one message layer on top. Data goes down through transmitPacket
// (each layer adds its framing and calls the layer below) and up through
// receivePacket (each layer strips its framing, keeps partial frames in its
// own receive state, and hands every completed unit up as a new packet).
//
// Results: 0 success, -1 when the needed neighbour is missing or a lower
// layer (finally the port's write) failed.
//
// Threads: the transmit path runs on the sending thread, the receive path on
// the polling thread, possibly at the same time; a layer keeps the two states
// apart. The links are guarded by a per-layer lock, so that the device
// manager can unlink a stack while a poll thread still hands bytes up.
class ProtocolBase : public ICommLayer {
public:
    explicit ProtocolBase(std::string name) : m_name(std::move(name)) {}
    ~ProtocolBase() override = default;

    ProtocolBase(const ProtocolBase&) = delete;
    ProtocolBase& operator=(const ProtocolBase&) = delete;

    // Pass data down. The packet may be read from the start and may be
    // extended; it stays owned by the caller.
    virtual int32_t transmitPacket(ProtocolPacket* packet) = 0;
    // Pass data up. The packet stays owned by the caller; a layer that
    // keeps bytes copies them.
    virtual int32_t receivePacket(ProtocolPacket* packet) = 0;
    // Forget partial transmit / receive state. Must not block.
    virtual void resetTransmit() {}
    virtual void resetReceive() {}
    virtual void setUpperLayer(std::shared_ptr<ProtocolBase> upper);
    virtual void setLowerLayer(std::shared_ptr<ProtocolBase> lower);

    std::shared_ptr<ProtocolBase> getUpperLayer() const;
    std::shared_ptr<ProtocolBase> getLowerLayer() const;
    // The layer's registry key ("UsbFrame", "DIZ", ...); "IPort" for ports.
    const std::string& getLayerName() const { return m_name; }

protected:
    // Hand a packet to the neighbour, or log "<name>: missing lower layer" /
    // "<name>: missing upper layer" at ERROR and return -1 when there is
    // none. For use by concrete layers.
    int32_t sendDown(ProtocolPacket* packet);
    int32_t sendUp(ProtocolPacket* packet);

private:
    mutable std::mutex m_linkLock;
    std::shared_ptr<ProtocolBase> m_upper;
    std::shared_ptr<ProtocolBase> m_lower;
    const std::string m_name;
};

} // namespace Vuduzudad
