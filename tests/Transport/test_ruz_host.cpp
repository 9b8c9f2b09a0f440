#include "LogCapture.h"
#include "ScriptedPort.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"
#include "support/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <thread>

namespace tests_Transport_test_ruz_host {
using namespace Vuduzudad;

namespace {

std::vector<uint8_t> withXor(std::vector<uint8_t> bytes)
{
    bytes.push_back(Util::xorChecksum(bytes.data(), static_cast<unsigned>(bytes.size())));
    return bytes;
}

struct RuzStack {
    explicit RuzStack(std::shared_ptr<IPort> p) : port(std::move(p)), layer(std::make_shared<RuzProtocol>())
    {
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        layer->setSleep([this](unsigned ms) { pauses.push_back(ms); });
        host = std::make_shared<RuzHost>();
        host->initForPort(port);
    }
    ~RuzStack()
    {
        host->releasePort();
        port->deleteProtocols();
    }
    void record(uint8_t id)
    {
        host->addHandler(id,
                         [this](void*, RuzPacket& p, std::shared_ptr<RuzHost>) {
                             received.push_back(p);
                             return true;
                         },
                         nullptr);
    }

    std::shared_ptr<IPort> port;
    std::shared_ptr<RuzProtocol> layer;
    std::shared_ptr<RuzHost> host;
    std::vector<RuzPacket> received;
    std::vector<unsigned> pauses;
};

} // namespace

TEST(RuzHost, RoutesEachFrameAndThenACountZeroCopyOfTheLast)
{
    auto port = std::make_shared<ScriptedPort>();
    RuzStack s(port);
    s.record(8);
    // Two profile blocks and a damaged frame between them, in one poll.
    auto burst = withXor({8, 3, 0x10, 0x20, 0x30});
    const auto bad = std::vector<uint8_t>{8, 1, 0x55, 0x00};
    const auto second = withXor({8, 2, 0x40, 0x50});
    burst.insert(burst.end(), bad.begin(), bad.end());
    burst.insert(burst.end(), second.begin(), second.end());
    port->addRead(burst);
    port->addRead({});
    ASSERT_EQ(s.host->poll(0), 0);

    ASSERT_EQ(s.received.size(), 3u);
    EXPECT_EQ(s.received[0].count, 3);
    EXPECT_EQ(s.received[0].data[2], 0x30);
    EXPECT_EQ(s.received[1].count, 2);
    EXPECT_EQ(s.received[1].data[0], 0x40);
    EXPECT_EQ(s.received[2].command, 8);
    EXPECT_EQ(s.received[2].count, 0);
    EXPECT_EQ(s.received[2].data[0], 8);
    EXPECT_EQ(s.received[2].data[1], 0x50);
    // One pause after the burst: while the next frame's bytes are already
    // here, the pause after a frame (the damaged one included) is left out.
    EXPECT_EQ(s.pauses, (std::vector<unsigned>{200}));

    // A poll that brings nothing routes nothing, not even the copy.
    s.received.clear();
    ASSERT_EQ(s.host->poll(0), 0);
    EXPECT_TRUE(s.received.empty());
}

TEST(RuzHost, KeepsEveryFrameOnePollHandsUp)
{
    // A dive profile comes as one long burst; a poll that finds the line
    // full reads as much as it may before the host takes any frame. Here
    // every read of the poll is full of the shortest frames there are.
    auto port = std::make_shared<ScriptedPort>();
    RuzStack s(port);
    s.record(8);
    const std::size_t frames = IPort::kReadChunk * IPort::kMaxReadsPerPoll / 3;
    std::vector<uint8_t> burst;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto frame = withXor({8, 0});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    port->addRead(burst);
    ASSERT_EQ(s.host->poll(0), 0);
    // Every frame, then the count-0 copy that closes the poll.
    EXPECT_EQ(s.received.size(), frames + 1);
    EXPECT_EQ(s.layer->lostFrames(), 0u);
}

TEST(RuzHost, PollWithoutPortAndUnhandledCommand)
{
    RuzHost bare;
    EXPECT_EQ(bare.poll(0), -3);

    auto port = std::make_shared<ScriptedPort>();
    RuzStack s(port);
    port->addRead(withXor({5, 0, 0x24, 1, 12}));
    LogCapture log;
    ASSERT_EQ(s.host->poll(0), 0);
    EXPECT_TRUE(log.contains("RuzHost: Cannot find handler for packet with id 5")) << log.text();
}

TEST(RuzProtocol, TransmitsTheRequestForms)
{
    auto port = std::make_shared<ScriptedPort>();
    RuzStack s(port);
    RuzPacket enable;
    enable.command = RUZ_MSG_WRITE_ENABLE;
    EXPECT_EQ(s.layer->transmitPacket(&enable), 0);
    RuzPacket read;
    read.command = RUZ_MSG_READ_EEPROM;
    read.byte1 = 0;
    read.byte2 = 36;
    read.count = 6;
    EXPECT_EQ(s.layer->transmitPacket(&read), 0);
    EXPECT_EQ(port->m_written, (std::vector<uint8_t>{0x07, 0xA5, 0xA2, 5, 0, 36, 6, 5 ^ 36 ^ 6}));

    RuzPacket tooLong;
    tooLong.command = RUZ_MSG_WRITE_EEPROM;
    tooLong.count = 35;
    EXPECT_EQ(s.layer->transmitPacket(&tooLong), -1);
    ProtocolPacket raw(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(s.layer->transmitPacket(&raw), -1);

    RuzProtocol alone;
    LogCapture log;
    EXPECT_EQ(alone.transmitPacket(&enable), -1);
    EXPECT_TRUE(log.contains("RUZProt: missing lower layer")) << log.text();
}

// The write enable over a pseudo-terminal in "RUZ" mode: the request leaves
// with the mode's turn-around, and the echo comes back as a count-0 record.
TEST(RuzHost, WriteEnableOverAPseudoTerminal)
{
    TestSupport::PseudoTerminal pty;
    SerialPortInfo info(pty.slavePath());
    auto serial = std::make_shared<SerialPort>(&info);
    std::vector<std::string> line;
    serial->setModemControl([&](int, int lines) {
        line.push_back(lines & TIOCM_RTS ? "on" : "off");
        return 0;
    });
    serial->setSleep([&](unsigned ms) { line.push_back(std::to_string(ms)); });
    ASSERT_TRUE(serial->open());
    boost::property_tree::ptree options;
    options.put("baudrate", "2400");
    options.put("parity", "odd");
    options.put("duplex", "RUZ");
    serial->setOptions(options);
    ASSERT_TRUE(serial->configure());

    RuzStack s(serial);
    s.record(7);
    RuzPacket enable;
    enable.command = RUZ_MSG_WRITE_ENABLE;
    ASSERT_EQ(s.layer->transmitPacket(&enable), 0);
    EXPECT_EQ(line, (std::vector<std::string>{"500", "on", "200", "off"}));
    EXPECT_EQ(pty.readMaster(3), (std::vector<uint8_t>{0x07, 0xA5, 0xA2}));

    ASSERT_TRUE(pty.writeMaster({0x07, 0xA5, 0xA2}));
    for (int i = 0; i < 5000 && s.received.empty(); ++i) {
        ASSERT_EQ(s.host->poll(0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(s.received.size(), 2u);
    EXPECT_EQ(s.received[0].command, 7);
    EXPECT_EQ(s.received[0].byte2, 0xA5);
    EXPECT_EQ(s.received[0].count, 0);
    EXPECT_EQ(s.received[1].data[0], 7); // the closing copy
    serial->close();
}
} // namespace tests_Transport_test_ruz_host
