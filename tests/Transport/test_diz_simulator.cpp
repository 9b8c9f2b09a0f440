// The DIZ device simulator, driven by a plain TCP client that frames with the
// codecs, so the simulator is known good before it judges the host.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameCodec.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"
#include "support/DizSimulator.h"

namespace tests_Transport_test_diz_simulator {
using namespace std::chrono_literals;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

namespace {

// A bare client of the link that speaks either stack with the codecs.
class Client {
public:
    // m_io is declared before m_socket, so it is constructed first. The socket is built on it,
    // which makes the member order matter.
    Client(DizSimulator& sim) : m_stack(sim.stack()), m_socket(m_io)
    {
        m_socket.connect({asio::ip::make_address("127.0.0.1"), sim.port()});
        EXPECT_TRUE(sim.waitForConnection(5s));
    }

    void send(DizPacket p)
    {
        // The PC flag is forced on every message sent. For the serial stack a CRC-32 trailer goes
        // on before framing; USB frames are concatenated with no trailer.
        p.header.flags |= DIZ_FLAG_PC;
        Bytes msg;
        ASSERT_TRUE(p.serialize(msg));
        Bytes wire;
        if (m_stack == DizSimulator::Stack::UsbFrame) {
            for (auto& f : Vuduzudad::encodeUsbFrames(msg.data(), msg.size()))
                wire.insert(wire.end(), f.begin(), f.end());
        } else {
            Vuduzudad::appendCrc32Trailer(msg);
            wire = Vuduzudad::encodeSerialFrame(msg.data(), msg.size());
        }
        asio::write(m_socket, asio::buffer(wire));
    }

    // Reads until n messages arrived or the link closes; gives what came.
    std::vector<DizPacket> receive(std::size_t n)
    {
        std::vector<DizPacket> out;
        uint8_t buffer[512];
        while (out.size() < n) {
            boost::system::error_code error;
            // A read error, including the simulator closing the link, ends the loop. The caller
            // then gets fewer than n messages.
            const std::size_t got = m_socket.read_some(asio::buffer(buffer), error);
            if (error)
                break;
            // A message that fails to parse still adds a default DizPacket. Counts and indexes
            // then show that something arrived.
            auto toDiz = [&](Bytes& m) {
                DizPacket p;
                if (DizPacket::parse(m.data(), m.size(), p) == DizPacket::ParseResult::Ok)
                    out.push_back(p);
                else
                    out.push_back(DizPacket{}); // marks an unparsable message
            };
            if (m_stack == DizSimulator::Stack::UsbFrame) {
                m_usb.feed(buffer, got, toDiz);
            } else {
                // A serial payload whose CRC fails is dropped entirely and not counted.
                m_serial.feed(buffer, got, [&](Bytes& payload) {
                    if (Vuduzudad::stripCrc32Trailer(payload) == Vuduzudad::Crc32Check::Ok)
                        toDiz(payload);
                });
            }
        }
        return out;
    }

private:
    DizSimulator::Stack m_stack;
    asio::io_context m_io;
    asio::ip::tcp::socket m_socket;
    // The decoders are members, so a frame split across reads or across calls to receive is still
    // reassembled.
    Vuduzudad::UsbFrameDecoder m_usb;
    Vuduzudad::SerialFrameDecoder m_serial;
};

DizPacket request(uint8_t id, uint8_t sub, uint16_t number, Bytes data = {})
{
    DizPacket p;
    p.header.id = id;
    p.header.subId = sub;
    p.header.packetNumber = number;
    // Connection id 7 lets tests see whether an answer echoes the request's id or uses the
    // simulator's own. send adds PC to the REQUIRE_ACK set here.
    p.header.connectionId = 7;
    p.header.flags = DIZ_FLAG_REQUIRE_ACK;
    p.setData(data);
    return p;
}

} // namespace

class DizSimulatorStacks : public testing::TestWithParam<DizSimulator::Stack> {};

TEST_P(DizSimulatorStacks, AnswersRecordsAndScripts)
{
    DizSimulator sim(GetParam());
    Client client(sim);
    // setReply is a standing answer for (3,6). queueReply answers (1,2) once; after that a request
    // gets an empty reply with no error flags.
    sim.setReply(3, 6, {0x55, 0x01});
    sim.queueReply(1, 2, DizSimulator::Reply{{9}, DIZ_ERROR_FLAG_RETRY, DIZ_FLAG_DEVICE | DIZ_FLAG_ACK, std::nullopt, std::nullopt});

    client.send(request(3, 6, 41, {1, 2, 3}));
    client.send(request(1, 2, 42));
    client.send(request(1, 2, 43)); // the queued reply was used up
    const auto replies = client.receive(3);
    ASSERT_EQ(replies.size(), 3u);

    EXPECT_EQ(replies[0].header.id, 3);
    EXPECT_EQ(replies[0].header.subId, 6);
    EXPECT_EQ(replies[0].header.packetNumber, 41);
    EXPECT_EQ(replies[0].header.connectionId, 7);
    EXPECT_EQ(replies[0].header.flags, DIZ_FLAG_DEVICE | DIZ_FLAG_ACK);
    EXPECT_EQ(replies[0].dataBytes(), (Bytes{0x55, 0x01}));
    EXPECT_EQ(replies[1].header.errorFlags, DIZ_ERROR_FLAG_RETRY);
    EXPECT_EQ(replies[1].dataBytes(), (Bytes{9}));
    EXPECT_EQ(replies[2].header.errorFlags, 0);
    EXPECT_EQ(replies[2].header.dataSize, 0u);

    // The client may read replies before the simulator has finished recording, so the test waits
    // for all three to be recorded.
    ASSERT_TRUE(sim.waitForReceived(3, 5s));
    const auto recorded = sim.requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].dataBytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(recorded[2].header.packetNumber, 43);
}

TEST_P(DizSimulatorStacks, FaultKnobs)
{
    DizSimulator sim(GetParam());
    Client client(sim);
    sim.setReply(4, 0, {1, 2, 3, 4});
    // Each fault has count 1 and matches id 4. They are used up one per request, in the order they
    // were added.
    DizSimulator::Fault silent;
    silent.id = 4;
    silent.count = 1;
    silent.silent = true;
    sim.addFault(silent);
    DizSimulator::Fault noisy;
    noisy.id = 4;
    noisy.count = 1;
    noisy.staleFirst = true;
    noisy.ackFirst = true;
    noisy.duplicates = 1;
    noisy.truncateData = 2;
    noisy.errorFlags = DIZ_ERROR_FLAG_FAILED;
    noisy.delay = 20ms;
    sim.addFault(noisy);
    DizSimulator::Fault wrong;
    wrong.id = 4;
    wrong.count = 1;
    wrong.packetNumberOffset = 5;
    wrong.corruptFrame = true; // dropped by the client's checks
    sim.addFault(wrong);

    client.send(request(4, 0, 10)); // silent
    client.send(request(4, 0, 11)); // stale, ack, reply, duplicate, all late
    // Request 11 yields four messages. First comes a stale answer numbered 10, then an empty ack
    // with no error flags, then the reply and its duplicate, each truncated to 2 bytes with FAILED
    // set.
    auto got = client.receive(4);
    client.send(request(4, 0, 12)); // corrupt: nothing usable arrives
    client.send(request(4, 0, 13)); // faults used up: plain reply
    const auto last = client.receive(1);
    got.insert(got.end(), last.begin(), last.end());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].header.packetNumber, 10); // late answer to the previous number
    EXPECT_EQ(got[1].header.packetNumber, 11);
    EXPECT_EQ(got[1].header.dataSize, 0u);
    EXPECT_EQ(got[1].header.errorFlags, 0);
    for (int i : {2, 3}) {
        EXPECT_EQ(got[i].header.packetNumber, 11);
        EXPECT_EQ(got[i].dataBytes(), (Bytes{1, 2}));
        EXPECT_EQ(got[i].header.errorFlags, DIZ_ERROR_FLAG_FAILED);
    }
    // The answer to request 12 never counts, so the fifth message is the plain reply to 13 with
    // all four data bytes.
    EXPECT_EQ(got[4].header.packetNumber, 13);
    EXPECT_EQ(got[4].dataBytes(), (Bytes{1, 2, 3, 4}));
}

TEST_P(DizSimulatorStacks, DeviceRequestsConnectionIdAndDisconnect)
{
    DizSimulator sim(GetParam());
    // With no client connected, the simulator reports failure instead of sending.
    EXPECT_FALSE(sim.sendDeviceRequest(18, 0)); // nobody connected
    Client client(sim);
    sim.setConnectionId(0x0102);
    uint16_t number = 0xFFFF;
    // number is an out-parameter that receives the packet number the simulator used, which the
    // client then sees on the wire.
    ASSERT_TRUE(sim.sendDeviceRequest(18, 0, {0xAA}, DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK, &number));
    auto got = client.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.id, 18);
    EXPECT_EQ(got[0].header.packetNumber, number);
    EXPECT_EQ(got[0].header.connectionId, 0x0102);
    EXPECT_EQ(got[0].header.flags, DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK);

    // The host's acknowledgement is recorded but not answered.
    DizPacket ack = got[0];
    ack.header.flags = DIZ_FLAG_ACK;
    ack.header.dataSize = 0;
    client.send(ack);
    ASSERT_TRUE(sim.waitForReceived(1, 5s));
    sim.setDisconnectAfter(2);
    client.send(request(3, 1, 1));
    ASSERT_TRUE(sim.waitForReceived(2, 5s));
    // Two messages are counted as received, the ack and request 3,1,1, but requests() lists only
    // one, so the ack is not recorded as a request.
    EXPECT_EQ(sim.requests().size(), 1u);
    got = client.receive(1);
    ASSERT_EQ(got.size(), 1u);
    // The answer carries the simulator's connection id 0x0102, not the request's 7.
    EXPECT_EQ(got[0].header.connectionId, 0x0102);
    client.send(request(3, 1, 2)); // second message since the knob: link closes
    // The second message after setDisconnectAfter(2) closes the link. The read fails, receive
    // returns nothing, and connected turns false.
    EXPECT_TRUE(client.receive(1).empty());
    EXPECT_FALSE(sim.connected());
}

// Every test runs once over the USB stack and once over the serial stack with CRC-32.
INSTANTIATE_TEST_SUITE_P(Stacks, DizSimulatorStacks,
                         testing::Values(DizSimulator::Stack::UsbFrame, DizSimulator::Stack::SerialFrameCrc32));
} // namespace tests_Transport_test_diz_simulator
