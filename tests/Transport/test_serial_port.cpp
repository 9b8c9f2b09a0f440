/*
 * Tests the serial port layer against a pseudo-terminal and a temporary device directory: port
 * descriptions, the host that lists and creates ports, the sources discovery sleeps on,
 * configuration from an option tree, line-control hooks and the receive path. The helpers give a
 * host whose sysfs root does not exist, so the only ports it can list are the extra paths handed
 * to it. Ports are made through the host's factory, then opened; each test opens its port before
 * configuring it and configures it before sending or polling. setClock swaps the host's time
 * source for a local variable, so the rescan interval is stepped by hand instead of waited out.
 */
#include "LogCapture.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "support/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

namespace tests_Transport_test_serial_port {
using namespace Vuduzudad;
using TestSupport::PseudoTerminal;
using boost::property_tree::ptree;

namespace {

// The sysfs root does not exist, so listing reads nothing from it and yields exactly the extra
// paths given here.
SerialPortHost hostWithPaths(std::vector<std::string> paths)
{
    SerialPortLister lister("/nonexistent/tarvo-sysfs");
    lister.setExtraPaths(std::move(paths));
    return SerialPortHost(std::move(lister));
}

// Going through createPort rather than building a SerialPort directly lets hooks set on the host
// reach the port. The cast gives nullptr when the factory returns no SerialPort, and a port that
// fails to open is also reported as nullptr, which callers ASSERT on.
std::shared_ptr<SerialPort> openPort(SerialPortHost& host, const std::string& path)
{
    SerialPortInfo info(path);
    auto port = std::dynamic_pointer_cast<SerialPort>(host.createPort(&info));
    if (port && !port->open())
        return nullptr;
    return port;
}

} // namespace

TEST(SerialPortInfo, ComparesByPathAndBuildsTheMatchTree)
{
    SerialPortInfo a("/dev/ttyUSB0");
    SerialPortInfo b("/dev/ttyUSB0", "another text");
    SerialPortInfo c("/dev/ttyUSB1");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // Comparing with a null info is expected to give false.
    EXPECT_FALSE(a.compare(nullptr));
    UsbPortInfo usb(PORT_TYPE_USB_CDC, 1, 2);
    // Equality also depends on the port type, so a USB info with the same host never equals a
    // serial one.
    EXPECT_FALSE(a == usb);

    c = a; // copies the path, keeps its own description
    EXPECT_EQ(c.getDevicePath(), "/dev/ttyUSB0");
    // The test expects the default description after copyTo, not the text b was built with.
    b.copyTo(c);
    EXPECT_EQ(c.getDescription(), "Vaskel USB Serial Port");

    ptree tree;
    a.createMatchTree(tree);
    EXPECT_EQ(tree.get<std::string>("type"), "serial");
    EXPECT_EQ(tree.get<std::string>("description"), "Vaskel USB Serial Port");
    EXPECT_EQ(a.getPortType(), PORT_TYPE_SERIAL);
}

TEST(SerialPortHost, ListsInReverseEnumerationOrderAfterWhatIsThere)
{
    auto host = hostWithPaths({"/dev/pts/A", "/dev/pts/B"});
    // The array is pre-filled with a network entry to check that getAvailablePorts appends rather
    // than clearing what is already there.
    PortInfoArray ports = {std::make_shared<NetworkPortInfo>(false, "127.0.0.1", 7074)};
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0]->getPortType(), PORT_TYPE_NETWORK);
    const auto* first = dynamic_cast<SerialPortInfo*>(ports[1].get());
    const auto* second = dynamic_cast<SerialPortInfo*>(ports[2].get());
    ASSERT_TRUE(first && second);
    // The paths were given as A then B, and the listing puts B first, right after the network
    // entry.
    EXPECT_EQ(first->getDevicePath(), "/dev/pts/B");
    EXPECT_EQ(second->getDevicePath(), "/dev/pts/A");
    EXPECT_EQ(first->getDescription(), "Vaskel USB Serial Port");

    NetworkPortInfo network(false, "127.0.0.1", 7074);
    // A port info of another type is refused with nullptr instead of building a port.
    EXPECT_EQ(host.createPort(&network), nullptr);
    EXPECT_EQ(host.getPortType(), PORT_TYPE_SERIAL);
    // createPortHost returns a raw pointer; wrapping it in unique_ptr frees the host after the
    // type check.
    EXPECT_NE(dynamic_cast<SerialPortHost*>(std::unique_ptr<PortHost>(
                  PortManager::createPortHost(PORT_TYPE_SERIAL)).get()),
              nullptr);
}

// Discovery sleeps on the device directory's watch and on changes of the
// extra paths until the next rescan; with extra paths listed it cannot.
TEST(SerialPortHost, WakeSourcesAreTheDeviceNodesAndTheExtraPaths)
{
    using namespace std::chrono;
    namespace fs = std::filesystem;
    // The process id in the directory name keeps runs of this test in different processes apart.
    const fs::path dev = fs::temp_directory_path() / ("serial-host-dev-" + std::to_string(::getpid()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    SerialPortHost host(SerialPortLister("/nonexistent/tarvo-sysfs", dev.string()));
    steady_clock::time_point now{hours(1)};
    // Time starts at one hour and moves only through `now +=`, so the timeouts asserted below are
    // exact.
    host.setClock([&] { return now; });
    const auto listing = [&] {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        return ports.size();
    };
    // Checks the timeout wakeSources returns, then polls the sources it filled with a zero timeout
    // and returns how many are ready.
    const auto ready = [&](milliseconds expected) {
        std::vector<pollfd> sources;
        EXPECT_EQ(host.wakeSources(sources), expected);
        return ::poll(sources.data(), sources.size(), 0);
    };

    // Before any listing the timeout is zero, meaning a listing is due at once.
    EXPECT_EQ(ready(milliseconds::zero()), 0) << "nothing listed yet";
    EXPECT_EQ(listing(), 0u);
    now += seconds(10);
    // Ten seconds after a listing the timeout is what is left of the rescan interval,
    // kRescanInterval minus 10 s.
    EXPECT_EQ(ready(SerialPortHost::kRescanInterval - seconds(10)), 0);
    std::ofstream(dev / "ttyUSB0").put('\0');
    // A new file in the watched device directory makes exactly one source readable.
    EXPECT_EQ(ready(SerialPortHost::kRescanInterval - seconds(10)), 1);
    listing();
    // Listing again takes the pending event and restarts the interval, so the full interval is
    // returned and nothing is ready.
    EXPECT_EQ(ready(SerialPortHost::kRescanInterval), 0);

    std::vector<pollfd> sleepingOn;
    // These sources are captured before the change; setExtraPaths must make one of them ready so a
    // discovery already asleep on them wakes up.
    host.wakeSources(sleepingOn);
    host.lister().setExtraPaths({"/dev/pts/tarvo-test"});
    EXPECT_EQ(::poll(sleepingOn.data(), sleepingOn.size(), 0), 1);
    EXPECT_EQ(listing(), 1u);
    EXPECT_EQ(ready(milliseconds::zero()), 0) << "extra paths are looked at every cycle";
    fs::remove_all(dev);
}

TEST(SerialPort, ConfiguresFromTheOptionTree)
{
    PseudoTerminal pty;
    auto host = hostWithPaths({});
    auto port = openPort(host, pty.slavePath());
    ASSERT_TRUE(port);
    EXPECT_EQ(port->getName(), "serial");

    // The port manager's first configure: the empty tree gives the defaults.
    ASSERT_TRUE(port->configure());
    // With an empty tree the slave end shows 115200 baud.
    termios t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(port->getDuplexMode(), SERIAL_DUPLEX);

    // A mapping entry's options, as for the RUZ dive computers.
    ptree options;
    options.put("baudrate", "2400");
    options.put("parity", "odd");
    // Duplex values are matched by exact spelling, as the settings tests show "ruz" is refused.
    options.put("duplex", "RUZ");
    port->setOptions(options);
    ASSERT_TRUE(port->configure());
    t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B2400);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_EQ(port->getDuplexMode(), SERIAL_RUZ);

    // An unknown spelling keeps the mode in force.
    options.put("duplex", "ruz2");
    port->setOptions(options);
    {
        LogCapture log;
        EXPECT_TRUE(port->configure());
        EXPECT_TRUE(log.contains("SerialPort: invalid duplexmode'ruz2'")) << log.text();
    }
    // After the refused spelling the port still reports RUZ.
    EXPECT_EQ(port->getDuplexMode(), SERIAL_RUZ);

    options = ptree();
    options.put("stopbits", "2");
    options.put("bits", "9");
    port->setOptions(options);
    LogCapture log;
    // Nine data bits make configure return false, yet the slave already shows two stop bits, so
    // settings applied before the failing one stay in force.
    EXPECT_FALSE(port->configure());
    EXPECT_TRUE(log.contains("Failed to configure serialport")) << log.text();
    EXPECT_TRUE(pty.slaveSettings().c_cflag & CSTOPB);
}

TEST(SerialPort, HostHooksReachThePortsItMakes)
{
    PseudoTerminal pty;
    auto host = hostWithPaths({});
    std::vector<std::string> events;
    // The first hook stands in for the modem-line call and records on or off from the TIOCM_RTS
    // bit; the second stands in for the sleep and records its milliseconds.
    host.setLineHooks(
        [&](int, int lines) {
            events.push_back(lines & TIOCM_RTS ? "on" : "off");
            return 0;
        },
        [&](unsigned ms) { events.push_back(std::to_string(ms)); });
    auto port = openPort(host, pty.slavePath());
    ASSERT_TRUE(port);
    ptree options;
    options.put("baudrate", "9600");
    options.put("duplex", "RUZ2");
    port->setOptions(options);
    ASSERT_TRUE(port->configure());

    ProtocolPacket packet(reinterpret_cast<const unsigned char*>("\x07\xA5\xA2"), 3);
    EXPECT_EQ(port->transmitPacket(&packet), 0);
    // The RUZ2 turnaround: RTS raised, a sleep that grows with the packet length, RTS dropped,
    // then a 700 ms pause; the bytes still reach the master side.
    EXPECT_EQ(events, (std::vector<std::string>{"on", "5", "off", "700"}));
    EXPECT_EQ(pty.readMaster(3), (std::vector<uint8_t>{0x07, 0xA5, 0xA2}));
    EXPECT_TRUE(port->RTS(true));
}

TEST(SerialPort, PollHandsReceivedBytesUpAndDeleteClosesThePort)
{
    PseudoTerminal pty;
    auto host = hostWithPaths({});
    auto port = openPort(host, pty.slavePath());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->configure());

    // Collects every byte the port hands up; transmitPacket returns -1 because nothing is sent
    // down through it.
    struct Sink : ProtocolBase {
        Sink() : ProtocolBase("Sink") {}
        int32_t transmitPacket(ProtocolPacket*) override { return -1; }
        int32_t receivePacket(ProtocolPacket* p) override
        {
            while (p->hasData())
                bytes.push_back(p->get());
            return 0;
        }
        std::vector<uint8_t> bytes;
    };
    auto sink = std::make_shared<Sink>();
    // Both links are set so the port can reach its upper layer and the sink knows its lower one.
    port->setUpperLayer(sink);
    sink->setLowerLayer(port);

    const std::vector<uint8_t> sent = {0x0F, 0x00, 0x00, 0x0F};
    ASSERT_TRUE(pty.writeMaster(sent));
    // Polls at most 5000 times with 1 ms pauses, stopping as soon as all four bytes have arrived,
    // so a slow pseudo-terminal gets about five seconds.
    for (int i = 0; i < 5000 && sink->bytes.size() < sent.size(); ++i) {
        ASSERT_TRUE(port->poll());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sink->bytes, sent);

    host.deletePort(port);
    // deletePort closed the device, so the next read fails and poll returns false.
    EXPECT_FALSE(port->poll()); // read after close fails
    port->deleteProtocols();
}
} // namespace tests_Transport_test_serial_port
