// The port manager over the real TCP hosts and ports.
#include "TransportTestUtil.h"

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_port_manager {
using namespace Vuduzudad;
using namespace TransportTest;

namespace {

// The real hosts, counting the manager's deletePort calls.
class CountingClientHost : public NetworkPortHost {
public:
    // Keeps a pointer to the test's counter; each deletePort is counted and then forwarded, so the
    // real host still closes the port.
    explicit CountingClientHost(int* deletes) : m_deletes(deletes) {}
    void deletePort(std::shared_ptr<IPort> port) override
    {
        ++*m_deletes;
        NetworkPortHost::deletePort(port);
    }

private:
    int* m_deletes;
};

class CountingServerHost : public NetworkServerPortHost {
public:
    // The same counting as the client host, over the server host.
    explicit CountingServerHost(int* deletes) : m_deletes(deletes) {}
    void deletePort(std::shared_ptr<IPort> port) override
    {
        ++*m_deletes;
        NetworkServerPortHost::deletePort(port);
    }

private:
    int* m_deletes;
};

// What the device manager does: open every new port, note every event.
struct Recorder {
    // Set by install; the callbacks are captureless lambdas that reach the manager only through
    // this field.
    PortManager* manager = nullptr;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<IPort>> opened;
    std::vector<std::shared_ptr<PortInfo>> discovered;
    std::vector<std::shared_ptr<IPort>> lost;
    // Starts true and is ANDed with each lost report, so it stays true only if every lost port was
    // still recorded as open and still open when its callback ran, i.e. the callback runs before
    // the close.
    bool lostWasStillOpen = true;

    void install(PortManager& m)
    {
        manager = &m;
        m.callbackUserPointer = this;
        // A captureless lambda converts to a plain function pointer; the Recorder is recovered
        // from callbackUserPointer.
        m.discoveredPortCallback = [](const std::shared_ptr<PortInfo>& info, void* user) {
            auto* self = static_cast<Recorder*>(user);
            self->discovered.push_back(info);
            self->events.push_back(std::string("new ") + portTypeToString(info->getPortType()));
            // Opening inside the callback is what opens discovered ports; a failed open returns
            // null and is not recorded.
            if (auto port = self->manager->openPort(info))
                self->opened.push_back(port);
        };
        m.lostPortCallback = [](const std::shared_ptr<IPort>& port, void* user) {
            auto* self = static_cast<Recorder*>(user);
            self->lost.push_back(port);
            self->events.push_back(std::string("lost ") + portTypeToString(port->getPortType()));
            // Short-circuits: port->open() is asked only when the manager still lists the port.
            self->lostWasStillOpen = self->lostWasStillOpen && self->manager->findOpenPort(port) &&
                                     port->open();
        };
    }
};

tcp::socket connectTo(boost::asio::io_context& io, uint16_t port)
{
    tcp::socket socket(io);
    // A blocking connect finishes once the listening socket has queued the connection, before
    // anything accepts it.
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    return socket;
}

} // namespace

TEST(PortManager, Hosts)
{
    PortManager manager;
    // With no hosts eventing is reported supported; adding a network host turns it off.
    EXPECT_TRUE(manager.isEventingSupported());  // no host at all
    manager.addPortHost("NETWORK");
    manager.addPortHost(PORT_TYPE_NETWORK);  // one per type
    manager.addPortHost("hid");              // type 0: nothing
    manager.addPortHost("BLE_CENTRAL");      // no host exists for BLE
    manager.addPortHost(PORT_TYPE_UNKNOWN);
    // Of the five calls only the first added a host: the second repeats its type, and the others
    // name no host.
    EXPECT_EQ(1u, manager.getPortHostCount());
    EXPECT_FALSE(manager.isEventingSupported());
    EXPECT_EQ(nullptr, manager.getPortHost(PORT_TYPE_BLE_CENTRAL));

    manager.addPortHost(PORT_TYPE_NETWORK_SERVER);
    PortHost* server = manager.getPortHost(PORT_TYPE_NETWORK_SERVER);
    ASSERT_NE(nullptr, server);
    EXPECT_NE(nullptr, dynamic_cast<NetworkServerPortHost*>(server));
    // A host added as an object is not checked against the types present, so a second network host
    // is kept and the count reaches 3.
    manager.addPortHost(new NetworkPortHost());  // as an object: no test
    EXPECT_EQ(3u, manager.getPortHostCount());
    manager.removePortHost(server);
    manager.removePortHost(server);  // no longer listed: nothing
    manager.removePortHost(PORT_TYPE_NETWORK);
    // Removing the server and one host of type NETWORK takes the count from 3 to 1; the repeated
    // removal changed nothing.
    EXPECT_EQ(1u, manager.getPortHostCount());
    // No host class exists for proxies.
    EXPECT_EQ(nullptr, PortManager::createPortHost(PORT_TYPE_PROXY));
    EXPECT_EQ(&PortManager::appInstance(), &PortManager::appInstance());
}

TEST(PortManager, ClientLinkIsFoundOnceAndLostOnceWhenThePeerCloses)
{
    Listener listener;
    PortManager manager;
    int deletes = 0;
    auto* host = new CountingClientHost(&deletes);
    host->setOptions(tcpOptions(listener.portText()));
    manager.addPortHost(host);

    std::vector<std::string> matched;
    manager.setPortMatcher([&](const PortInfo& info, std::shared_ptr<MatchPort>&) {
        matched.push_back(portTypeToString(info.getPortType()));
        // Returning false leaves the description without a match, yet it is still reported and
        // opened.
        return false;  // no mapping entry fits: still reported
    });
    Recorder recorder;
    recorder.install(manager);

    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return !recorder.opened.empty();
    }));
    ASSERT_EQ(1u, recorder.discovered.size());
    EXPECT_EQ(nullptr, recorder.discovered[0]->getPortMatch());
    EXPECT_EQ(1u, manager.getOpenPortCount());
    EXPECT_TRUE(manager.hasPortInfo(recorder.discovered[0].get()));
    // The link connected while the port opened; accepting it gives the test the peer end.
    tcp::socket peer = listener.accept();

    for (int i = 0; i < 3; ++i)
        manager.performPortDiscoveryAndCleanup();
    EXPECT_EQ(1u, recorder.discovered.size());  // an open port is not reported again
    // 4 = the cycle that opened the port plus these three; the matcher is asked for every listed
    // description even when its port is already open.
    EXPECT_EQ(4u, matched.size());              // the matcher sees every listing

    auto port = recorder.opened[0];
    peer.close();
    // Closing the peer is seen by the port only after a moment, so the test waits until it reports
    // dead.
    ASSERT_TRUE(waitUntil([&] { return !port->isAlive(); }));
    manager.performPortDiscoveryAndCleanup();
    // The second cycle checks that the loss is not reported twice.
    manager.performPortDiscoveryAndCleanup();
    EXPECT_EQ((std::vector<std::string>{"new PORT_TYPE_NETWORK", "lost PORT_TYPE_NETWORK"}),
              recorder.events);
    EXPECT_TRUE(recorder.lostWasStillOpen);
    EXPECT_EQ(0u, manager.getOpenPortCount());
    // The lost port was closed once, through its host.
    EXPECT_EQ(1, deletes);
    EXPECT_FALSE(port->open());
}

TEST(PortManager, LostPortsAreReportedBeforeNewOnes)
{
    Listener listener;
    PortManager manager;
    auto* client = new NetworkPortHost();
    client->setOptions(tcpOptions(listener.portText()));
    manager.addPortHost(client);
    auto* server = new NetworkServerPortHost();
    server->setOptions(tcpOptions("0"));
    manager.addPortHost(server);
    Recorder recorder;
    recorder.install(manager);

    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return !recorder.opened.empty();
    }));
    tcp::socket peer = listener.accept();
    // Clears the startup events so only the cycle under test is checked.
    recorder.events.clear();

    // In one cycle the client link vanishes and a server connection appears.
    boost::asio::io_context io;
    // The incoming connection is made before the peer closes, so both changes are ready for the
    // same single cycle.
    tcp::socket incoming = connectTo(io, server->getListenPort());
    peer.close();
    ASSERT_TRUE(waitUntil([&] { return !recorder.opened[0]->isAlive(); }));
    manager.performPortDiscoveryAndCleanup();
    EXPECT_EQ((std::vector<std::string>{"lost PORT_TYPE_NETWORK", "new PORT_TYPE_NETWORK_SERVER"}),
              recorder.events);
    EXPECT_EQ(2u, recorder.opened.size());
    // Only the server's new port stays open; the client port lost in that cycle was closed.
    EXPECT_EQ(1u, manager.getOpenPortCount());
}

TEST(PortManager, ServerTakesOneConnectionPerCycleAndNoneWhileItsPortIsOpen)
{
    PortManager manager;
    auto* server = new NetworkServerPortHost();
    server->setOptions(tcpOptions("0"));
    manager.addPortHost(server);
    Recorder recorder;
    recorder.install(manager);

    // Nobody connected: reported as new, fails to open, reported again.
    for (int i = 0; i < 3; ++i)
        manager.performPortDiscoveryAndCleanup();
    // With no one connected the server still lists a port each cycle, its open fails, and the next
    // cycle reports it again: 3 reports, no opens.
    EXPECT_EQ(3u, recorder.discovered.size());
    EXPECT_TRUE(recorder.opened.empty());
    EXPECT_EQ(0u, manager.getOpenPortCount());

    boost::asio::io_context io;
    tcp::socket first = connectTo(io, server->getListenPort());
    tcp::socket second = connectTo(io, server->getListenPort());  // waits in the backlog
    // Both connections are queued but one cycle opens only one of them.
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(1u, recorder.opened.size());
    for (int i = 0; i < 3; ++i)
        manager.performPortDiscoveryAndCleanup();
    // 4 = the 3 failed reports plus the opened one; the three extra cycles report nothing while
    // that port is open.
    EXPECT_EQ(4u, recorder.discovered.size());  // none while the port is open
    EXPECT_EQ(1u, manager.getOpenPortCount());

    // The first peer leaves: its port is lost, and the next cycle takes the
    // second connection.
    first.close();
    ASSERT_TRUE(waitUntil([&] { return !recorder.opened[0]->isAlive(); }));
    // This cycle only reports the loss; the queued second connection is taken by the next cycle.
    manager.performPortDiscoveryAndCleanup();
    EXPECT_EQ(1u, recorder.lost.size());
    EXPECT_EQ(0u, manager.getOpenPortCount());
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(2u, recorder.opened.size());

    auto upper = std::make_shared<RecordingLayer>("Upper");
    recorder.opened[1]->setUpperLayer(upper);
    writeAll(second, bytesOf("second"));
    ASSERT_TRUE(waitUntil([&] {
        recorder.opened[1]->poll();
        // The 6 bytes written by the second peer arrive on the second opened port, which shows it
        // holds that connection.
        return upper->totalBytes() == 6;
    }));
    // Unlinks the recording layer from the port before the test's locals are destroyed.
    recorder.opened[1]->deleteProtocols();
}

TEST(PortManager, MatcherSetsThePortMatchOfEachDescriptionInListingOrder)
{
    Listener a, b;
    PortManager manager;
    auto* client = new NetworkPortHost();
    client->setOptions(tcpOptions(a.portText()));
    // Both calls are kept: the host lists two descriptions, one per listener.
    client->setOptions(tcpOptions(b.portText()));
    manager.addPortHost(client);
    static int anchor;
    auto match = std::shared_ptr<MatchPort>(std::make_shared<int>(0),
                                            reinterpret_cast<MatchPort*>(&anchor));
    std::vector<uint16_t> order;
    manager.setPortMatcher([&](const PortInfo& info, std::shared_ptr<MatchPort>& out) {
        // Every listed description comes from the network client host, so the downcast holds.
        auto port = static_cast<const NetworkPortInfo&>(info).getPort();
        order.push_back(port);
        // Only the description for listener a gets the match; b's stays null.
        if (port != a.port())
            return false;
        out = match;
        return true;
    });
    PortInfoArray ports;
    ASSERT_TRUE(waitUntil([&] {
        // Cleared on each attempt so order holds only the listing that returned both ports.
        order.clear();
        manager.getAvailablePorts(ports);
        return ports.size() == 2;
    }));
    std::vector<uint16_t> expected{a.port(), b.port()};
    std::sort(expected.begin(), expected.end(), [](uint16_t x, uint16_t y) {
        // Sorted by decimal text, not by number: for ports 9000 and 10000, "10000" < "9000", so
        // 10000 comes first.
        return std::to_string(x) < std::to_string(y);  // the host lists in key order
    });
    EXPECT_EQ(expected, order);
    for (const auto& info : ports) {
        bool isA = static_cast<NetworkPortInfo&>(*info).getPort() == a.port();
        EXPECT_EQ(isA ? match : nullptr, info->getPortMatch());
    }
    // The opened port carries the description's match.
    auto opened = manager.openPort(ports[0]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(ports[0]->getPortMatch(), opened->getPortMatch());
}

TEST(PortManager, ResetClosesEveryOpenPortThroughItsHostWithoutCallbacks)
{
    Listener listener;
    PortManager manager;
    int deletes = 0;
    auto* client = new CountingClientHost(&deletes);
    client->setOptions(tcpOptions(listener.portText()));
    manager.addPortHost(client);
    auto* server = new CountingServerHost(&deletes);
    server->setOptions(tcpOptions("0"));
    manager.addPortHost(server);
    boost::asio::io_context io;
    tcp::socket incoming = connectTo(io, server->getListenPort());

    Recorder recorder;
    recorder.install(manager);
    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return manager.getOpenPortCount() == 2;
    }));
    recorder.events.clear();
    manager.reset();
    // Both open ports, one per host, were closed through their hosts' deletePort.
    EXPECT_EQ(2, deletes);
    // reset reports nothing, not even losses.
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(0u, manager.getOpenPortCount());
    for (const auto& port : recorder.opened)
        EXPECT_FALSE(port->open());

    // closePort of a port that is not recorded still asks its host.
    manager.closePort(recorder.opened[0]);
    // The port is no longer recorded, yet closing it by shared_ptr still calls its host: deletes
    // goes from 2 to 3.
    EXPECT_EQ(3, deletes);
}

TEST(PortManager, OpenFailuresAndPortsWhoseHostIsGone)
{
    PortManager manager;
    Recorder recorder;
    recorder.install(manager);
    // No host for the type: nothing created, nothing recorded.
    EXPECT_EQ(nullptr, manager.openPort(std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 1)));
    EXPECT_EQ(nullptr, manager.openPort(nullptr));

    auto* server = new NetworkServerPortHost();
    server->setOptions(tcpOptions("0"));
    manager.addPortHost(server);
    boost::asio::io_context io;
    tcp::socket incoming = connectTo(io, server->getListenPort());
    // The connection is already queued, so one cycle discovers and opens it.
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(1u, manager.getOpenPortCount());
    auto port = recorder.opened.at(0);

    // The host leaves (as the programming adapter's does): the port is no
    // longer listed, is reported lost, and is closed directly.
    manager.removePortHost(PORT_TYPE_NETWORK_SERVER);
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(1u, recorder.lost.size());
    // The port was still open and recorded while its loss was reported.
    EXPECT_TRUE(recorder.lostWasStillOpen);
    EXPECT_EQ(0u, manager.getOpenPortCount());
    // With its host gone the port is closed directly rather than through a host.
    EXPECT_FALSE(port->open());

    // closePort by raw pointer only acts on recorded ports.
    manager.closePort(port.get());
    EXPECT_EQ(1u, recorder.lost.size());
}

TEST(PortManager, CycleWithCallbacksClearedStillClosesVanishedPorts)
{
    Listener listener;
    PortManager manager;
    auto* client = new NetworkPortHost();
    client->setOptions(tcpOptions(listener.portText()));
    manager.addPortHost(client);
    // No Recorder is installed, so the manager has no callbacks during this cycle.
    PortInfoArray ports = listUntilPresent(*client);
    ASSERT_EQ(1u, ports.size());
    // Opened through the manager so it is recorded as open.
    auto port = manager.openPort(ports[0]);
    ASSERT_TRUE(port);
    manager.removePortHost(client);  // nothing lists it any more
    manager.performPortDiscoveryAndCleanup();
    // The cycle closes the port that no host lists, even with no lost callback to call.
    EXPECT_EQ(0u, manager.getOpenPortCount());
}
} // namespace tests_Transport_test_port_manager
