/*
 * Builds and tears down a DIZ host over a TCP network port to the simulator, in the order
 * connectToSimulator, stackDizHost, unstackDizHost. The first opens the socket and port, the
 * second links each factory layer above the previous one and attaches the host, and the third
 * releases the host before removing the layers.
 */
#include "support/DizHostStack.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"

namespace TestSupport {

std::vector<std::string> dizLayerKeys(DizSimulator::Stack stack)
{
    if (stack == DizSimulator::Stack::DizOnly)
        return {"DIZ"};
    // Both framed stacks end in the DIZ layer: the USB one has a single frame layer, the serial
    // one a frame layer plus a CRC layer.
    return stack == DizSimulator::Stack::UsbFrame
        ? std::vector<std::string>{"UsbFrame", "DIZ"}
        : std::vector<std::string>{"SerialFrame", "CRC32Protocol", "DIZ"};
}

void connectToSimulator(DizSimulator& sim, std::shared_ptr<boost::asio::io_context>& io,
                        std::unique_ptr<Vuduzudad::NetworkPortInfo>& info,
                        std::shared_ptr<Vuduzudad::NetworkPort>& port)
{
    io = std::make_shared<boost::asio::io_context>();
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(*io);
    // The socket connects before the port is built, and the simulator must accept it within five
    // seconds, so the port wraps a live connection.
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), sim.port()});
    ASSERT_TRUE(sim.waitForConnection(std::chrono::seconds(5)));
    info = std::make_unique<Vuduzudad::NetworkPortInfo>(false, "127.0.0.1", sim.port());
    port = std::make_shared<Vuduzudad::NetworkPort>(info.get(), socket, io);
    ASSERT_TRUE(port->open());
}

void stackDizHost(const std::shared_ptr<Vuduzudad::IPort>& port,
                  const std::vector<std::string>& keys,
                  std::shared_ptr<Vuduzudad::DizHost>& host)
{
    // Each new layer is linked both ways with the one below it, starting at the port, so the keys
    // apply bottom first.
    std::shared_ptr<Vuduzudad::ProtocolBase> current = port;
    for (const auto& key : keys) {
        auto layer = Vuduzudad::ProtocolFactory::appInstance().createProtocol(key);
        ASSERT_TRUE(layer) << key;
        current->setUpperLayer(layer);
        layer->setLowerLayer(current);
        current = layer;
    }
    host = std::make_shared<Vuduzudad::DizHost>();
    // The host is given the port, not the top layer; the check below asserts that it found a DIZ
    // layer.
    host->initForPort(port);
    ASSERT_TRUE(host->getDizLayer());
}

void unstackDizHost(std::shared_ptr<Vuduzudad::DizHost>& host,
                    const std::shared_ptr<Vuduzudad::IPort>& port)
{
    // The host lets the port go before it is dropped and the layers are deleted; either pointer
    // may be null after a half-finished set-up.
    if (host)
        host->releasePort();
    host.reset();
    if (port)
        port->deleteProtocols();
}

} // namespace TestSupport
