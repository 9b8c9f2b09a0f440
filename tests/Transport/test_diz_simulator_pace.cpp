// The DIZ simulator's link pace and counters, driven by a bare TCP client:
// a throttled link carries the bytes of both directions at the set rate, one
// transfer at a time, and counts every byte and message whatever the
// recording keeps.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>

#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"
#include "support/DizSimulator.h"

namespace tests_Transport_test_diz_simulator_pace {
using namespace std::chrono_literals;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

namespace {

class PaceClient {
public:
    explicit PaceClient(DizSimulator& sim) : m_socket(m_io)
    {
        m_socket.connect({asio::ip::make_address("127.0.0.1"), sim.port()});
        EXPECT_TRUE(sim.waitForConnection(5s));
    }

    // Sends a request and reads its reply; gives the reply's data size, or
    // -1 when the link closed.
    int exchange(uint8_t id, uint8_t subId, uint16_t number, std::size_t dataSize)
    {
        DizPacket p;
        p.header.id = id;
        p.header.subId = subId;
        p.header.packetNumber = number;
        p.header.flags = DIZ_FLAG_PC;
        const Bytes data(dataSize, 0x5A);
        p.setData(data);
        Bytes message;
        EXPECT_TRUE(p.serialize(message));
        Bytes wire;
        for (auto& f : Vuduzudad::encodeUsbFrames(message.data(), message.size()))
            wire.insert(wire.end(), f.begin(), f.end());
        boost::system::error_code error;
        asio::write(m_socket, asio::buffer(wire), error);
        if (error)
            return -1;
        moved += wire.size();
        int got = -1;
        uint8_t buffer[256];
        while (got < 0) {
            const std::size_t n = m_socket.read_some(asio::buffer(buffer), error);
            if (error)
                return -1;
            moved += n;
            m_usb.feed(buffer, n, [&](Bytes& m) {
                DizPacket reply;
                if (DizPacket::parse(m.data(), m.size(), reply) == DizPacket::ParseResult::Ok)
                    got = int(reply.header.dataSize);
            });
        }
        return got;
    }

    uint64_t moved = 0;

private:
    asio::io_context m_io;
    asio::ip::tcp::socket m_socket;
    Vuduzudad::UsbFrameDecoder m_usb;
};

TEST(DizSimulatorPace, AThrottledLinkCarriesBothDirectionsAtTheRate)
{
    DizSimulator sim;
    sim.setReply(11, 23, Bytes(1000, 0x11));
    PaceClient client(sim);
    const std::size_t rate = 32768;
    sim.setThrottle(rate);

    const auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 8; ++i)
        ASSERT_EQ(client.exchange(11, 23, i, 500), 1000);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Every byte both ways is counted, and the link took their time: the
    // requests and replies could not overlap.
    EXPECT_EQ(sim.bytesMoved(), client.moved);
    const double linkTime = double(client.moved) / double(rate);
    EXPECT_GE(elapsed, linkTime * 0.98);
    EXPECT_LT(elapsed, linkTime + 2.0);
    EXPECT_EQ(sim.messageCount(), 8u);

    // Off again: the same traffic takes a fraction of that.
    sim.setThrottle(0);
    const auto again = std::chrono::steady_clock::now();
    for (uint16_t i = 8; i < 16; ++i)
        ASSERT_EQ(client.exchange(11, 23, i, 500), 1000);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), linkTime / 2);
    EXPECT_EQ(sim.bytesMoved(), client.moved);
}

TEST(DizSimulatorPace, TheMessageCountOutlivesTheRecording)
{
    DizSimulator sim;
    PaceClient client(sim);
    ASSERT_EQ(client.exchange(2, 1, 0, 0), 0);
    sim.clearRecording();
    sim.setRecording(false);
    ASSERT_EQ(client.exchange(2, 1, 1, 0), 0);
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.messageCount(), 2u);

    // The disconnect knob counts from when it is set, recording or not.
    sim.setDisconnectAfter(2);
    ASSERT_EQ(client.exchange(2, 1, 2, 0), 0);
    EXPECT_EQ(client.exchange(2, 1, 3, 0), -1);
    EXPECT_EQ(sim.messageCount(), 4u);
    EXPECT_FALSE(sim.connected());
}

} // namespace
} // namespace tests_Transport_test_diz_simulator_pace
