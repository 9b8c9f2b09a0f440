/*
 * Tests the factory-programmer adapter path at three levels. queryAdapter runs against QueryPort,
 * a scripted link that answers the query on a chosen try. FakeTime supplies a clock that moves
 * only when the query sleeps, so expected times hold to within a few poll pauses. FAPHost is then
 * driven by hand through pollOnce over a ScriptedPort, following one slave from found, to proxied
 * port, to lost. Finally FAPAdapter runs under a PortManager against a simulated adapter on a real
 * TCP link, once with a slave that reverses its reports and once relaying to a DIZ simulator
 * beneath the full DIZ protocol stack.
 */
#include "LogCapture.h"
#include "ScriptedPort.h"
#include "TransportTestUtil.h"
#include "Tarvo/Device/FactoryProgrammer/FAPAdapter.h"
#include "Tarvo/Device/FactoryProgrammer/FAPHost.h"
#include "Tarvo/Device/FactoryProgrammer/FAPPort.h"
#include "Tarvo/Device/FactoryProgrammer/FAPQuery.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizSimulator.h"
#include "support/FapAdapterSimulator.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_fap_host {
using namespace Vuduzudad;
using TransportTest::waitUntil;

namespace {

// An adapter that answers the query on a chosen try, with other packets
// before the answer.
class QueryPort : public PortBase {
public:
    // replyOn counts queries from 1, so 0 never answers; the bytes in before are queued ahead of
    // the reply.
    explicit QueryPort(int replyOn, std::vector<uint8_t> before = {})
        : PortBase(PORT_TYPE_NETWORK), m_replyOn(replyOn), m_before(std::move(before)) {}
    bool configure() override { return true; }
    bool write(const unsigned char* data, unsigned length, unsigned*) override
    {
        // Only a write equal to the encoded empty query packet counts as a query, and only the
        // replyOn-th one queues an answer: the noise, then a packet with command 0, length 2
        // (little-endian) and data 0xAB 0xCD.
        if (std::vector<uint8_t>(data, data + length) == std::vector<uint8_t>{0x11, 0, 0, 0} &&
            ++queries == m_replyOn) {
            m_pending = m_before;
            m_pending.insert(m_pending.end(), {0x11, 0x00, 0x02, 0x00, 0xAB, 0xCD});
        }
        return true;
    }
    // Once the pending bytes are drained this returns true with zero bytes, so the query sees a
    // quiet link rather than an error; failReads makes every read fail instead.
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override
    {
        if (failReads)
            return false;
        // A few bytes at a time, as the link may deliver them.
        const unsigned n = std::min<unsigned>({length, 3u, static_cast<unsigned>(m_pending.size())});
        std::copy(m_pending.begin(), m_pending.begin() + n, buffer);
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        *got = n;
        return true;
    }
    std::string getName() override { return "query"; }

    // Counts every query write, answered or not.
    int queries = 0;
    bool failReads = false;

private:
    int m_replyOn;
    std::vector<uint8_t> m_before;
    std::vector<uint8_t> m_pending;
};

// A clock that moves only when the query sleeps.
struct FakeTime {
    uint64_t now = 0;
    std::vector<unsigned> longSleeps; // everything but the 1 ms poll pauses
    // clockMs reads now and sleepMs adds to it, so elapsed time is exactly the total slept; only
    // pauses longer than 1 ms are also recorded.
    FapQueryTiming timing()
    {
        FapQueryTiming t;
        t.clockMs = [this] { return now; };
        t.sleepMs = [this](unsigned ms) {
            now += ms;
            if (ms > 1)
                longSleeps.push_back(ms);
        };
        return t;
    }
};

// Wraps encodeFapPacket: start byte 0x11, the command, a little-endian length, then the data.
std::vector<uint8_t> packet(uint8_t command, std::vector<uint8_t> data)
{
    return encodeFapPacket(command, data.data(), static_cast<unsigned>(data.size()));
}

// Field layout traced: vid 0x1000 puts 0x00 in data[3] and 0x10 in data[4]; the string fields stay
// zero, so they read back as empty.
std::vector<uint8_t> slaveFound(uint16_t vid, uint16_t pid)
{
    std::vector<uint8_t> data(kFapSlaveFoundSize, 0);
    data[1] = pid & 0xFF;
    data[2] = pid >> 8;
    data[3] = vid & 0xFF;
    data[4] = vid >> 8;
    return packet(FAP_CMD_SLAVE_FOUND, data);
}

} // namespace

// Expected times traced: a first-try answer comes right after the 5000 ms reset delay; a
// second-try answer at 8000 implies the unanswered first try waited about 3000 ms; no answer at
// all costs two such waits, 11000; a failed read stops after the first query, at 5000. The +10
// bound covers the 1 ms poll pauses.
TEST(FapQuery, AnswersWithinTwoTriesAfterTheResetDelay)
{
    struct Case { const char* name; int replyOn; bool failReads; bool result; int queries; uint64_t elapsed; };
    const Case cases[] = {
        {"first try", 1, false, true, 1, 5000},
        {"second try", 2, false, true, 2, 8000},
        {"never", 0, false, false, 2, 11000},
        {"failed read", 1, true, false, 1, 5000},
    };
    for (const auto& c : cases) {
        QueryPort port(c.replyOn);
        port.failReads = c.failReads;
        FapPacketParser parser;
        FakeTime time;
        LogCapture log;
        EXPECT_EQ(queryAdapter(port, parser, time.timing()), c.result) << c.name;
        EXPECT_EQ(port.queries, c.queries) << c.name;
        // The first long sleep is always the 5000 ms reset delay, even when the read fails.
        EXPECT_EQ(time.longSleeps.front(), 5000u) << c.name;
        EXPECT_GE(time.now, c.elapsed) << c.name;
        EXPECT_LT(time.now, c.elapsed + 10) << c.name;
        // The timeout is logged only when the tries run out, not when a read fails.
        if (!c.result && !c.failReads) {
            EXPECT_TRUE(log.contains("FAP: timeout while waiting for device")) << c.name;
        }
    }
}

TEST(FapQuery, ConsumesOtherPacketsWhileWaiting)
{
    // A slave-found packet (and noise) ahead of the reply is taken and dropped
    // by the query; the parser is idle afterwards.
    auto before = slaveFound(0x1000, 0x001A);
    // The noise bytes come before any start byte, so the parser must skip them before it meets the
    // slave-found packet.
    before.insert(before.begin(), {0x42, 0x00});
    QueryPort port(1, before);
    FapPacketParser parser;
    FakeTime time;
    EXPECT_TRUE(queryAdapter(port, parser, time.timing()));
    // A packet completed but never taken would leave isComplete true and keep the parser from
    // accepting the next one.
    EXPECT_FALSE(parser.isComplete());
}

TEST(FapHost, SlaveLifecycleOnTheAdapterPort)
{
    auto adapter = std::make_shared<ScriptedPort>();
    FAPHost host(adapter);
    EXPECT_EQ(host.getPortType(), PORT_TYPE_PROXY);
    PortInfoArray ports;
    host.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    {
        LogCapture log;
        // A lost report with no slave known only logs; pollOnce still succeeds.
        adapter->addRead(packet(FAP_CMD_SLAVE_LOST, {}));
        EXPECT_TRUE(host.pollOnce());
        EXPECT_TRUE(log.contains("FAP: unused slave device disconnected")) << log.text();
    }

    adapter->addRead(slaveFound(0x1000, 0x001A));
    // Polls until the found slave is listed, or stops when pollOnce reports false.
    while (host.pollOnce() && ports.empty())
        host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    const auto* slave = dynamic_cast<UsbPortInfo*>(ports[0].get());
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(slave->getPortType(), PORT_TYPE_PROXY);
    EXPECT_EQ(slave->getVendorId(), 0x1000);
    EXPECT_EQ(slave->getProductId(), 0x001A);

    // Creating a port on the listed slave makes it the host's proxied port.
    auto port = std::dynamic_pointer_cast<FAPPort>(host.createPort(slave));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getName(), "FAPPort");
    EXPECT_EQ(port->getPortType(), PORT_TYPE_PROXY);
    EXPECT_EQ(host.getProxiedPort(), port);

    // A second slave while one is proxied: ignored.
    adapter->addRead(slaveFound(0x2222, 0x3333));
    // Slave bytes; the count byte claims more than the packet holds.
    adapter->addRead(packet(FAP_CMD_SLAVE_DATA, {0, 0, 3, 0xA1, 0xA2, 0xA3}));
    // The count byte says 200 but the packet holds one data byte, so only 0xB1 is delivered.
    adapter->addRead(packet(FAP_CMD_SLAVE_DATA, {0, 0, 200, 0xB1}));
    adapter->addRead(packet(FAP_CMD_IGNORED, {1, 2}));
    {
        LogCapture log;
        adapter->addRead(packet(0x09, {}));
        // Forty polls drain every queued packet, whatever number a single poll consumes.
        for (int i = 0; i < 40; ++i)
            host.pollOnce();
        EXPECT_TRUE(log.contains("FAP: invalid cmd 0x09 received")) << log.text();
    }
    // Still one slave, and it is the first (vendor 0x1000): the slave found while one was proxied
    // was not added.
    ports.clear();
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(dynamic_cast<UsbPortInfo*>(ports[0].get())->getVendorId(), 0x1000);

    unsigned char buffer[16];
    unsigned got = 0;
    ASSERT_TRUE(port->read(buffer, sizeof buffer, &got));
    // The bytes of both data packets arrive joined; the second is clamped to its one byte.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xB1}));

    // Writes go out as slave-data packets.
    const uint8_t request[] = {0x01, 0x02};
    unsigned written = 0;
    ASSERT_TRUE(port->write(request, 2, &written));
    EXPECT_EQ(written, 2u);
    // The count 4 covers the 0x3F byte, the length byte 2 and both data bytes.
    EXPECT_EQ(adapter->m_written, packet(FAP_CMD_SLAVE_DATA, {0, 0, 4, 0x3F, 2, 0x01, 0x02}));

    // Slave lost: the port fails and the slave is no longer listed.
    adapter->addRead(packet(FAP_CMD_SLAVE_LOST, {}));
    for (int i = 0; i < 3; ++i)
        host.pollOnce();
    EXPECT_FALSE(port->isAlive());
    EXPECT_FALSE(port->write(request, 2, &written));
    EXPECT_FALSE(port->read(buffer, sizeof buffer, &got));
    ports.clear();
    host.getAvailablePorts(ports);
    EXPECT_TRUE(ports.empty());

    // Deleting the proxied port clears it from the host.
    host.deletePort(port);
    EXPECT_EQ(host.getProxiedPort(), nullptr);
}

TEST(FapHost, AdapterGoneWhileItsSlavePortIsOpen)
{
    auto adapter = std::make_shared<ScriptedPort>();
    auto host = std::make_unique<FAPHost>(adapter);
    UsbPortInfo slave(PORT_TYPE_PROXY, 1, 2);
    auto port = host->createPort(&slave);
    // The host is destroyed while its port is still held; every call on the port then fails, and
    // close can still be called.
    host.reset();
    const uint8_t byte = 0;
    unsigned got = 0;
    EXPECT_FALSE(port->write(&byte, 1, nullptr));
    unsigned char buffer[4];
    EXPECT_FALSE(port->read(buffer, 4, &got));
    EXPECT_FALSE(port->isAlive());
    port->close();
}

// The adapter on a TCP client link, its host in a port manager: the slave is
// found, opened as a proxied port that carries its traffic, and lost.
TEST(FapHost, SlaveFoundOpenedAndLostThroughThePortManager)
{
    TransportTest::Listener listener;
    NetworkPortHost tcpHost;
    tcpHost.setOptions(TransportTest::tcpOptions(listener.portText()));
    PortInfoArray links = TransportTest::listUntilPresent(tcpHost);
    ASSERT_EQ(links.size(), 1u);
    std::shared_ptr<IPort> adapterPort = tcpHost.createPort(links[0].get());
    // This is the client end of the TCP link; listener.accept hands the server end to the adapter
    // simulator.
    ASSERT_TRUE(adapterPort && adapterPort->open());

    // The slave answers every report with its bytes reversed.
    TestSupport::FapAdapterSimulator adapter(listener.accept(), [](const std::vector<uint8_t>& in) {
        return std::vector<uint8_t>(in.rbegin(), in.rend());
    });

    PortManager manager;
    FAPAdapter fap(adapterPort, manager);
    FapQueryTiming timing;
    timing.resetDelayMs = 0; // the real adapter needs 5 s; this one does not
    // The query has to succeed before start begins servicing the adapter.
    ASSERT_TRUE(fap.query(timing));
    fap.start();
    // start registers a proxy port host with the manager; stop removes it again.
    ASSERT_NE(manager.getPortHost(PORT_TYPE_PROXY), nullptr);

    std::vector<std::shared_ptr<IPort>> opened, lost;
    // Each discovered port is opened at once, so opened records each slave exactly once.
    manager.discoveredPortCallback = [&](const std::shared_ptr<PortInfo>& info, void*) {
        if (auto port = manager.openPort(info))
            opened.push_back(port);
    };
    manager.lostPortCallback = [&](const std::shared_ptr<IPort>& port, void*) { lost.push_back(port); };

    adapter.announceSlave(0x1000, 0x001A, "Wrist", "Maker", "SN-1");
    // The callbacks fire only from a discovery cycle, so the wait has to keep running one.
    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return !opened.empty();
    }));
    auto slave = std::dynamic_pointer_cast<FAPPort>(opened[0]);
    ASSERT_NE(slave, nullptr);

    // 70 bytes go out as two reports; the answers come back through the host
    // thread.
    std::vector<uint8_t> request(70);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(slave->write(request.data(), 70, nullptr));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(waitUntil([&] {
        unsigned char buffer[128];
        unsigned got = 0;
        if (slave->read(buffer, sizeof buffer, &got))
            answer.insert(answer.end(), buffer, buffer + got);
        return answer.size() >= 70;
    }));
    const auto reports = adapter.reports();
    ASSERT_EQ(reports.size(), 2u);
    // Reports carry at most 62 data bytes, so 70 bytes become 62 + 8.
    EXPECT_EQ(reports[0].size(), 62u);
    EXPECT_EQ(reports[1].size(), 8u);
    // Each report is reversed on its own: bytes 0..61 come back as 61..0, then bytes 62..69 come
    // back as 69..62.
    std::vector<uint8_t> expected(request.rbegin() + 8, request.rend());
    expected.insert(expected.end(), request.rbegin(), request.rbegin() + 8);
    EXPECT_EQ(answer, expected);

    adapter.loseSlave();
    ASSERT_TRUE(waitUntil([&] { return !slave->isAlive(); }));
    // The lost port is reported on the next discovery cycle, not the moment its slave goes.
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], opened[0]);
    EXPECT_EQ(manager.getOpenPortCount(), 0u);
    // The lost slave was not opened a second time.
    EXPECT_EQ(opened.size(), 1u);

    // A new slave, then the adapter goes while the slave's port is open:
    // the next cycle reports the port lost and closes it without a host.
    adapter.announceSlave(0x1000, 0x001B, "Wrist", "Maker", "SN-2");
    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return opened.size() == 2;
    }));
    fap.stop();
    EXPECT_EQ(manager.getPortHost(PORT_TYPE_PROXY), nullptr);
    // stop already leaves the slave's port dead, before the manager has run a cycle to notice.
    EXPECT_FALSE(opened[1]->isAlive());
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[1], opened[1]);
    EXPECT_EQ(manager.getOpenPortCount(), 0u);
    adapterPort->close();
}

// A DIZ wrist computer behind the adapter: the adapter relays it as slave
// data, the proxied port carries the DIZ stack, and a request is answered.
TEST(FapHost, DizDeviceBehindTheAdapterAnswers)
{
    TestSupport::DizSimulator diz(TestSupport::DizSimulator::Stack::UsbFrame);
    diz.setReply(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS, {0x00, 0x57});

    TransportTest::Listener listener;
    NetworkPortHost tcpHost;
    tcpHost.setOptions(TransportTest::tcpOptions(listener.portText()));
    PortInfoArray links = TransportTest::listUntilPresent(tcpHost);
    ASSERT_EQ(links.size(), 1u);
    std::shared_ptr<IPort> adapterPort = tcpHost.createPort(links[0].get());
    ASSERT_TRUE(adapterPort && adapterPort->open());
    TestSupport::FapAdapterSimulator adapter(listener.accept());
    // From here on, slave data the adapter receives goes to the DIZ simulator and its answers come
    // back as slave data.
    ASSERT_TRUE(adapter.relayTo(diz.port()));

    PortManager manager;
    FAPAdapter fap(adapterPort, manager);
    FapQueryTiming timing;
    timing.resetDelayMs = 0;
    ASSERT_TRUE(fap.query(timing));
    fap.start();

    std::shared_ptr<IPort> slave;
    manager.discoveredPortCallback = [&](const std::shared_ptr<PortInfo>& info, void*) {
        slave = manager.openPort(info);
    };
    adapter.announceSlave(0x1000, 0x001A, "Wrist", "Maker", "SN-1");
    ASSERT_TRUE(waitUntil([&] {
        manager.performPortDiscoveryAndCleanup();
        return slave != nullptr;
    }));

    // The layers are registered first so that createProtocol can find them by key.
    registerDizLayers(ProtocolFactory::appInstance());
    std::shared_ptr<ProtocolBase> current = slave;
    // Each layer is linked both ways above the previous one: UsbFrame sits on the slave port and
    // DIZ on top, so outgoing DIZ messages are framed before they reach the port.
    for (const char* key : {"UsbFrame", "DIZ"}) {
        auto layer = ProtocolFactory::appInstance().createProtocol(key);
        ASSERT_TRUE(layer);
        current->setUpperLayer(layer);
        layer->setLowerLayer(current);
        current = layer;
    }
    auto host = std::make_shared<DizHost>();
    host->initForPort(slave);

    struct Answer {
        std::mutex lock;
        std::vector<DizPacket> packets;
        // handler and count share the lock, so the test can check the count while answers are
        // being handled.
        static bool handler(void* user, DizPacket& p, std::shared_ptr<DizHost>)
        {
            auto* self = static_cast<Answer*>(user);
            std::lock_guard<std::mutex> guard(self->lock);
            self->packets.push_back(p);
            return true;
        }
        size_t count()
        {
            std::lock_guard<std::mutex> guard(lock);
            return packets.size();
        }
    } answer;
    host->addHandler(DIZ_MSG_ID_SET, &Answer::handler, &answer);
    DizPacket request;
    request.header.id = DIZ_MSG_ID_SET;
    request.header.subId = DIZ_MSG_SUBID_GET_BATTERY_STATUS;
    request.header.flags = DIZ_FLAG_REQUIRE_ACK;
    ASSERT_EQ(host->transmitRequest(request), 0);
    // Polls at most 500 times and stops as soon as the answer is handled.
    for (int i = 0; i < 500 && answer.count() == 0; ++i)
        ASSERT_EQ(host->poll(10), 0);
    ASSERT_EQ(answer.count(), 1u);
    EXPECT_EQ(answer.packets[0].dataBytes(), (std::vector<uint8_t>{0x00, 0x57}));
    // Non-empty reports show that the exchange crossed the adapter.
    EXPECT_FALSE(adapter.reports().empty());

    // Teardown runs in the reverse order of setup, ending with the TCP link.
    host->removeHandler(DIZ_MSG_ID_SET);
    host->releasePort();
    slave->deleteProtocols();
    fap.stop();
    adapterPort->close();
}
} // namespace tests_Transport_test_fap_host
