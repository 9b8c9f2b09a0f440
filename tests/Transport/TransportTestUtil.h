#pragma once

// Helpers of the transport tests: test layers that the factory builds, a
// loopback listener on an ephemeral port, and bounded waits.

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

#include <boost/asio.hpp>

#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TransportTest {

using tcp = boost::asio::ip::tcp;
using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Polls `condition` up to `tries` times, 1 ms apart. A bound on a wait, not a
// timing assertion: the caller asserts the result.
template <typename Condition>
bool waitUntil(Condition condition, int tries = 5000)
{
    for (int i = 0; i < tries; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Records what passes through it in both directions and forwards it.
class RecordingLayer : public Vuduzudad::ProtocolBase {
public:
    explicit RecordingLayer(std::string name) : ProtocolBase(std::move(name)) {}

    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override
    {
        return sendDown(packet);
    }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override
    {
        Bytes piece(packet->getDataAvailable());
        if (!piece.empty())
            packet->getData(piece.data(), static_cast<unsigned>(piece.size()));
        std::lock_guard<std::mutex> guard(m_lock);
        m_pieces.push_back(piece);
        return 0;
    }
    std::vector<Bytes> pieces() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pieces;
    }
    size_t totalBytes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t total = 0;
        for (const auto& p : m_pieces)
            total += p.size();
        return total;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Bytes> m_pieces;
};

// A one-byte length frame: down it prefixes the length, up it reassembles
// frames across reads and hands each payload up on its own.
class LengthFrameLayer : public Vuduzudad::ProtocolBase {
public:
    LengthFrameLayer() : ProtocolBase("LengthFrame") {}

    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override
    {
        packet->resetRead();
        Vuduzudad::ProtocolPacket framed(packet->getDataAvailable() + 1);
        framed.put(static_cast<unsigned char>(packet->getDataAvailable()));
        framed.append(*packet);
        return sendDown(&framed);
    }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override
    {
        while (packet->hasData())
            m_pending.push_back(packet->get());
        while (!m_pending.empty() && m_pending.size() >= 1u + m_pending[0]) {
            Vuduzudad::ProtocolPacket payload(m_pending.data() + 1, m_pending[0]);
            m_pending.erase(m_pending.begin(), m_pending.begin() + 1 + m_pending[0]);
            if (sendUp(&payload) != 0)
                return -1;
        }
        return 0;
    }

private:
    Bytes m_pending;
};

// A listener on 127.0.0.1 at an ephemeral port, standing in for a device
// program that the client host connects to.
class Listener {
public:
    // On `port`, or on a free one for 0.
    explicit Listener(uint16_t port = 0)
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port))
    {
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string portText() const { return std::to_string(port()); }
    // The connection is already in the backlog once the client's connect
    // completed, so this does not wait for long.
    tcp::socket accept()
    {
        tcp::socket peer(m_io);
        m_acceptor.accept(peer);
        return peer;
    }
    void close() { m_acceptor.close(); }
    // A connection waits to be taken within `ms` milliseconds.
    bool pending(int ms)
    {
        pollfd fd{m_acceptor.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, ms) == 1;
    }
    boost::asio::io_context& io() { return m_io; }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
};

inline boost::property_tree::ptree tcpOptions(const std::string& port,
                                              const std::string& address = "")
{
    boost::property_tree::ptree options;
    options.put("tcpport", port);
    if (!address.empty())
        options.put("tcpaddress", address);
    return options;
}

// Runs listings of `host` until one lists something; returns that listing.
inline Vuduzudad::PortInfoArray listUntilPresent(Vuduzudad::PortHost& host)
{
    Vuduzudad::PortInfoArray ports;
    waitUntil([&] {
        ports.clear();
        host.getAvailablePorts(ports);
        return !ports.empty();
    });
    return ports;
}

inline void writeAll(tcp::socket& socket, const Bytes& bytes)
{
    boost::asio::write(socket, boost::asio::buffer(bytes));
}

inline Bytes readExactly(tcp::socket& socket, size_t count)
{
    Bytes bytes(count);
    boost::asio::read(socket, boost::asio::buffer(bytes));
    return bytes;
}

} // namespace TransportTest
