// The dive-computer simulator on its own: raw frames written to the slave side
// of its pseudo-terminal, replies read back. The task tests rely on these
// answers, so their wire form is pinned here.

#include "support/DiveSimulator.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tests_Device_test_csp_simulator {
namespace {

using TestSupport::DiveSimulator;
using Bytes = DiveSimulator::Bytes;

// Opens the simulator's slave side as a plain file. O_NOCTTY keeps the terminal from becoming the
// test process's controlling terminal.
class RawLine {
public:
    explicit RawLine(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~RawLine()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // Appends the XOR of all bytes as the checksum, so {15, 0, 0} goes out as {15, 0, 0, 15}.
    void send(Bytes frame)
    {
        uint8_t sum = 0;
        for (uint8_t b : frame)
            sum ^= b;
        frame.push_back(sum);
        sendRaw(frame);
    }
    void sendRaw(const Bytes& frame)
    {
        // An ASSERT inside a void helper returns only from this function, and the calling test
        // goes on after a short write.
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::write(m_fd, frame.data(), frame.size()));
    }
    // Reads until `count` bytes arrived or the line stays quiet for `quietMs`.
    Bytes receive(std::size_t count, int quietMs = 2000)
    {
        Bytes out;
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            uint8_t buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

private:
    int m_fd;
};

Bytes withChecksum(Bytes frame)
{
    uint8_t sum = 0;
    for (uint8_t b : frame)
        sum ^= b;
    frame.push_back(sum);
    return frame;
}

// EEPROM 0x100 to 0x10F holds 0xA0 to 0xAF, so a 3-byte read at 0x0102 answers 0xA2, 0xA3, 0xA4.
DiveSimulator::Script cspScript()
{
    DiveSimulator::Script script;
    script.modelCode = 27;
    script.softwareVersion[0] = 4;
    script.softwareVersion[1] = 5;
    script.softwareVersion[2] = 6;
    for (unsigned i = 0; i < 16; ++i)
        script.eeprom[0x100 + i] = static_cast<uint8_t>(0xA0 + i);
    return script;
}

TEST(DiveSimulatorCsp, AnswersTheScriptedRequests)
{
    DiveSimulator sim(DiveSimulator::Protocol::Csp, cspScript());
    RawLine line(sim.slavePath());
    ASSERT_TRUE(line.ok());

    struct Case {
        Bytes request;
        Bytes reply;
    };
    // Each reply is id, 0, data length, data, checksum. The query answers the model code and the
    // three version bytes. A memory read echoes address and count before the data, a memory write
    // echoes only address and count, and the clock and clear commands answer one byte 1.
    const Case cases[] = {
        {{15, 0, 0}, withChecksum({15, 0, 4, 27, 4, 5, 6})},
        {{5, 0, 3, 0x01, 0x02, 3}, withChecksum({5, 0, 6, 0x01, 0x02, 3, 0xA2, 0xA3, 0xA4})},
        {{6, 0, 5, 0x00, 0x10, 2, 9, 8}, withChecksum({6, 0, 3, 0x00, 0x10, 2})},
        {{16, 0, 7, 7, 224, 10, 12, 14, 49, 45}, withChecksum({16, 0, 1, 1})},
        {{32, 0, 0}, withChecksum({32, 0, 1, 1})},
    };
    for (const auto& c : cases) {
        line.send(c.request);
        EXPECT_EQ(c.reply, line.receive(c.reply.size())) << int(c.request[0]);
    }
    // Set by the third case, which wrote 9 and 8 at 0x0010.
    EXPECT_EQ(9, sim.eeprom()[0x10]);
    EXPECT_EQ(8, sim.eeprom()[0x11]);
    EXPECT_EQ((Bytes{7, 224, 10, 12, 14, 49, 45}), sim.clockBytes());
    ASSERT_EQ(5u, sim.requestCount());
    // The log keeps each whole frame, checksum included.
    EXPECT_EQ(withChecksum({15, 0, 0}), sim.requests()[0].frame);
}

TEST(DiveSimulatorCsp, FaultKnobs)
{
    DiveSimulator sim(DiveSimulator::Protocol::Csp, cspScript());
    RawLine line(sim.slavePath());

    DiveSimulator::Faults faults;
    faults.errorReplies = 1;
    faults.errorStatus = 5;
    faults.duplicateReplies = true;
    sim.setFaults(faults);
    line.send({32, 0, 0});
    // With one error reply due and duplicates on, the single answer carries status 5 in place of 1
    // and arrives twice.
    const Bytes error = withChecksum({32, 0, 1, 5});
    Bytes both = error;
    both.insert(both.end(), error.begin(), error.end());
    EXPECT_EQ(both, line.receive(both.size()));

    faults = {};
    faults.oversizeBy = 2;
    faults.wrongAddressEcho = true;
    sim.setFaults(faults);
    line.send({5, 0, 3, 0x01, 0x00, 1});
    // A 1-byte read at 0x0100 comes back with 3 data bytes (1 asked plus 2 oversize) and an echoed
    // low address of 0x01. The length byte 6 counts the 3 echo bytes and the 3 data bytes.
    EXPECT_EQ(withChecksum({5, 0, 6, 0x01, 0x01, 3, 0xA1, 0xA2, 0xA3}), line.receive(10));

    faults = {};
    faults.silent = true;
    sim.setFaults(faults);
    line.send({15, 0, 0});
    // The silent query is still logged as the third request on this line; only the reply is
    // withheld.
    EXPECT_TRUE(sim.waitForRequests(3));
    EXPECT_TRUE(line.receive(1, 100).empty());

    // A damaged frame is counted, not answered.
    sim.setFaults({});
    // The trailing 0 is not the XOR of 15, 0, 0 (which is 15), so this frame is counted as bad.
    // The well-formed query right after it is still answered.
    line.sendRaw({15, 0, 0, 0});
    line.send({15, 0, 0});
    EXPECT_EQ(withChecksum({15, 0, 4, 27, 4, 5, 6}), line.receive(8));
    EXPECT_EQ(1, sim.badFrames());
}

TEST(DiveSimulatorRuz, MemoryWriteEnableAndProfiles)
{
    DiveSimulator::Script script;
    const uint8_t serial[4] = {1, 2, 34, 56};
    script.setRuzIdentity(12, 3, serial);
    Bytes profile(70);
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<uint8_t>(i);
    script.profiles.push_back(profile);
    script.profiles.push_back(Bytes(64, 7));
    DiveSimulator sim(DiveSimulator::Protocol::Ruz, script);
    RawLine line(sim.slavePath());

    line.send({5, 0, 36, 6});
    EXPECT_EQ(withChecksum({5, 0, 36, 6, 12, 3, 1, 2, 34, 56}), line.receive(11));

    line.send({7, 0xA5});
    EXPECT_EQ((Bytes{7, 0xA5, 0xA2}), line.receive(3));

    line.send({6, 0, 0x20, 2, 0x55, 0x66});
    EXPECT_EQ(withChecksum({6, 0, 0x20, 2}), line.receive(5));
    EXPECT_EQ(0x66, sim.eeprom()[0x21]);

    // 70 bytes: blocks of 32, 32 and 6, back to back.
    line.send({8, 0xA5});
    // Each block is id, length, data, checksum: 32+3, 32+3 and 6+3 bytes. blocks[36] and
    // blocks[71] are the second and third length bytes, and blocks[77] is profile byte 69.
    const Bytes blocks = line.receive(35 + 35 + 9);
    ASSERT_EQ(79u, blocks.size());
    EXPECT_EQ(8, blocks[0]);
    EXPECT_EQ(32, blocks[1]);
    EXPECT_EQ(32, blocks[36]);
    EXPECT_EQ(6, blocks[71]);
    EXPECT_EQ(69, blocks[77]);

    // 64 bytes fill two blocks exactly: an empty block closes the profile.
    line.send({9, 0xA5});
    // Two full blocks of 35 bytes, then the 3-byte empty block {9, 0, checksum}.
    const Bytes second = line.receive(35 + 35 + 3);
    ASSERT_EQ(73u, second.size());
    EXPECT_EQ(withChecksum({9, 0}), Bytes(second.end() - 3, second.end()));

    // No third profile: an empty block.
    line.send({9, 0xA5});
    EXPECT_EQ(withChecksum({9, 0}), line.receive(3));
}

TEST(DiveSimulatorCsp, LineCountsBothWaysAndPacesAtItsRate)
{
    DiveSimulator sim(DiveSimulator::Protocol::Csp, cspScript());
    RawLine line(sim.slavePath());
    ASSERT_TRUE(line.ok());

    // Unpaced: a 7-byte request and its 247-byte reply.
    line.send({5, 0, 3, 0x00, 0x00, 240});
    // The request is 6 bytes plus checksum, and the reply is 3 header bytes, 3 echo bytes, 240
    // data bytes and a checksum, so 7 + 247 = 254 bytes move.
    ASSERT_EQ(247u, line.receive(247).size());
    EXPECT_EQ(254u, sim.bytesMoved());

    // Paced at 115200 baud 8N1: two more exchanges take at least their bytes'
    // time on the line, and are counted the same.
    sim.setThrottle(DiveSimulator::kRate115200);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        line.send({5, 0, 3, 0x01, 0x00, 240});
        const Bytes reply = line.receive(247);
        ASSERT_EQ(247u, reply.size());
        // Data starts after 3 header and 3 echo bytes, so byte 6 is EEPROM 0x100, which holds
        // 0xA0.
        EXPECT_EQ(0xA0, reply[6]);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(3u * 254u, sim.bytesMoved());
    // At 8N1 each byte takes 10 bits, so 115200 baud moves 11520 bytes a second. Two exchanges of
    // 254 bytes need 508000000 / 11520 = 44097 microseconds at least.
    EXPECT_GE(elapsed, std::chrono::microseconds(2 * 254 * 1000000 / 11520));
}

} // namespace
} // namespace tests_Device_test_csp_simulator
