// End to end: a simulated dive computer behind a pseudo-terminal is listed
// as a serial port, matched through the CSP or RUZ entries of the shipped
// "Devices.xml", and reported found; unplugging it reports it lost.
//
// The CSP dive computer is the real NuvexT class and the RUZ one the real
// RUZ model class, both on this test's clock.

#include "DiveTestRig.h"
#include "support/DeviceEvents.h"

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspRuzLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tests_Device_test_ruz_csp_discovery {
using namespace DiveTest;

namespace {

// Time of the hosts and devices made by discovery. Each test sets its pace:
// standing still until the test moves it where an answer must not lose a
// race with a time-out, faster than real time where probes must expire.
FastClock& discoveryClock()
{
    static FastClock clock(FastClock::kManual);
    return clock;
}

uint64_t now() { return discoveryClock()(); }

using Recorder = TestSupport::DeviceEvents;
using TestSupport::eventually;

class DiveDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = [] {
            Vuduzudad::registerCspRuzLayers(Vuduzudad::ProtocolFactory::appInstance());
            DeviceManager::addProtocolHostType(
                "CspHost", [] { return std::make_shared<Vuduzudad::CspHost>(&now); });
            DeviceManager::addProtocolHostType(
                "RuzHost", [] { return std::make_shared<Vuduzudad::RuzHost>(&now); });
            DeviceFactory::appInstance().addDeviceClass(
                "NuvexTDevice",
                [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache&) {
                    auto csp = std::dynamic_pointer_cast<Vuduzudad::CspHost>(host);
                    std::unique_ptr<EndDevice> device;
                    if (csp)
                        device = NuvexTDevice::create(csp);
                    if (device)
                        device->setClock(&now);
                    return device;
                });
            DeviceFactory::appInstance().addDeviceClass(
                "RUZDevice",
                [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache&) {
                    auto ruz = std::dynamic_pointer_cast<Vuduzudad::RuzHost>(host);
                    std::unique_ptr<EndDevice> device;
                    if (ruz)
                        device = RUZDevice::create(ruz);
                    if (device)
                        device->setClock(&now);
                    return device;
                });
            return true;
        }();
        (void)registered;

        manager().reset();
        // Only the simulator's line is listed, never a device of the machine.
        auto& ports = Vuduzudad::PortManager::appInstance();
        ports.removePortHost(Vuduzudad::PORT_TYPE_SERIAL);
        m_serial = new Vuduzudad::SerialPortHost(Vuduzudad::SerialPortLister(emptySysfs()));
        m_serial->setLineHooks([](int, int) { return 0; }, [](unsigned) {});
        ports.addPortHost(m_serial);
        std::ifstream document(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        ASSERT_TRUE(document.good());
        manager().init(document);
        manager().setCycleInterval(std::chrono::milliseconds(10));
        manager().setDeviceFoundCallback(&Recorder::onFound, &m_recorder);
        manager().setDeviceLostCallback(&Recorder::onLost, &m_recorder);
    }

    void TearDown() override
    {
        manager().stop();
        manager().setDeviceFoundCallback(nullptr, nullptr);
        manager().setDeviceLostCallback(nullptr, nullptr);
        manager().reset();
        if (!m_sysfs.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_sysfs, ignored);
        }
    }

    static DeviceManager& manager() { return DeviceManager::appInstance(); }

    // A sysfs with no serial devices in it, removed again at tear-down.
    std::string emptySysfs()
    {
        char pattern[] = "/tmp/tarvo-sysfs-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            return "/nonexistent/tarvo-sysfs";
        m_sysfs = made;
        std::filesystem::create_directories(m_sysfs + "/class/tty");
        std::filesystem::create_directories(m_sysfs + "/devices");
        return m_sysfs;
    }
    std::string m_sysfs;

    // The system's listing: the line is there while its device node exists.
    void listLine(const std::string& path)
    {
        std::vector<std::string> paths;
        if (std::filesystem::exists(path))
            paths.push_back(path);
        m_serial->lister().setExtraPaths(paths);
    }

    Vuduzudad::SerialPortHost* m_serial = nullptr;
    Recorder m_recorder;
};

TEST_F(DiveDiscovery, CspDiveComputerFoundAndLostWithItsPort)
{
    // While plugged in, the device must answer the match and keep its port;
    // device time stands still, so neither a match query nor the watchdog
    // can take a late answer for silence, and only the port can lose it.
    discoveryClock().setFactor(FastClock::kManual);
    DiveSimulator::Script script;
    script.modelCode = 27;
    script.setCspSerial(36, {12, 34, 56, 78});
    DiveSimulator sim(DiveSimulator::Protocol::Csp, script);
    listLine(sim.slavePath());
    manager().start();

    ASSERT_TRUE(eventually([&] { return m_recorder.foundCount() == 1; }));
    auto device = m_recorder.found[0];
    EXPECT_EQ("NuvexT", device->getName());
    EXPECT_EQ("Vaskel NuvexT", device->getFriendlyName());
    // No entry freezes the model: it is the name the device reports.
    EXPECT_EQ("NuvexT", device->getModel());
    EXPECT_EQ("12345678", device->getSerialNumber());
    EXPECT_EQ("NuvexTDevice", device->getClassName());
    EXPECT_EQ("NuvexT", device->getDeviceFamily());
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));

    // Unplugged: the node goes away, the port is lost, and so is the device.
    // The listing drops the line without looking for its node again: another
    // program may already have been given a pseudo-terminal of that number.
    sim.unplug();
    m_serial->lister().setExtraPaths({});
    ASSERT_TRUE(eventually([&] { return m_recorder.lostCount() == 1; }));
    EXPECT_EQ(device, m_recorder.lost[0]);
    manager().stop();
    EXPECT_EQ(1u, m_recorder.foundCount());
}

TEST_F(DiveDiscovery, RuzDiveComputerFoundAndDroppedByTheWatchdog)
{
    // The shipped entries probe the line with CSP queries first, which this
    // device leaves unanswered: time runs at five times real time until it
    // is found, so each probe expires in 200 ms while its RUZ query still
    // has 400 ms to be answered on a loaded machine. From then on device
    // time moves only when the test moves it: the watchdog acts once the
    // test lets the device's quiet time pass, and a silent device is given
    // up only as the test moves time on.
    discoveryClock().setFactor(5);
    DiveSimulator::Script script;
    script.setRuzIdentity(12, 3, {1, 2, 34, 56});
    DiveSimulator sim(DiveSimulator::Protocol::Ruz, script);
    listLine(sim.slavePath());
    manager().start();

    ASSERT_TRUE(eventually([&] { return m_recorder.foundCount() == 1; }, 30000));
    discoveryClock().setFactor(FastClock::kManual);
    auto device = m_recorder.found[0];
    EXPECT_EQ("Kestrum", device->getName());
    EXPECT_EQ("Vaskel KESTRUM", device->getFriendlyName());
    EXPECT_EQ("1023456", device->getSerialNumber());
    EXPECT_EQ("RUZDevice", device->getClassName());

    // While it answers, the watchdog keeps it even after its time-out.
    const std::size_t before = sim.requestCount();
    discoveryClock().advance(60000);
    ASSERT_TRUE(eventually([&] { return sim.requestCount() > before; }));
    EXPECT_EQ(0u, m_recorder.lostCount());
    // The watchdog's identity read keeps the name that start gave.
    EXPECT_EQ("Kestrum", device->getName());

    // Unplugged while its line stays listed: the device goes silent and the
    // watchdog reports it lost once its query has had time to expire.
    sim.unplug();
    ASSERT_TRUE(eventually([&] {
        discoveryClock().advance(1000);
        return m_recorder.lostCount() == 1;
    }, 20000));
    EXPECT_EQ(device, m_recorder.lost[0]);
}

// The real Kestrum line class under the shipped "Kestrum3" entry: the model
// code the device reports names the model, and the hardware major number
// that carried it reads 0.
class KestrumDiscovery : public DiveDiscovery {
protected:
    void SetUp() override
    {
        DiveDiscovery::SetUp();
        DeviceFactory::appInstance().addDeviceClass(
            "Kestrum3", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache&) {
                auto csp = std::dynamic_pointer_cast<Vuduzudad::CspHost>(host);
                std::unique_ptr<EndDevice> device;
                if (csp)
                    device = Kestrum3::create(csp);
                if (device)
                    device->setClock(&now);
                return device;
            });
    }

    void found(uint8_t code, const char* name, const char* friendlyName)
    {
        discoveryClock().setFactor(FastClock::kManual);
        DiveSimulator::Script script;
        script.modelCode = code;
        script.setCspSerial(35, {12, 34, 56, 78});
        DiveSimulator sim(DiveSimulator::Protocol::Csp, script);
        listLine(sim.slavePath());
        manager().start();
        ASSERT_TRUE(eventually([&] { return m_recorder.foundCount() == 1; }));
        auto device = m_recorder.found[0];
        EXPECT_EQ(name, device->getName());
        EXPECT_EQ(friendlyName, device->getFriendlyName());
        EXPECT_EQ(name, device->getModel());
        EXPECT_EQ("Kestrum3", device->getClassName());
        EXPECT_EQ("12345678", device->getSerialNumber());
        int32_t major = -1, minor = -1, build = -1;
        ASSERT_TRUE(device->getHardwareVersion(major, minor, build));
        EXPECT_EQ(0, major);
        manager().stop();
    }
};

TEST_F(KestrumDiscovery, Kestrum2IsNamedFromItsModelCode) { found(17, "Kestrum2", "Vaskel Kestrum 2"); }

TEST_F(KestrumDiscovery, Kestrum3KeepsItsName) { found(20, "Kestrum3", "Vaskel Kestrum 3"); }

} // namespace
} // namespace tests_Device_test_ruz_csp_discovery
