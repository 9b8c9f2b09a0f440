#include "LogCapture.h"
#include "Tarvo/Vuduzudad/Port/SerialLine.h"
#include "support/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace tests_Transport_test_serial_line {
using namespace Vuduzudad;
using TestSupport::PseudoTerminal;

namespace {

// Records the turn-around as the line performs it: every modem-control call
// and pause, with a "write" entry at the first moment the bytes have reached
// the far end of the pseudo-terminal.
class TurnaroundRecorder {
public:
    explicit TurnaroundRecorder(PseudoTerminal& pty) : m_pty(pty) {}

    void attach(SerialLine& line)
    {
        line.setModemControl([this](int, int lines) {
            note(lines & TIOCM_RTS ? "RTS on" : "RTS off");
            return -1; // as a pseudo-terminal answers
        });
        line.setSleep([this](unsigned ms) { note(std::to_string(ms) + " ms"); });
    }

    // Everything after the last hook call, once the write returned.
    std::vector<std::string> finish(size_t expectedBytes)
    {
        if (m_received.size() < expectedBytes)
            check(2000);
        return m_events;
    }

    std::vector<uint8_t> m_received;

private:
    void check(int timeoutMs)
    {
        const auto more = m_pty.readAvailable(timeoutMs);
        if (!more.empty() && m_received.empty())
            m_events.push_back("write");
        m_received.insert(m_received.end(), more.begin(), more.end());
    }
    void note(const std::string& event)
    {
        // Bytes written before this step have reached the master by now;
        // pty delivery runs on a kernel work queue, hence the short wait.
        check(m_received.empty() ? 100 : 0);
        m_events.push_back(event);
    }

    PseudoTerminal& m_pty;
    std::vector<std::string> m_events;
};

SerialLineSettings settings(uint32_t baud)
{
    SerialLineSettings s;
    s.baudrate = baud;
    return s;
}

} // namespace

TEST(SerialLine, AppliesLineSettingsToTheTerminal)
{
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    ASSERT_TRUE(line.open());

    SerialLineSettings s;
    s.baudrate = 9600;
    // A pseudo-terminal holds its lines at 8 bits without parity generation
    // (it refuses other sizes and drops PARENB); the rest reads back.
    s.bits = 8;
    s.stopBits = SerialLineSettings::STOP_TWO;
    s.parity = SerialLineSettings::PARITY_ODD;
    s.flow = SerialLineSettings::FLOW_SOFTWARE;
    ASSERT_TRUE(line.applySettings(s));
    termios t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_TRUE((t.c_iflag & IXON) && (t.c_iflag & IXOFF));

    s = SerialLineSettings(); // 115200 8N1, no flow control
    ASSERT_TRUE(line.applySettings(s));
    t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (CSTOPB | PARENB | PARODD));
    EXPECT_TRUE(t.c_iflag & IGNPAR);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    // Raw mode as the serial library opens it.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    line.close();
}

TEST(SerialLine, StopsAtTheFirstFailingSetting)
{
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    ASSERT_TRUE(line.open());
    SerialLineSettings s;
    s.stopBits = SerialLineSettings::STOP_TWO;
    s.bits = 9;
    {
        LogCapture log;
        EXPECT_FALSE(line.applySettings(s));
        EXPECT_TRUE(log.contains("Failed to configure serialport")) << log.text();
    }
    // Stop bits went before the character size and stay applied.
    EXPECT_TRUE(pty.slaveSettings().c_cflag & CSTOPB);

    s = SerialLineSettings();
    s.baudrate = 12345; // not a rate the serial library knows
    LogCapture log;
    EXPECT_FALSE(line.applySettings(s));
    EXPECT_TRUE(log.contains("SerialPort::configure failed: baudrate = 12345")) << log.text();
}

TEST(SerialLine, WritesWithTheTurnaroundOfEachMode)
{
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t baud;
        unsigned length;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"duplex at 9600", SERIAL_DUPLEX, 9600, 10, {"RTS off", "write", "14 ms", "RTS on"}},
        {"duplex at 115200", SERIAL_DUPLEX, 115200, 10, {"write"}},
        {"RUZ2", SERIAL_RUZ2, 9600, 5, {"RTS on", "write", "7 ms", "RTS off", "700 ms"}},
        {"RUZ", SERIAL_RUZ, 2400, 3, {"500 ms", "RTS on", "write", "200 ms", "RTS off"}},
    };
    for (const auto& c : cases) {
        PseudoTerminal pty;
        SerialLine line(pty.slavePath());
        ASSERT_TRUE(line.open()) << c.name;
        ASSERT_TRUE(line.applySettings(settings(c.baud))) << c.name;
        TurnaroundRecorder recorder(pty);
        recorder.attach(line);
        std::vector<uint8_t> bytes(c.length);
        for (unsigned i = 0; i < c.length; ++i)
            bytes[i] = static_cast<uint8_t>(0xA0 + i);
        unsigned written = 0;
        ASSERT_TRUE(line.write(bytes.data(), c.length, &written, c.mode)) << c.name;
        EXPECT_EQ(written, c.length) << c.name;
        EXPECT_EQ(recorder.finish(c.length), c.events) << c.name;
        EXPECT_EQ(recorder.m_received, bytes) << c.name;
        EXPECT_TRUE(line.isAlive());
    }
}

TEST(SerialLine, ReaderThreadQueuesWhatArrives)
{
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    uint8_t buffer[16];
    unsigned got = 99;
    ASSERT_TRUE(line.open());
    EXPECT_TRUE(line.read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);

    const std::vector<uint8_t> sent = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(pty.writeMaster(sent));
    std::vector<uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ask for fewer bytes than are queued: the rest stays at the front.
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(line.read(buffer, 4, &got));
        ASSERT_LE(got, 4u);
        received.insert(received.end(), buffer, buffer + got);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(received, sent);

    line.close();
    EXPECT_FALSE(line.read(buffer, sizeof buffer, &got));
}

TEST(SerialLine, SettingsWritesAndReadsFromSeveralThreadsShareTheLineSafely)
{
    // The reader waits in its read cycle while other threads configure the
    // line and write: the settings go to the reader's own thread, beside its
    // pending read, and must not wait for the read cycle to run out.
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    line.setModemControl([](int, int) { return 0; });
    line.setSleep([](unsigned) {});
    ASSERT_TRUE(line.open());
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    std::thread configurer([&] {
        for (int i = 0; i < 20; ++i)
            if (!line.applySettings(settings(i % 2 ? 9600 : 2400)))
                ++failures;
    });
    std::thread writer([&] {
        const uint8_t bytes[] = {0x55, 0xAA};
        for (int i = 0; i < 20; ++i)
            if (!line.write(bytes, sizeof bytes, nullptr, 0))
                ++failures;
    });
    std::thread feeder([&] {
        for (int i = 0; i < 20; ++i)
            pty.writeMaster({static_cast<uint8_t>(i)});
    });
    configurer.join();
    writer.join();
    feeder.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SerialLine::kReadCycleSeconds));
    termios t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B9600) << "the last setting wins";
    std::vector<uint8_t> received;
    uint8_t buffer[64];
    unsigned got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.size() < 20 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(line.read(buffer, sizeof buffer, &got));
        received.insert(received.end(), buffer, buffer + got);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(received.size(), 20u);
    line.close();
    // With the reader gone the settings apply inline.
    EXPECT_TRUE(line.applySettings(settings(2400)));
    t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B2400);
}

TEST(SerialLine, UnpluggedDeviceFailsTheWriteAndIsNotAlive)
{
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    ASSERT_TRUE(line.open());
    ASSERT_TRUE(line.applySettings(settings(115200)));
    const uint8_t bytes[] = {0x0F, 0, 0, 0x0F};
    ASSERT_TRUE(line.write(bytes, 4, nullptr, SERIAL_DUPLEX));
    EXPECT_TRUE(line.isAlive());

    pty.closeMaster();
    unsigned written = 77;
    EXPECT_FALSE(line.write(bytes, 4, &written, SERIAL_DUPLEX));
    EXPECT_EQ(written, 77u);
    EXPECT_FALSE(line.isAlive());
    line.close(); // returns although the reader's read failed
}

// A device that stops taking bytes: the far end never reads, so the
// terminal's buffer fills. The write fails, and the line counts as dead,
// instead of waiting for room for good.
TEST(SerialLine, AWriteNothingTakesFailsInsteadOfWaitingForGood)
{
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    ASSERT_TRUE(line.open());
    ASSERT_TRUE(line.applySettings(settings(115200)));
    const std::vector<uint8_t> bytes(1 << 20, 0x55);
    unsigned written = 77;
    EXPECT_FALSE(line.write(bytes.data(), static_cast<unsigned>(bytes.size()), &written, SERIAL_DUPLEX));
    EXPECT_EQ(written, 77u);
    EXPECT_FALSE(line.isAlive());
    line.close();
}

TEST(SerialLine, OpenFailsForAMissingDevice)
{
    SerialLine line("/dev/tarvo-no-such-tty");
    EXPECT_FALSE(line.open());
    EXPECT_FALSE(line.isAlive());
    line.close();
}

TEST(SerialLine, WaitReadableEndsWhenBytesArriveTheWakeFiresOrTheLineStops)
{
    // Each wait could last 30 s; it must end long before, at its event.
    constexpr unsigned kLongWaitMs = 30000;
    const auto ended = [](const std::function<void()>& wait) {
        const auto start = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(20);
    };
    PseudoTerminal pty;
    SerialLine line(pty.slavePath());
    ASSERT_TRUE(line.open());
    uint8_t buffer[16];
    unsigned got = 0;

    // Bytes that arrive while the thread waits wake it, and are there to read.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.writeMaster({7, 8, 9});
    });
    EXPECT_TRUE(ended([&] { EXPECT_TRUE(line.waitReadable(-1, kLongWaitMs)); }));
    device.join();
    ASSERT_TRUE(line.read(buffer, sizeof buffer, &got));
    EXPECT_GE(got, 1u);
    EXPECT_EQ(buffer[0], 7);

    // Nothing arrives: the wait ends with its time-out.
    EXPECT_TRUE(ended([&] { EXPECT_TRUE(line.waitReadable(-1, 50)); }));

    // The caller's wake descriptor.
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof one), ssize_t(sizeof one));
    });
    EXPECT_TRUE(ended([&] { EXPECT_TRUE(line.waitReadable(wake, kLongWaitMs)); }));
    waker.join();
    ::close(wake);

    // The line stopping ends the wait; the next read reports it.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        line.close();
    });
    EXPECT_TRUE(ended([&] { EXPECT_TRUE(line.waitReadable(-1, kLongWaitMs)); }));
    closer.join();
    EXPECT_FALSE(line.read(buffer, sizeof buffer, &got));
}
} // namespace tests_Transport_test_serial_line
