/*
 * Implements the base of every port. poll() pulls bytes through the concrete read() in bounded
 * chunks and passes each chunk to receivePacket(). In PortBase, receivePacket() rewinds the packet
 * and forwards it to the upper layer, and transmitPacket() drains a packet through the concrete
 * write(). deleteProtocols() unlinks the stack above the port from the bottom up.
 */
#include "Tarvo/Vuduzudad/Port/IPort.h"

#include "Tarvo/Common/Logging.h"

#include <vector>

namespace Vuduzudad {

// Without a description, the port match stays null and the type is PORT_TYPE_UNKNOWN.
IPort::IPort(const PortInfo* description)
    : ProtocolBase("IPort"),
      m_portMatch(description != nullptr ? description->getPortMatch() : nullptr),
      m_portType(description != nullptr ? description->getPortType() : PORT_TYPE_UNKNOWN)
{
}

IPort::IPort(PortType type) : ProtocolBase("IPort"), m_portType(type) {}

bool IPort::poll()
{
    unsigned char buffer[kReadChunk];
    for (unsigned reads = 0; reads < kMaxReadsPerPoll; ++reads) {
        unsigned got = 0;
        if (!read(buffer, kReadChunk, &got))
            return false;
        // An empty read means nothing is waiting, so this poll ends early and successfully.
        if (got == 0)
            return true;
        if (got > kReadChunk)  // a port reporting more than it was given
            got = kReadChunk;
        // The packet carries exactly `got` bytes; receivePacket is virtual, so in PortBase it is
        // rewound and forwarded upward.
        ProtocolPacket packet(buffer, got);
        receivePacket(&packet);
    }
    return true;
}

void IPort::deleteProtocols()
{
    std::shared_ptr<ProtocolBase> current = getUpperLayer();
    ProtocolBase* lower = this;
    // Holds the layer below `current` alive while its upper link is cleared;
    // the port itself is held by the caller.
    std::shared_ptr<ProtocolBase> keepLower;
    // Each step cuts both links between `lower` and `current`, then moves one layer up;
    // `keepLower` holds the previous layer so `lower` stays a valid pointer after the link that
    // owned it is cleared.
    while (current) {
        current->setLowerLayer(nullptr);
        lower->setUpperLayer(nullptr);
        std::shared_ptr<ProtocolBase> next = current->getUpperLayer();
        keepLower = current;
        lower = current.get();
        current = std::move(next);
    }
}

int32_t PortBase::transmitPacket(ProtocolPacket* packet)
{
    if (packet == nullptr)
        return -1;
    const unsigned capacity = packet->getSize();
    packet->resetRead();
    if (!packet->hasData())
        return 0;
    // The buffer is sized to the whole packet, so one getData can usually take everything; the
    // loop covers a getData that returns less.
    std::vector<unsigned char> work(capacity);
    while (packet->hasData()) {
        unsigned count = packet->getData(work.data(), capacity);
        // A getData returning nothing while data is reported would otherwise loop forever.
        if (count == 0)
            break;
        unsigned written = 0;
        if (!write(work.data(), count, &written))
            return -1;
    }
    return 0;
}

int32_t PortBase::receivePacket(ProtocolPacket* packet)
{
    std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) {
        TLOG_ERROR("%s: missing upper layer", getName().c_str());
        return -1;
    }
    packet->resetRead();
    return upper->receivePacket(packet);
}

void PortBase::setDataAvailableCallback(void (*callback)(void*), void* user)
{
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_dataAvailableCallback = callback;
    m_callbackUser = user;
}

} // namespace Vuduzudad
