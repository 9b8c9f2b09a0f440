// Protocol factory, protocol host and a stack linked on a real TCP port.
#include "TransportTestUtil.h"

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tests_Transport_test_protocol_stack {
using namespace Vuduzudad;
using namespace TransportTest;

namespace {

// The names and types the factory test registers, one row per ProtocolType it covers.
const struct {
    const char* key;
    ProtocolType type;
} kKinds[] = {
    {"FixedFrame", ProtocolType::FixedFrame}, {"SerialFrame", ProtocolType::SerialFrame},     {"UsbFrame", ProtocolType::UsbFrame},
    {"DIZ", ProtocolType::DIZ},               {"CSP", ProtocolType::CSP},                     {"RUZProt", ProtocolType::RUZProt},
    {"BleFrame", ProtocolType::BleFrame},     {"CRC32Protocol", ProtocolType::CRC32Protocol},
};

// Links `keys` above `port` the way the device matcher does.
std::shared_ptr<ProtocolBase> linkStack(const ProtocolFactory& factory,
                                        const std::shared_ptr<ProtocolBase>& port,
                                        const std::vector<std::string>& keys)
{
    // Each new layer is linked both ways to the one below; an unknown key returns null and leaves
    // the layers already linked in place.
    std::shared_ptr<ProtocolBase> current = port;
    for (const std::string& key : keys) {
        std::shared_ptr<ProtocolBase> layer = factory.createProtocol(key);
        if (!layer)
            return nullptr;
        current->setUpperLayer(layer);
        layer->setLowerLayer(current);
        current = layer;
    }
    return current;
}

// A connected client-host port and its peer.
struct Link {
    // peer is initialised from listener.io(), so listener must stay declared before it; members
    // are built in declaration order.
    Listener listener;
    NetworkPortHost host;
    std::shared_ptr<NetworkPort> port;
    tcp::socket peer{listener.io()};

    Link()
    {
        host.setOptions(tcpOptions(listener.portText()));
        PortInfoArray ports = listUntilPresent(host);
        // Any other count leaves port null, which each test checks before use.
        if (ports.size() != 1)
            return;
        port = std::dynamic_pointer_cast<NetworkPort>(host.createPort(ports[0].get()));
        // The peer is accepted only after the port has been created.
        peer = listener.accept();
    }
};

} // namespace

TEST(ProtocolFactory, CreatesByExactKeyOrTypeAndNoneWhenAbsent)
{
    ProtocolFactory factory;
    // An empty factory creates nothing by name or by type.
    EXPECT_EQ(nullptr, factory.createProtocol("DIZ"));
    EXPECT_EQ(nullptr, factory.createProtocol(ProtocolType::DIZ));
    for (const auto& kind : kKinds) {
        std::string key = kind.key;
        factory.registerProtocol(key, kind.type,
                                 [key] { return std::make_shared<RecordingLayer>(key); });
    }
    for (const auto& kind : kKinds) {
        auto byName = factory.createProtocol(kind.key);
        auto byType = factory.createProtocol(kind.type);
        ASSERT_TRUE(byName && byType) << kind.key;
        EXPECT_EQ(kind.key, byName->getLayerName());
        EXPECT_EQ(kind.key, byType->getLayerName());
        // Each call builds a new layer, even for the same kind.
        EXPECT_NE(byName, byType);  // a new layer each time
    }
    // Keys match exactly: case, a trailing space, a prefix, the empty key and an extension all
    // fail.
    for (const char* absent : {"diz", "DIZ ", "Usb", "", "UsbFrameX"})
        EXPECT_EQ(nullptr, factory.createProtocol(std::string(absent))) << absent;
    EXPECT_EQ(nullptr, factory.createProtocol(static_cast<ProtocolType>(9)));

    // Duplicates are kept; the first registration wins.
    factory.registerProtocol("DIZ", ProtocolType::DIZ, [] { return std::make_shared<RecordingLayer>("second"); });
    EXPECT_EQ("DIZ", factory.createProtocol("DIZ")->getLayerName());
    EXPECT_EQ(&ProtocolFactory::appInstance(), &ProtocolFactory::appInstance());
}

TEST(ProtocolHost, TimesOutExactlyAtTheLimitOnItsClock)
{
    std::atomic<uint64_t> clock{5000};
    // The host reads time only through this clock, so the test steps it by hand; construction
    // takes the current reading as the last activity.
    ProtocolHost host([&clock] { return clock.load(); });
    EXPECT_EQ(60000u, host.getTimeout());
    EXPECT_EQ(5000u, host.getLastActivity());

    clock = 5000 + 59999;
    EXPECT_FALSE(host.isTimedOut());
    clock = 5000 + 60000;
    // Timed out once the elapsed time reaches the limit: 59999 ms is not, 60000 ms is.
    EXPECT_TRUE(host.isTimedOut());

    host.touchActivity();
    EXPECT_FALSE(host.isTimedOut());
    host.setTimeout(4000);
    // touchActivity set the last activity to 65000; with a 4000 ms limit, 69000 is exactly at the
    // limit.
    clock = clock + 4000;
    EXPECT_TRUE(host.isTimedOut());

    clock = 0;  // a clock reading earlier never underflows into "timed out"
    EXPECT_FALSE(host.isTimedOut());

    ProtocolHost real;
    EXPECT_FALSE(real.isTimedOut());
}

TEST(ProtocolHost, HoldsThePortUntilReleased)
{
    NetworkPortInfo info(false, "127.0.0.1", 1);
    auto port = std::make_shared<NetworkPort>(&info, nullptr, nullptr);
    ProtocolHost host;
    EXPECT_EQ(nullptr, host.getPort());
    host.initForPort(port);
    EXPECT_EQ(port, host.getPort());
    // The host holds the second reference while it has the port.
    EXPECT_EQ(2, port.use_count());
    host.releasePort();
    EXPECT_EQ(nullptr, host.getPort());
    EXPECT_EQ(1, port.use_count());
}

TEST(ProtocolStack, CarriesBytesDownAndUpOverATcpPortAndUnlinksCompletely)
{
    ProtocolFactory factory;
    factory.registerProtocol("LengthFrame", ProtocolType::SerialFrame,
                             [] { return std::make_shared<LengthFrameLayer>(); });
    factory.registerProtocol("Top", ProtocolType::DIZ, [] { return std::make_shared<RecordingLayer>("Top"); });

    Link link;
    ASSERT_TRUE(link.port);
    ASSERT_TRUE(link.port->open());
    auto top = std::dynamic_pointer_cast<RecordingLayer>(
        linkStack(factory, link.port, {"LengthFrame", "Top"}));
    ASSERT_TRUE(top);

    // Down: the frame layer adds its length byte, the port writes it.
    ProtocolPacket out(bytesOf("hello").data(), 5);
    // The peer must receive 6 bytes: the length byte 5, then "hello".
    EXPECT_EQ(0, top->transmitPacket(&out));
    EXPECT_EQ(bytesOf("\x05hello"), readExactly(link.peer, 6));

    // Up: two frames split over two writes are reassembled.
    writeAll(link.peer, bytesOf("\x03" "ab"));
    // The first write gives frame "abc" only 2 of its 3 bytes; this write finishes it with "c" and
    // adds a whole frame "de".
    writeAll(link.peer, bytesOf("c\x02" "de"));
    ASSERT_TRUE(waitUntil([&] {
        link.port->poll();
        return top->pieces().size() == 2;
    }));
    EXPECT_EQ(bytesOf("abc"), top->pieces()[0]);
    EXPECT_EQ(bytesOf("de"), top->pieces()[1]);

    std::weak_ptr<ProtocolBase> frame = link.port->getUpperLayer();
    std::weak_ptr<ProtocolBase> topWeak = top;
    link.port->deleteProtocols();
    EXPECT_EQ(nullptr, link.port->getUpperLayer());
    EXPECT_EQ(nullptr, top->getLowerLayer());
    EXPECT_EQ(nullptr, top->getUpperLayer());
    top.reset();
    // The frame layer is held only by the stack, so it is freed once unlinked.
    EXPECT_TRUE(frame.expired());
    EXPECT_TRUE(topWeak.expired());
    // deleteProtocols unlinks the layers but leaves the port open.
    EXPECT_TRUE(link.port->open());  // unlinking does not close
}

TEST(ProtocolStack, DeleteProtocolsClearsAThreeLayerStack)
{
    NetworkPortInfo info(false, "127.0.0.1", 1);
    auto port = std::make_shared<NetworkPort>(&info, nullptr, nullptr);
    std::vector<std::shared_ptr<RecordingLayer>> layers;
    std::shared_ptr<ProtocolBase> current = port;
    for (const char* name : {"a", "b", "c"}) {
        auto layer = std::make_shared<RecordingLayer>(name);
        current->setUpperLayer(layer);
        layer->setLowerLayer(current);
        current = layer;
        layers.push_back(layer);
    }
    // Dropped so that only the vector holds each layer, which lets use_count show that every link
    // was released.
    current.reset();
    port->deleteProtocols();
    EXPECT_EQ(nullptr, port->getUpperLayer());
    for (const auto& layer : layers) {
        EXPECT_EQ(nullptr, layer->getUpperLayer()) << layer->getLayerName();
        EXPECT_EQ(nullptr, layer->getLowerLayer()) << layer->getLayerName();
        EXPECT_EQ(1, layer.use_count());
    }
}

TEST(ProtocolStack, MissingNeighboursFail)
{
    LengthFrameLayer alone;
    ProtocolPacket packet(bytesOf("\x01x").data(), 2);
    // A layer with no lower neighbour cannot send, and with no upper one cannot deliver.
    EXPECT_EQ(-1, alone.transmitPacket(&packet));
    packet.resetRead();
    EXPECT_EQ(-1, alone.receivePacket(&packet));

    NetworkPortInfo info(false, "127.0.0.1", 1);
    NetworkPort port(&info, nullptr, nullptr);
    // A port with nothing above it also refuses a received packet.
    EXPECT_EQ(-1, port.receivePacket(&packet));
}

// A poll thread hands bytes up while the sending thread transmits and the
// device manager's thread finally unlinks the stack; run under
// -DSANITIZE=thread this checks the links and the two socket paths.
TEST(ProtocolStack, SendingPollingAndUnlinkingOnSeparateThreads)
{
    Link link;
    ASSERT_TRUE(link.port);
    auto top = std::make_shared<RecordingLayer>("Top");
    link.port->setUpperLayer(top);
    top->setLowerLayer(link.port);

    // 200 packets of 100 bytes: the echo thread must read and return 20000 bytes.
    constexpr int kPackets = 200;
    constexpr size_t kSize = 100;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop)
            link.port->poll();
    });
    std::thread echo([&] {
        // Reads everything first and then writes it back, so receiving overlaps only the sender's
        // last packets.
        Bytes all = readExactly(link.peer, kPackets * kSize);
        writeAll(link.peer, all);
    });
    std::thread sender([&] {
        Bytes payload(kSize, 0x5a);
        for (int i = 0; i < kPackets; ++i) {
            ProtocolPacket packet(payload.data(), static_cast<unsigned>(payload.size()));
            EXPECT_EQ(0, top->transmitPacket(&packet));
        }
    });
    sender.join();
    echo.join();
    EXPECT_TRUE(waitUntil([&] { return top->totalBytes() == kPackets * kSize; }));
    // Unlinked while the poller still runs, so the unlink races with delivery on the poll thread.
    link.port->deleteProtocols();
    stop = true;
    // Joined only after unlinking, so the poll thread runs until the stack is gone.
    poller.join();
    EXPECT_EQ(nullptr, link.port->getUpperLayer());
}
} // namespace tests_Transport_test_protocol_stack
