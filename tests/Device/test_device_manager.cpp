/*
 * Tests the DeviceManager singleton against a fake serial port host and scripted devices, with no
 * real hardware. SetUp registers the pass-through layers, the scripted device classes and the fake
 * host, and reads the mapping document, but only for the first test in the process, because all of
 * these are process-wide singletons. Each test then scripts an identity per port path and lists
 * that path on the host. Some tests drive discovery by hand through attach() and runCycle();
 * others start the worker thread and poll with eventually(). The recorder collects the found and
 * lost callbacks, and tests unlist their paths so that later tests do not see them.
 */
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DeviceMatcher.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"

#include "DiscoveryFakes.h"
#include "LogCapture.h"
#include "support/DeviceEvents.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace tests_Device_test_device_manager {
using namespace DeviceTest;

namespace {

using Recorder = TestSupport::DeviceEvents;
using TestSupport::eventually;

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The static initialiser runs the registration and init once per process, even though
        // SetUp runs before every test.
        static bool registered = [] {
            auto& layers = Vuduzudad::ProtocolFactory::appInstance();
            layers.registerProtocol("LayerA", Vuduzudad::ProtocolType(101), [] { return std::make_shared<PassLayer>("LayerA"); });
            layers.registerProtocol("LayerB", Vuduzudad::ProtocolType(102), [] { return std::make_shared<PassLayer>("LayerB"); });
            for (const char* key : {"TestApp", "TestThrows", "TestSelf", "TestOther"})
                DeviceFactory::appInstance().addDeviceClass(key, ScriptedDevice::creator(key));
            // The fake serial host goes in first, so the mapping document's
            // "SERIAL" entries and the manager's own serial host reuse it.
            host = new FakePortHost(Vuduzudad::PORT_TYPE_SERIAL);
            Vuduzudad::PortManager::appInstance().addPortHost(host);
            // TARVO_TEST_DATA names the test data directory, so the file is found wherever the
            // test runs from.
            std::ifstream in(std::string(TARVO_TEST_DATA) + "/mapping_serial.xml");
            DeviceManager::appInstance().init(in);
            return true;
        }();
        (void)registered;
        // Script is shared with devices that the worker thread may be creating, so it is changed
        // under its lock; clearing it drops identities and throw flags left by an earlier test.
        std::lock_guard<std::mutex> l(Script::get().lock);
        Script::get().identities.clear();
        Script::get().throwOnCreate.clear();
    }

    void TearDown() override
    {
        // Stops the worker before the callbacks are cleared, since those callbacks point at
        // recorder, which is destroyed with the fixture.
        manager().stop();
        manager().setDeviceFoundCallback(nullptr, nullptr);
        manager().setDeviceLostCallback(nullptr, nullptr);
    }

    static DeviceManager& manager() { return DeviceManager::appInstance(); }

    // Installs the port manager's callbacks as start() does, without the
    // thread, so that the test drives the cycles.
    void attach()
    {
        auto& ports = Vuduzudad::PortManager::appInstance();
        // Both handlers are static, and the port manager passes callbackUserPointer back to them,
        // so it must be the manager instance.
        ports.discoveredPortCallback = &DeviceManager::portDiscoveredCB;
        ports.lostPortCallback = &DeviceManager::portLostCB;
        ports.callbackUserPointer = &manager();
    }
    void install()
    {
        // The recorder is passed as the user pointer, which the static Recorder handlers receive
        // back.
        manager().setDeviceFoundCallback(&Recorder::onFound, &recorder);
        manager().setDeviceLostCallback(&Recorder::onLost, &recorder);
    }
    static void script(const std::string& path, Identity identity)
    {
        std::lock_guard<std::mutex> l(Script::get().lock);
        // Scripting the same path again replaces its identity, which the watchdog case relies on
        // to make a found device go silent.
        Script::get().identities[path] = identity;
    }

    // Static so that later tests reach the same fake that the manager kept from the first SetUp.
    static FakePortHost* host;
    Recorder recorder;
};

FakePortHost* DeviceManagerTest::host = nullptr;

TEST_F(DeviceManagerTest, DeviceIsFoundOnceAndLostWithItsPort)
{
    install();
    attach();
    script("/dev/a", Identity());
    // Listing makes the path appear in the host's next enumeration; nothing happens until a cycle
    // runs.
    host->list("/dev/a");

    // One cycle opens the port, builds the stack and the device, matches it against the mapping
    // and reports it.
    manager().runCycle();
    ASSERT_EQ(recorder.foundCount(), 1u);
    auto device = recorder.found[0];
    // A default Identity matches the mapping entry whose friendly name and model are "Wistel",
    // with the firmware.bootupdate option.
    EXPECT_EQ(device->getFriendlyName(), "Wistel");
    EXPECT_EQ(device->getModel(), "Wistel");
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));
    EXPECT_EQ(manager().getActiveDevices().size(), 1u);
    auto port = host->created.at("/dev/a");
    EXPECT_TRUE(port->getUpperLayer());

    // The port is still listed, so this second cycle must not report the device a second time.
    manager().runCycle();
    EXPECT_EQ(recorder.foundCount(), 1u);

    host->unlist("/dev/a");
    manager().runCycle();
    ASSERT_EQ(recorder.lostCount(), 1u);
    // The lost callback receives the same shared pointer that was reported as found.
    EXPECT_EQ(recorder.lost[0], device);
    EXPECT_TRUE(manager().getActiveDevices().empty());
    // Losing the device unlinks the stack from the port and closes it, leaving the port manager
    // with no open ports.
    EXPECT_FALSE(port->getUpperLayer());
    EXPECT_TRUE(port->closed);
    EXPECT_EQ(Vuduzudad::PortManager::appInstance().getOpenPortCount(), 0u);
}

TEST_F(DeviceManagerTest, PortWithoutDeviceIsClosedInTheSameCycle)
{
    install();
    attach();
    Identity nobody;
    // "Nobody" fits no mapping entry, so no device is kept for this port.
    nobody.name = "Nobody";
    script("/dev/b", nobody);
    host->list("/dev/b");
    // deleted counts across every test in the static host, so the check compares it with a
    // snapshot.
    const int deletedBefore = host->deleted;

    manager().runCycle();
    EXPECT_EQ(recorder.foundCount(), 0u);
    EXPECT_EQ(Vuduzudad::PortManager::appInstance().getOpenPortCount(), 0u);
    EXPECT_EQ(host->deleted, deletedBefore + 1);
    EXPECT_FALSE(host->created.at("/dev/b")->getUpperLayer());
    host->unlist("/dev/b");
}

TEST_F(DeviceManagerTest, InternalDevicesAreNeverReported)
{
    install();
    attach();
    Identity internal;
    // A device with real set to false stays in the active list, but neither its finding nor its
    // loss is reported.
    internal.real = false;
    script("/dev/c", internal);
    host->list("/dev/c");
    manager().runCycle();
    EXPECT_EQ(recorder.foundCount(), 0u);
    EXPECT_EQ(manager().getActiveDevices().size(), 1u);
    host->unlist("/dev/c");
    manager().runCycle();
    EXPECT_EQ(recorder.lostCount(), 0u);
    EXPECT_TRUE(manager().getActiveDevices().empty());
}

TEST_F(DeviceManagerTest, WithoutCallbacksDevicesAreStillCreatedAndStarted)
{
    attach();
    script("/dev/d", Identity());
    // started is cumulative across tests; one more start shows the device was started without any
    // callback installed.
    int startedBefore = Script::get().started;
    host->list("/dev/d");
    manager().runCycle();
    EXPECT_EQ(manager().getActiveDevices().size(), 1u);
    EXPECT_EQ(Script::get().started, startedBefore + 1);
    host->unlist("/dev/d");
    manager().runCycle();
}

TEST_F(DeviceManagerTest, SilentSerialDevicesAreDroppedOnePerCycle)
{
    install();
    attach();
    Identity silent;
    // Timed out and not alive makes the watchdog treat the device as silent, while s3 keeps
    // answering.
    silent.timedOut = true;
    silent.alive = false;
    Identity answering = silent;
    answering.alive = true;
    script("/dev/s1", silent);
    script("/dev/s2", silent);
    script("/dev/s3", answering);
    for (const char* path : {"/dev/s1", "/dev/s2", "/dev/s3"})
        host->list(path);

    // A dropped port that is still listed would be found again; a silent
    // device is gone from the host's listing too.
    auto unlistLost = [&] {
        for (const auto& lost : recorder.lost)
            host->unlist(static_cast<ScriptedDevice&>(*lost).path());
    };
    manager().runCycle(); // found all three; the watchdog drops one of them
    EXPECT_EQ(recorder.foundCount(), 3u);
    EXPECT_EQ(recorder.lostCount(), 1u);
    unlistLost();
    // The second cycle drops the other silent device, so there are two lost in total.
    manager().runCycle();
    EXPECT_EQ(recorder.lostCount(), 2u);
    unlistLost();
    // With only s3 left, and it answering, the third cycle drops nothing and finds nothing again.
    manager().runCycle();
    EXPECT_EQ(recorder.lostCount(), 2u);
    EXPECT_EQ(recorder.foundCount(), 3u);

    auto active = manager().getActiveDevices();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(static_cast<ScriptedDevice&>(*active.front()).path(), "/dev/s3");
    // Each dropped device has its layers unlinked from the port, and its protocol host no longer
    // holds that port.
    for (const auto& lost : recorder.lost) {
        auto& device = static_cast<ScriptedDevice&>(*lost);
        EXPECT_NE(device.path(), "/dev/s3");
        EXPECT_FALSE(host->created.at(device.path())->getUpperLayer());
        EXPECT_FALSE(device.getProtocolHost()->getPort());
    }
    for (const char* path : {"/dev/s1", "/dev/s2", "/dev/s3"})
        host->unlist(path);
    manager().runCycle();
}

TEST_F(DeviceManagerTest, LostPortWaitsForTheExchangeInFlight)
{
    install();
    attach();
    script("/dev/x", Identity());
    host->list("/dev/x");
    manager().runCycle();
    ASSERT_EQ(recorder.foundCount(), 1u);
    auto device = recorder.found[0];
    auto port = host->created.at("/dev/x");

    // A task of the sync engine is talking to the device.
    EndDevice::ExchangeLock exchange = device->lockExchange();
    host->unlist("/dev/x");
    // runCycle goes on another thread because removing the device blocks while the exchange lock
    // is held.
    auto cycle = std::async(std::launch::async, [] { manager().runCycle(); });
    ASSERT_TRUE(eventually([&] { return recorder.lostCount() == 1; }));
    // The loss is reported, but the layers under the exchange stay linked.
    EXPECT_EQ(cycle.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_TRUE(port->getUpperLayer());
    // Releasing the exchange lets the blocked cycle finish unlinking, after which cycle.get()
    // returns.
    exchange.unlock();
    cycle.get();
    EXPECT_FALSE(port->getUpperLayer());
}

TEST_F(DeviceManagerTest, WorkerSurvivesAFailingCallbackAndFindsTheNextDevice)
{
    LogCapture log;
    // The recorder throws from its first found callback; the message "engine failed" appears in
    // the manager's log line.
    recorder.throwOnFirstFound = true;
    install();
    // A short interval keeps each eventually() poll to a few cycles.
    manager().setCycleInterval(std::chrono::milliseconds(5));
    manager().start();
    manager().start(); // a second start runs no second worker
    script("/dev/e", Identity());
    host->list("/dev/e");
    // The failed hand-over drops that device and closes its port; the next
    // cycle may offer the port again.
    ASSERT_TRUE(eventually([&] { return recorder.foundCount() >= 1; }));
    EXPECT_TRUE(eventually([&] { return log.contains("DeviceManager: failed to create a device for a port: engine failed"); }));

    script("/dev/f", Identity());
    host->list("/dev/f");
    // The worker appends to recorder.found concurrently, so the scan holds recorder.lock.
    auto foundF = [&] {
        std::lock_guard<std::mutex> l(recorder.lock);
        for (const auto& device : recorder.found) {
            if (static_cast<ScriptedDevice&>(*device).path() == "/dev/f")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(foundF));
    EXPECT_TRUE(manager().isRunning());
    manager().stop();
    EXPECT_FALSE(manager().isRunning());
    // One start and one stop message each show that the second start() ran no extra worker.
    EXPECT_EQ(log.count("DeviceManager: worker thread started"), 1u);
    EXPECT_EQ(log.count("DeviceManager: worker thread stopped"), 1u);
    manager().stop(); // nothing more
    // The second stop() logs nothing, so the message still appears once.
    EXPECT_EQ(log.count("DeviceManager: stopping worker thread"), 1u);
    // Callbacks are gone from the port manager once stopped.
    EXPECT_FALSE(Vuduzudad::PortManager::appInstance().discoveredPortCallback);
    host->unlist("/dev/e");
    host->unlist("/dev/f");
}

// With wake sources from every host, the worker lists only when one fires
// (or deviceEvent is called), and every cycle while a serial device is
// connected, for the watchdog.
TEST_F(DeviceManagerTest, WorkerSleepsUntilAnEventUnlessASerialDeviceIsConnected)
{
    struct Case {
        const char* path;
        std::function<void()> fire;
    };
    const Case cases[] = {
        {"/dev/ev1", [] { host->fire(); }},
        {"/dev/ev2", [] { manager().deviceEvent(); }},
    };
    install();
    // A one-hour wait keeps the fake host's wake source from firing by itself, so only fire() or
    // deviceEvent() wakes the worker here.
    host->setWait(std::chrono::hours(1));
    manager().setCycleInterval(std::chrono::milliseconds(5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        // seen() matches by port path under recorder.lock, and is used for both the found list and
        // the lost list.
        auto seen = [&](const std::vector<std::shared_ptr<EndDevice>>& devices) {
            std::lock_guard<std::mutex> l(recorder.lock);
            for (const auto& device : devices) {
                if (static_cast<ScriptedDevice&>(*device).path() == path)
                    return true;
            }
            return false;
        };
        auto found = [&] { return seen(recorder.found); };
        const int before = host->listings.load();
        manager().start();
        // Waiting for the first listing after start() ensures that the path listed below arrives
        // while the worker sleeps.
        ASSERT_TRUE(eventually([&] { return host->listings.load() > before; }));

        Identity identity;
        script(path, identity);
        host->list(path);
        // Forty cycles of 5 ms: a worker that lists on its own finds it.
        EXPECT_FALSE(eventually(found, 200));
        c.fire();
        ASSERT_TRUE(eventually(found));

        // The watchdog drops the device once it goes silent, with no event.
        identity.timedOut = true;
        identity.alive = false;
        script(path, identity);
        ASSERT_TRUE(eventually([&] { return seen(recorder.lost); }));
        host->unlist(path);
        manager().stop(); // wakes the sleeping worker
        EXPECT_FALSE(manager().isRunning());
    }
    // Restores a zero wait so that later tests on the shared host list on every cycle.
    host->setWait(std::chrono::milliseconds::zero());
}

TEST_F(DeviceManagerTest, StopFromTheWorkerThenStartAgain)
{
    LogCapture log;
    // The engine stopping discovery from inside its found callback.
    struct Stopper {
        // stop() runs on the worker thread itself, so joining that thread throws, and the manager
        // logs the exception.
        static void onFound(void*, std::shared_ptr<EndDevice>) { DeviceManager::appInstance().stop(); }
    };
    manager().setDeviceFoundCallback(&Stopper::onFound, nullptr);
    manager().setCycleInterval(std::chrono::milliseconds(5));
    script("/dev/g", Identity());
    host->list("/dev/g");
    manager().start();
    ASSERT_TRUE(eventually([&] { return log.contains("DeviceManager::stop: Thread::join() threw exception"); }));
    EXPECT_FALSE(manager().isRunning());

    // Starting again waits for that worker to end instead of overwriting its
    // handle, and discovery goes on.
    install();
    // This start must wait for the worker that stopped itself, then launch a new one; the log
    // counts below show two runs.
    manager().start();
    EXPECT_TRUE(manager().isRunning());
    script("/dev/h", Identity());
    host->list("/dev/h");
    ASSERT_TRUE(eventually([&] { return recorder.foundCount() >= 1; }));
    manager().stop();
    EXPECT_EQ(log.count("DeviceManager: worker thread started"), 2u);
    EXPECT_EQ(log.count("DeviceManager: worker thread stopped"), 2u);

    host->unlist("/dev/g");
    host->unlist("/dev/h");
    // The worker is stopped, so attach() and a manual cycle remove the devices for the paths just
    // unlisted.
    attach();
    manager().runCycle();
    EXPECT_TRUE(manager().getActiveDevices().empty());
}

TEST(DeviceManagerInit, ReadingErrors)
{
    LogCapture log;
    std::istringstream notXml("this is <not xml");
    // The stream overload lets the property_tree errors through: malformed XML raises
    // xml_parser_error, and a missing devices path raises ptree_bad_path.
    EXPECT_THROW(DeviceManager::appInstance().init(notXml), boost::property_tree::xml_parser_error);
    std::istringstream noDevices("<configuration/>");
    EXPECT_THROW(DeviceManager::appInstance().init(noDevices), boost::property_tree::ptree_bad_path);
    // The file-name overload logs the reading error and throws Tarvo::FatalError, both for a
    // missing file and for a file that is not XML.
    EXPECT_THROW(DeviceManager::appInstance().init(std::string(TARVO_TEST_DATA) + "/no_such_file.xml"), Tarvo::FatalError);
    EXPECT_TRUE(log.contains("DeviceManager: Exception catched when reading device mapping: "));
    EXPECT_THROW(DeviceManager::appInstance().init(std::string(TARVO_TEST_DATA) + "/not_xml.xml"), Tarvo::FatalError);
}

TEST(DeviceManagerHosts, ByName)
{
    EXPECT_TRUE(DeviceManager::createProtocolHost("ProtocolHost"));
    // Host type names are matched case-sensitively, so the lowercase spelling creates nothing.
    EXPECT_FALSE(DeviceManager::createProtocolHost("protocolhost"));
    EXPECT_FALSE(DeviceManager::hasProtocolHostType("NoHost"));
}

} // namespace
} // namespace tests_Device_test_device_manager
