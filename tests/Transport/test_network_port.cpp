// The TCP port and its two hosts over real loopback sockets.
#include "TransportTestUtil.h"

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

namespace tests_Transport_test_network_port {
using namespace Vuduzudad;
using namespace TransportTest;

namespace {

// A client-host port connected to a test peer, with a recording layer on it.
struct Connected {
    Listener listener;
    NetworkPortHost host;
    std::shared_ptr<NetworkPort> port;
    std::shared_ptr<RecordingLayer> upper = std::make_shared<RecordingLayer>("Upper");
    tcp::socket peer{listener.io()};

    Connected()
    {
        host.setOptions(tcpOptions(listener.portText()));
        PortInfoArray ports = listUntilPresent(host);
        if (ports.size() != 1)
            return;
        port = std::dynamic_pointer_cast<NetworkPort>(host.createPort(ports[0].get()));
        peer = listener.accept();
        port->setUpperLayer(upper);
    }
    // Waits until the port's socket holds `count` unread bytes.
    bool waiting(size_t count)
    {
        return waitUntil([&] { return port->socket()->available() >= count; });
    }
};

int socketFlags(const std::shared_ptr<tcp::socket>& socket)
{
    return ::fcntl(socket->native_handle(), F_GETFL);
}

} // namespace

TEST(NetworkPortHost, ListsTheLinkFromTheCycleThatCompletesItsConnect)
{
    Listener listener;
    NetworkPortHost host;
    host.setOptions(tcpOptions(listener.portText()));
    host.setOptions(tcpOptions(listener.portText()));  // same pair: one connection
    PortInfoArray ports = listUntilPresent(host);
    ASSERT_EQ(1u, ports.size());
    auto* info = dynamic_cast<NetworkPortInfo*>(ports[0].get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("127.0.0.1", info->getAddress());
    EXPECT_EQ(listener.port(), info->getPort());
    EXPECT_FALSE(info->isServer());
    EXPECT_EQ(PORT_TYPE_NETWORK, info->getPortType());

    // Listed again in every cycle, exactly once.
    PortInfoArray again;
    host.getAvailablePorts(again);
    EXPECT_EQ(1u, again.size());

    auto port = host.createPort(info);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->open());
    EXPECT_TRUE(port->configure());
    EXPECT_EQ("NetworkPort", port->getName());
    EXPECT_EQ(PORT_TYPE_NETWORK, port->getPortType());

    // Closing through the host ends the listing; there is no reconnect.
    host.deletePort(port);
    EXPECT_FALSE(port->open());
    PortInfoArray after;
    host.getAvailablePorts(after);
    EXPECT_TRUE(after.empty());
}

TEST(NetworkPortHost, TwoPortsStartTwoConnectionsAndListingOnlyAppends)
{
    Listener a, b;
    NetworkPortHost host;
    host.setOptions(tcpOptions(a.portText()));
    host.setOptions(tcpOptions(b.portText(), "127.0.0.1"));
    PortInfoArray ports;
    ASSERT_TRUE(waitUntil([&] {
        ports.clear();
        ports.push_back(std::make_shared<PortInfo>(PORT_TYPE_PROXY));
        host.getAvailablePorts(ports);
        return ports.size() == 3;
    }));
    EXPECT_EQ(PORT_TYPE_PROXY, ports[0]->getPortType());
}

TEST(NetworkPortHost, FailedResolveOrConnectGivesNoPort)
{
    NetworkPortHost host;
    host.setOptions(tcpOptions("no-such-service-tarvo"));  // resolve fails, locally

    uint16_t refused;
    {
        Listener gone;
        refused = gone.port();
    }
    host.setOptions(tcpOptions(std::to_string(refused)));
    NetworkPortInfo refusedInfo(false, "127.0.0.1", refused);
    // The failed connect closes its socket; wait for that completion.
    ASSERT_TRUE(waitUntil([&] {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        EXPECT_TRUE(ports.empty());
        auto port = std::dynamic_pointer_cast<NetworkPort>(host.createPort(&refusedInfo));
        return port && port->socket() && !port->socket()->is_open();
    }));
    EXPECT_FALSE(host.createPort(&refusedInfo)->open());

    // A description with no table entry builds a port without a socket.
    NetworkPortInfo unknown(false, "127.0.0.1", 1);
    auto port = std::dynamic_pointer_cast<NetworkPort>(host.createPort(&unknown));
    ASSERT_TRUE(port);
    EXPECT_EQ(nullptr, port->socket());
    EXPECT_FALSE(port->open());
    EXPECT_FALSE(port->isAlive());
    unsigned got = 7;
    unsigned char buffer[4];
    EXPECT_FALSE(port->read(buffer, sizeof buffer, &got));
    EXPECT_EQ(0u, got);
    ProtocolPacket packet(buffer, 1);
    EXPECT_EQ(-1, port->transmitPacket(&packet));
}

TEST(NetworkPort, ReadAndWriteWithoutWaiting)
{
    Connected c;
    ASSERT_TRUE(c.port);
    unsigned char buffer[8];
    unsigned got = 99;
    EXPECT_TRUE(c.port->read(buffer, sizeof buffer, &got));  // nothing waiting
    EXPECT_EQ(0u, got);
    unsigned written = 99;
    EXPECT_TRUE(c.port->write(buffer, 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(c.port->poll());  // nothing: nothing handed up
    EXPECT_TRUE(c.upper->pieces().empty());

    // isAlive on an idle link is true and leaves the blocking mode alone.
    int before = socketFlags(c.port->socket());
    EXPECT_TRUE(c.port->isAlive());
    EXPECT_EQ(before, socketFlags(c.port->socket()));

    ProtocolPacket empty;
    EXPECT_EQ(0, c.port->transmitPacket(&empty));
    ProtocolPacket packet(bytesOf("abc").data(), 3);
    packet.get();  // transmit starts from the beginning anyway
    EXPECT_EQ(0, c.port->transmitPacket(&packet));
    EXPECT_EQ(bytesOf("abc"), readExactly(c.peer, 3));
}

TEST(NetworkPort, PollHandsEachReadUpAsOnePacket)
{
    Connected c;
    ASSERT_TRUE(c.port);
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    writeAll(c.peer, data);
    ASSERT_TRUE(c.waiting(3000));
    EXPECT_TRUE(c.port->poll());
    auto pieces = c.upper->pieces();
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(1024u, pieces[0].size());
    EXPECT_EQ(1024u, pieces[1].size());
    EXPECT_EQ(952u, pieces[2].size());
    Bytes joined;
    for (const auto& p : pieces)
        joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(data, joined);
}

TEST(NetworkPort, OnePollIsBoundedAgainstAStreamingPeer)
{
    Connected c;
    ASSERT_TRUE(c.port);
    const size_t total = IPort::kMaxReadsPerPoll * IPort::kReadChunk + 100;
    writeAll(c.peer, Bytes(total, 0x11));
    ASSERT_TRUE(c.waiting(total));
    EXPECT_TRUE(c.port->poll());
    EXPECT_EQ(IPort::kMaxReadsPerPoll, c.upper->pieces().size());
    EXPECT_TRUE(c.port->poll());
    EXPECT_EQ(total, c.upper->totalBytes());
}

TEST(NetworkPort, WithoutAnUpperLayerPollStillDrainsTheSocket)
{
    Connected c;
    ASSERT_TRUE(c.port);
    c.port->deleteProtocols();
    writeAll(c.peer, Bytes(2000, 1));
    ASSERT_TRUE(c.waiting(2000));
    EXPECT_TRUE(c.port->poll());
    EXPECT_EQ(0u, c.port->socket()->available());
}

TEST(NetworkPort, PeerThatClosesEndsTheLink)
{
    Connected c;
    ASSERT_TRUE(c.port);
    writeAll(c.peer, bytesOf("last"));
    c.peer.close();
    // Bytes sent before the close are still delivered, then the poll fails.
    ASSERT_TRUE(waitUntil([&] { return !c.port->poll(); }));
    EXPECT_EQ(4u, c.upper->totalBytes());
    EXPECT_FALSE(c.port->isAlive());

    // The client host stops listing the entry, so the loss is reported.
    PortInfoArray ports;
    c.host.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    c.port->close();
    EXPECT_FALSE(c.port->open());
    unsigned char byte = 0;
    EXPECT_FALSE(c.port->write(&byte, 1, nullptr));
    ProtocolPacket packet(&byte, 1);
    EXPECT_EQ(-1, c.port->transmitPacket(&packet));
    c.port->close();  // twice is harmless
}

// A device that leaves the link to restart (a firmware update, a reset)
// comes back on it where the link's options ask for that; otherwise the
// link stays gone.
TEST(NetworkPortHost, RedialsALinkThePeerLeftOnlyWhenAsked)
{
    for (const bool redial : {true, false}) {
        SCOPED_TRACE(redial ? "tcpredial" : "no tcpredial");
        Listener listener;
        NetworkPortHost host;
        auto options = tcpOptions(listener.portText());
        if (redial)
            options.put("tcpredial", "true");
        host.setOptions(options);
        ASSERT_EQ(1u, listUntilPresent(host).size());
        tcp::socket first = listener.accept();
        first.close();
        // Gone from the listing once the host sees the close.
        ASSERT_TRUE(waitUntil([&] {
            PortInfoArray ports;
            host.getAvailablePorts(ports);
            return ports.empty();
        }));
        PortInfoArray again;
        waitUntil(
            [&] {
                again.clear();
                host.getAvailablePorts(again);
                return !again.empty();
            },
            redial ? 5000 : 300);
        EXPECT_EQ(again.size(), redial ? 1u : 0u);
        if (redial)
            listener.accept().close();
    }
}

// The device manager starting over on its mapping names the same link
// again: a link whose peer left (seen by a listing or not yet) or whose dial
// was refused is dialled again, without "tcpredial"; a live one is kept.
TEST(NetworkPortHost, NamingALinkAgainDialsItWhenItIsGone)
{
    enum class Before { PeerLeftSeen, PeerLeftUnseen, Refused, Live };
    for (const Before before : {Before::PeerLeftSeen, Before::PeerLeftUnseen, Before::Refused, Before::Live}) {
        SCOPED_TRACE(int(before));
        auto listener = std::make_unique<Listener>();
        const std::string portText = listener->portText();
        NetworkPortHost host;
        if (before == Before::Refused)
            listener.reset();
        host.setOptions(tcpOptions(portText));
        if (before == Before::Refused) {
            PortInfoArray none;
            waitUntil([&] {
                host.getAvailablePorts(none);
                return false;
            }, 300);
            ASSERT_TRUE(none.empty());
            listener = std::make_unique<Listener>(static_cast<uint16_t>(std::stoi(portText)));
        } else {
            ASSERT_EQ(1u, listUntilPresent(host).size());
            tcp::socket first = listener->accept();
            if (before != Before::Live)
                first.close();
            if (before == Before::PeerLeftSeen) {
                ASSERT_TRUE(waitUntil([&] {
                    PortInfoArray ports;
                    host.getAvailablePorts(ports);
                    return ports.empty();
                }));
            }
            host.setOptions(tcpOptions(portText));
            if (before == Before::Live) {
                // The live connection stays the one listed; no second dial.
                PortInfoArray ports;
                host.getAvailablePorts(ports);
                EXPECT_EQ(1u, ports.size());
                EXPECT_FALSE(listener->pending(300));
                continue;
            }
        }
        if (before == Before::Refused)
            host.setOptions(tcpOptions(portText));
        ASSERT_EQ(1u, listUntilPresent(host).size());
        listener->accept().close();
    }
}

TEST(NetworkServerPortHost, ListensOnLoopbackAndTakesOnePendingConnection)
{
    NetworkServerPortHost host;
    host.setOptions(tcpOptions("0"));
    host.setOptions(tcpOptions("1"));  // later entries change nothing
    ASSERT_NE(0, host.getListenPort());

    PortInfoArray ports;
    host.getAvailablePorts(ports);
    ASSERT_EQ(1u, ports.size());
    EXPECT_TRUE(*ports[0] == NetworkPortInfo(true, "127.0.0.1", host.getListenPort()));

    // Nothing pending: a port without a connection, which cannot be opened.
    auto idle = host.createPort(ports[0].get());
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->open());

    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), host.getListenPort()));
    auto port = host.createPort(ports[0].get());
    ASSERT_TRUE(port->open());
    EXPECT_EQ(PORT_TYPE_NETWORK_SERVER, port->getPortType());
    auto net = std::dynamic_pointer_cast<NetworkPort>(port);
    EXPECT_EQ(boost::asio::ip::address_v4::loopback(),
              net->socket()->local_endpoint().address());
    writeAll(client, bytesOf("hi"));
    unsigned char buffer[4];
    unsigned got = 0;
    ASSERT_TRUE(waitUntil([&] { return port->read(buffer, sizeof buffer, &got) && got == 2; }));
    host.deletePort(port);
    EXPECT_FALSE(port->open());
}

// Discovery sleeps on these: a link's hang-up and a connection waiting to be
// taken wake it, data on a link does not (the device's thread reads it).
TEST(NetworkHostsWakeSources, HangUpAndWaitingConnection)
{
    const auto readyNow = [](std::vector<pollfd>& sources, int timeoutMs = 0) {
        return ::poll(sources.data(), sources.size(), timeoutMs);
    };
    {
        SCOPED_TRACE("client host");
        Connected c;
        ASSERT_TRUE(c.port);
        std::vector<pollfd> sources;
        EXPECT_EQ(c.host.wakeSources(sources), PortHost::kNoDeadline);
        ASSERT_EQ(sources.size(), 1u);
        writeAll(c.peer, bytesOf("data"));
        ASSERT_TRUE(c.waiting(4));
        EXPECT_EQ(readyNow(sources), 0);
        unsigned char buffer[8];
        unsigned got = 0;
        ASSERT_TRUE(c.port->read(buffer, sizeof buffer, &got)); // as the device's thread does
        c.peer.close();
        EXPECT_EQ(readyNow(sources, 5000), 1);

        PortInfoArray ports;
        c.host.getAvailablePorts(ports);
        EXPECT_TRUE(ports.empty());
        sources.clear();
        c.host.wakeSources(sources);
        EXPECT_TRUE(sources.empty());
    }
    {
        SCOPED_TRACE("server host");
        NetworkServerPortHost host;
        host.setOptions(tcpOptions("0"));
        std::vector<pollfd> sources;
        EXPECT_EQ(host.wakeSources(sources), PortHost::kNoDeadline);
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(readyNow(sources), 0);
        boost::asio::io_context io;
        const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), host.getListenPort());
        tcp::socket first(io);
        first.connect(server);
        EXPECT_EQ(readyNow(sources, 5000), 1);

        PortInfoArray ports;
        host.getAvailablePorts(ports);
        ASSERT_EQ(ports.size(), 1u);
        auto port = host.createPort(ports[0].get());
        ASSERT_TRUE(port->open());
        // A second connection waits for the first to end without waking.
        tcp::socket second(io);
        second.connect(server);
        sources.clear();
        EXPECT_EQ(host.wakeSources(sources), PortHost::kNoDeadline);
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(readyNow(sources), 0);
        first.close();
        EXPECT_EQ(readyNow(sources, 5000), 1);
        host.deletePort(port);
    }
}
} // namespace tests_Transport_test_network_port

