#include "LogCapture.h"
#include "ScriptedPort.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspRuzLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"
#include "support/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <thread>

namespace tests_Transport_test_csp_host {
using namespace Vuduzudad;

namespace {

template <typename Lower, typename Upper>
void link(const std::shared_ptr<Lower>& lower, const std::shared_ptr<Upper>& upper)
{
    lower->setUpperLayer(upper);
    upper->setLowerLayer(lower);
}

struct CspStack {
    CspStack() : port(std::make_shared<ScriptedPort>()), layer(std::make_shared<CspProtocol>())
    {
        link(port, layer);
        host = std::make_shared<CspHost>([this] { return clock; });
        host->initForPort(port);
    }
    ~CspStack() { port->deleteProtocols(); }

    // Registers a handler for `id` that records what it is given.
    void record(uint8_t id)
    {
        host->addHandler(
            id,
            [this](void* user, CspPacket& p, std::shared_ptr<CspHost> h) {
                EXPECT_EQ(user, this);
                EXPECT_EQ(h, host);
                received.push_back(p);
                return true;
            },
            this);
    }

    uint64_t clock = 1000;
    std::shared_ptr<ScriptedPort> port;
    std::shared_ptr<CspProtocol> layer;
    std::shared_ptr<CspHost> host;
    std::vector<CspPacket> received;
};

} // namespace

TEST(CspProtocol, TransmitsOneFrameAndRefusesRawPackets)
{
    CspStack s;
    CspPacket p;
    p.id = CSP_MSG_SET_DATE_AND_TIME;
    p.length = 7;
    const uint8_t clock[] = {7, 224, 10, 12, 14, 49, 45};
    std::copy(clock, clock + 7, p.data);
    EXPECT_EQ(s.layer->transmitPacket(&p), 0);
    EXPECT_EQ(s.port->m_written, encodeCspFrame(p));

    ProtocolPacket raw(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(s.layer->transmitPacket(&raw), -1);

    s.port->m_failWrites = true;
    EXPECT_EQ(s.layer->transmitPacket(&p), -1);

    CspProtocol alone;
    LogCapture log;
    EXPECT_EQ(alone.transmitPacket(&p), -1);
    EXPECT_TRUE(log.contains("CSP: missing lower layer")) << log.text();
}

// A device that sent only the first part of an answer (a cut line, a reset
// in the middle of it) leaves a frame begun; the host asks again. The
// answer to the new request must come through whole, on both families'
// layers: the begun frame would otherwise swallow its first bytes and put
// every answer after it out of step, this sync's and the next one's.
TEST(SerialDiveLayers, ANewRequestDropsAnAnswerLeftHalfReceived)
{
    auto port = std::make_shared<ScriptedPort>();
    auto csp = std::make_shared<CspProtocol>();
    link(port, csp);
    CspPacket read;
    read.id = CSP_MSG_READ_EEPROM;
    read.length = 3;
    read.data[2] = 8;
    CspPacket answer = read;
    answer.length = 11;
    for (uint8_t i = 0; i < 8; ++i)
        answer.data[3 + i] = uint8_t(0x40 + i);
    const std::vector<uint8_t> whole = encodeCspFrame(answer);
    const std::vector<uint8_t> half(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));

    auto ruz = std::make_shared<RuzProtocol>();
    auto ruzPort = std::make_shared<ScriptedPort>();
    link(ruzPort, ruz);
    ruz->setSleep([](unsigned) {});
    RuzPacket profile;
    profile.command = RUZ_MSG_READ_FIRST_PROFILE;
    std::vector<uint8_t> block = {RUZ_MSG_READ_FIRST_PROFILE, 6, 1, 2, 3, 4, 5, 6};
    block.push_back(Util::xorChecksum(block.data(), static_cast<unsigned>(block.size())));
    const std::vector<uint8_t> ruzHalf(block.begin(), block.begin() + 4);

    for (int round = 0; round < 2; ++round) {
        ProtocolPacket cut(half.data(), unsigned(half.size()));
        csp->receivePacket(&cut);
        ASSERT_EQ(csp->transmitPacket(&read), 0);
        ProtocolPacket full(whole.data(), unsigned(whole.size()));
        csp->receivePacket(&full);
        CspPacket got;
        ASSERT_TRUE(csp->getReceivedPacket(got)) << "round " << round;
        EXPECT_EQ(encodeCspFrame(got), whole);
        EXPECT_FALSE(csp->getReceivedPacket(got));

        ProtocolPacket ruzCut(ruzHalf.data(), unsigned(ruzHalf.size()));
        ruz->receivePacket(&ruzCut);
        ASSERT_EQ(ruz->transmitPacket(&profile), 0);
        ProtocolPacket ruzFull(block.data(), unsigned(block.size()));
        ruz->receivePacket(&ruzFull);
        RuzPacket gotBlock;
        ASSERT_TRUE(ruz->getReceivedPacket(gotBlock)) << "round " << round;
        EXPECT_EQ(gotBlock.count, 6);
        EXPECT_EQ(gotBlock.data[5], 6);
    }
    port->deleteProtocols();
    ruzPort->deleteProtocols();
}

TEST(CspHost, ReassemblesAcrossPollsAndRoutesByFirstByte)
{
    CspStack s;
    s.record(CSP_MSG_QUERY_DEVICE);
    // One byte per poll, as a slow line delivers it.
    for (uint8_t b : {0x0F, 0x00, 0x02, 0x14, 0x01}) {
        s.port->addRead({b});
        s.port->addRead({});
    }
    s.port->addRead({0x0F ^ 0x02 ^ 0x14 ^ 0x01});
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.host->poll(0), 0);
        EXPECT_TRUE(s.received.empty());
    }
    EXPECT_EQ(s.host->poll(0), 0);
    ASSERT_EQ(s.received.size(), 1u);
    EXPECT_EQ(s.received[0].length, 2);
    EXPECT_EQ(s.received[0].data[0], 0x14);
    EXPECT_EQ(s.received[0].data[1], 0x01);

    // Bad checksum: nothing; an id without a handler: logged and dropped;
    // both frames in one read.
    s.port->addRead({0x0F, 0, 0, 0x00, 0x10, 0, 0, 0x10, 0x0F, 0, 0, 0x0F});
    LogCapture log;
    EXPECT_EQ(s.host->poll(0), 0);
    EXPECT_EQ(s.received.size(), 2u);
    EXPECT_TRUE(log.contains("CspHost: Cannot find handler for packet with id 16")) << log.text();
}

TEST(CspHost, OneHandlerPerIdUntilRemoved)
{
    CspStack s;
    s.record(5);
    int second = 0;
    s.host->addHandler(5, [&](void*, CspPacket&, std::shared_ptr<CspHost>) { return ++second, true; }, nullptr);
    CspPacket p;
    p.id = 5;
    EXPECT_TRUE(s.host->routePacket(p));
    EXPECT_EQ(s.received.size(), 1u);
    EXPECT_EQ(second, 0);
    s.host->removeHandler(5);
    EXPECT_FALSE(s.host->routePacket(p));
    s.host->addHandler(5, [&](void*, CspPacket&, std::shared_ptr<CspHost>) { return ++second, false; }, nullptr);
    EXPECT_FALSE(s.host->routePacket(p));
    EXPECT_EQ(second, 1);
}

TEST(CspHost, PollWithoutPortFailedReadAndForeignTopLayer)
{
    CspHost bare;
    EXPECT_EQ(bare.poll(0), -3);

    CspStack s;
    s.record(15);
    s.clock = 9000;
    s.port->addRead({0x0F});
    s.port->addFailure(); // the frame's rest never comes: the port is gone
    // A port that fails its read is a port error, not a quiet line: the
    // task ends at once with the device lost instead of waiting out its
    // time-outs, and the line's silence is no sign of life.
    EXPECT_EQ(s.host->poll(0), -3);
    EXPECT_EQ(s.host->getLastActivity(), 1000u);
    EXPECT_TRUE(s.received.empty());

    // A stack whose top is another message layer: the host has none.
    auto port = std::make_shared<ScriptedPort>();
    auto ruz = std::make_shared<RuzProtocol>();
    link(port, ruz);
    auto host = std::make_shared<CspHost>();
    host->initForPort(port);
    EXPECT_EQ(host->getProtocol(), nullptr);
    port->addRead({0x0F, 0, 0, 0x0F});
    EXPECT_EQ(host->poll(0), 0);
    host->releasePort();
    EXPECT_EQ(host->poll(0), -3);
    port->deleteProtocols();
}

TEST(CspRuzLayerRegistration, RegistersBothKeysOnce)
{
    ProtocolFactory factory;
    registerCspRuzLayers(factory);
    registerCspRuzLayers(factory);
    EXPECT_NE(std::dynamic_pointer_cast<CspProtocol>(factory.createProtocol("CSP")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RuzProtocol>(factory.createProtocol(ProtocolType::RUZProt)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CspProtocol>(factory.createProtocol(ProtocolType::CSP)), nullptr);
    EXPECT_EQ(factory.createProtocol("csp"), nullptr);
}

// The whole path over a pseudo-terminal: a dive computer on the master side
// answers the identity query.
TEST(CspHost, ExchangesWithAResponderOverAPseudoTerminal)
{
    TestSupport::PseudoTerminal pty;
    SerialPortInfo info(pty.slavePath());
    auto port = std::make_shared<SerialPort>(&info);
    ASSERT_TRUE(port->open());
    boost::property_tree::ptree options;
    options.put("baudrate", "115200");
    port->setOptions(options);
    ASSERT_TRUE(port->configure());
    auto layer = std::make_shared<CspProtocol>();
    link(port, layer);
    auto host = std::make_shared<CspHost>();
    host->initForPort(port);

    std::vector<CspPacket> replies;
    host->addHandler(CSP_MSG_QUERY_DEVICE,
                     [&](void*, CspPacket& p, std::shared_ptr<CspHost>) {
                         replies.push_back(p);
                         return true;
                     },
                     nullptr);

    std::thread responder([&] {
        const auto request = pty.readMaster(4);
        if (request != std::vector<uint8_t>{0x0F, 0x00, 0x00, 0x0F})
            return;
        CspPacket reply;
        reply.id = 0x0F;
        reply.length = 4;
        reply.data[0] = 20; // a model code
        reply.data[3] = 0x42;
        auto wire = encodeCspFrame(reply);
        // In two pieces, as a slow line may hand them over.
        pty.writeMaster(std::vector<uint8_t>(wire.begin(), wire.begin() + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pty.writeMaster(std::vector<uint8_t>(wire.begin() + 3, wire.end()));
    });

    CspPacket query;
    query.id = CSP_MSG_QUERY_DEVICE;
    ASSERT_EQ(layer->transmitPacket(&query), 0);
    for (int i = 0; i < 5000 && replies.empty(); ++i) {
        ASSERT_EQ(host->poll(0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    responder.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].length, 4);
    EXPECT_EQ(replies[0].data[0], 20);
    EXPECT_EQ(replies[0].data[3], 0x42);

    host->releasePort();
    port->deleteProtocols();
    port->close();
}
} // namespace tests_Transport_test_csp_host
