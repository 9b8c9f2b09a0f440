// The programming adapter as a device, on a TCP link to a simulated adapter.
#include "Tarvo/Device/FactoryProgrammer.h"
#include "Tarvo/Device/FactoryProgrammer/FAPHost.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"
#include "support/FapAdapterSimulator.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <thread>

namespace tests_Device_test_fap_device {
using namespace Vuduzudad;
using tcp = boost::asio::ip::tcp;

namespace {

// Polls the condition up to 5000 times with a 1 ms sleep between tries, so it waits at least about
// five seconds. It checks once more after the last sleep, so a condition that turns true during
// that final sleep still counts. It returns false only if the condition is still false then.
template <typename Condition>
bool waitUntil(Condition condition)
{
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// A client link to a listener on 127.0.0.1 at an ephemeral port, and the
// simulated adapter serving the other end.
struct AdapterLink {
    boost::asio::io_context io;
    // Port 0 lets the operating system pick a free port; the constructor reads it back from
    // local_endpoint to pass as the "tcpport" option.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    NetworkPortHost tcpHost;
    std::shared_ptr<IPort> port;
    std::unique_ptr<TestSupport::FapAdapterSimulator> adapter;

    AdapterLink()
    {
        boost::property_tree::ptree options;
        options.put("tcpport", std::to_string(acceptor.local_endpoint().port()));
        tcpHost.setOptions(options);
        PortInfoArray links;
        // The host may not list the link at once, so this polls. On timeout, or if the port fails
        // to open, the constructor returns early with adapter left null, which each test checks
        // with ASSERT_TRUE(link.adapter).
        waitUntil([&] {
            links.clear();
            tcpHost.getAvailablePorts(links);
            return !links.empty();
        });
        if (links.empty())
            return;
        port = tcpHost.createPort(links[0].get());
        if (!port || !port->open())
            return;
        // accept blocks until a client connects, so it must follow the port's open; the accepted
        // socket is handed to the simulator.
        tcp::socket peer(io);
        acceptor.accept(peer);
        adapter = std::make_unique<TestSupport::FapAdapterSimulator>(std::move(peer));
    }
    ~AdapterLink()
    {
        // The simulator, which owns the accepted socket, is destroyed first; the client port is
        // closed afterwards, and only if it was created.
        adapter.reset();
        if (port)
            port->close();
    }
};

// A zero reset delay starts queries at once, and the reply window bounds how long matching waits
// for an answer.
FapQueryTiming quickTiming()
{
    FapQueryTiming t;
    t.resetDelayMs = 0;
    t.replyWindowMs = 200; // the simulator answers at once when it answers
    return t;
}

} // namespace

TEST(FactoryProgrammer, IsAnAdapterNotAUserDevice)
{
    PortManager manager;
    FactoryProgrammer fap(std::make_shared<ProtocolHost>(), manager, quickTiming());
    EXPECT_FALSE(fap.isRealDevice());
    // With no port, queryDevice still succeeds and the identity values are fixed, but matchDevice
    // fails.
    EXPECT_TRUE(fap.queryDevice());
    EXPECT_TRUE(fap.isAlive());
    EXPECT_EQ(fap.getName(), "FAP");
    EXPECT_EQ(fap.getSerialNumber(), "000000000");
    EXPECT_EQ(fap.getClassName(), "FactoryProgrammer");
    EXPECT_EQ(fap.getDeviceFamily(), "FAP");
    EXPECT_TRUE(fap.canMatchDevice());
    EndDevice::Tree tree;
    EXPECT_FALSE(fap.createMatchTree(tree));
    EXPECT_TRUE(static_cast<const FactoryProgrammer&>(fap).isValid());
    // No port on the host: the query cannot succeed.
    EXPECT_FALSE(fap.matchDevice());
}

TEST(FactoryProgrammer, MatchesStartsAndStopsItsHost)
{
    AdapterLink link;
    ASSERT_TRUE(link.adapter);
    auto host = std::make_shared<ProtocolHost>();
    host->initForPort(link.port);
    PortManager manager;
    {
        FactoryProgrammer fap(host, manager, quickTiming());
        ASSERT_TRUE(fap.matchDevice());
        fap.start();
        // A second start must not add another port host, as the count of 1 checks.
        fap.start(); // once only
        ASSERT_EQ(manager.getPortHostCount(), 1u);
        ASSERT_NE(manager.getPortHost(PORT_TYPE_PROXY), nullptr);

        // The announced slave reaches the manager asynchronously as an available proxy port, hence
        // the polling.
        link.adapter->announceSlave(0x1000, 0x001A, "Wrist", "Maker", "SN-1");
        PortInfoArray ports;
        ASSERT_TRUE(waitUntil([&] {
            ports.clear();
            manager.getAvailablePorts(ports);
            return !ports.empty();
        }));
        EXPECT_EQ(ports[0]->getPortType(), PORT_TYPE_PROXY);
    }
    // Destroying fap at the end of the scope removed its port host from the manager.
    EXPECT_EQ(manager.getPortHostCount(), 0u);
    // The link is declared first, so it outlives this release of its port by the host.
    host->releasePort();
}

TEST(FactoryProgrammer, SilentAdapterIsNotMatched)
{
    AdapterLink link;
    ASSERT_TRUE(link.adapter);
    link.adapter->setAnswerQuery(false);
    auto host = std::make_shared<ProtocolHost>();
    host->initForPort(link.port);
    PortManager manager;
    FapQueryTiming timing = quickTiming();
    // A short window keeps the failed match quick, since the simulator stays silent.
    timing.replyWindowMs = 20; // nothing will come
    FactoryProgrammer fap(host, manager, timing);
    EXPECT_FALSE(fap.matchDevice());
    // The simulator records two commands, both 0; the wait covers their asynchronous arrival.
    EXPECT_TRUE(waitUntil([&] { return link.adapter->commands().size() == 2; }));
    EXPECT_EQ(link.adapter->commands(), (std::vector<uint8_t>{0, 0}));
    host->releasePort();
}
} // namespace tests_Device_test_fap_device
