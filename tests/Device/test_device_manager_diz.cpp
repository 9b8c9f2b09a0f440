// Discovery end to end: DIZ simulators on 127.0.0.1, named by the tests' copy
// of the mapping document, found through the real port manager, TCP link,
// protocol stack, DIZ host and identity query.

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"
#include "Tarvo/Vuduzudad/Registration.h"
#include "support/DeviceEvents.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

namespace tests_Device_test_device_manager_diz {
namespace {

// A DIZ device as the wrist classes build it: identity read once per run of
// one class key (through the cache), match tree from that identity.
class SimDizDevice : public EndDevice {
public:
    SimDizDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) : EndDevice(std::move(host))
    {
        if (cache.valid && cache.info) {
            m_info = *cache.info;
            m_valid = true;
            return;
        }
        m_valid = queryDevice();
        if (m_valid) {
            cache.info = std::make_shared<DizExtendedDeviceInfo>(m_info);
            cache.valid = true;
        }
    }
    bool queryDevice() override
    {
        Task::DIZ::QueryDevice query(this);
        if (query.runTask() != Task::TASK_RESULT_OK)
            return false;
        m_info = query.getDeviceInfo();
        return true;
    }
    bool isValid() override { return m_valid; }
    bool isAlive() override
    {
        Task::DIZ::IsAlive alive(this);
        return alive.runTask() == Task::TASK_RESULT_OK;
    }
    std::string getName() override { return m_info.getName(); }
    std::string getSerialNumber() override { return m_info.getSerial(); }
    std::string getClassName() override { return "SimDizDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
    bool createMatchTree(Tree& tree) override
    {
        if (!m_valid)
            return false;
        tree.put("device", getName());
        tree.put("serial", getSerialNumber());
        tree.put("swVersion", m_info.softwareVersion.toString());
        tree.put("hwVersion", m_info.hardwareVersion.toString());
        tree.put("bslVersion", m_info.bootloaderVersion.toString());
        return true;
    }

private:
    DizExtendedDeviceInfo m_info;
    bool m_valid = false;
};

using Recorder = TestSupport::DeviceEvents;
using TestSupport::eventually;

std::string replaceAll(std::string text, const std::string& mark, const std::string& value)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

TestSupport::DizDeviceScript::Identity named(const std::string& name)
{
    TestSupport::DizDeviceScript::Identity identity;
    identity.name = name;
    return identity;
}

TEST(DiscoveryOverTheNetworkLink, FindsApplicationAndUpdateModeDevicesClosesStrangersReportsLoss)
{
    auto application = std::make_unique<TestSupport::DizSimulator>();
    TestSupport::DizSimulator updateMode;
    TestSupport::DizSimulator stranger;
    TestSupport::DizDeviceScript applicationScript(*application, named("Wistel"));
    TestSupport::DizDeviceScript updateModeScript(updateMode, named("BSL"));
    TestSupport::DizDeviceScript strangerScript(stranger, named("Nobody"));

    DeviceFactory::appInstance().addDeviceClass(
        "SimDiz", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
            return std::make_unique<SimDizDevice>(std::move(host), cache);
        });
    Vuduzudad::vuduzudadInitialize();

    std::ifstream file(std::string(TARVO_TEST_DATA) + "/Devices.xml");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    text = replaceAll(text, "@APP_PORT@", std::to_string(application->port()));
    text = replaceAll(text, "@BSL_PORT@", std::to_string(updateMode.port()));
    text = replaceAll(text, "@OTHER_PORT@", std::to_string(stranger.port()));
    std::istringstream document(text);

    auto& manager = DeviceManager::appInstance();
    manager.reset(); // nothing left from another test in this process
    manager.init(document);
    Recorder recorder;
    manager.setDeviceFoundCallback(&Recorder::onFound, &recorder);
    manager.setDeviceLostCallback(&Recorder::onLost, &recorder);
    manager.setCycleInterval(std::chrono::milliseconds(20));
    manager.start();

    ASSERT_TRUE(eventually([&] { return recorder.foundCount() == 2; }));
    auto wistel = recorder.foundNamed("Wistel");
    auto bsl = recorder.foundNamed("BSL");
    ASSERT_TRUE(wistel && bsl);
    EXPECT_EQ(wistel->getFriendlyName(), "Wistel");
    EXPECT_EQ(wistel->getModel(), "Wistel");
    EXPECT_TRUE(wistel->hasOption("firmware.bootupdate"));
    EXPECT_TRUE(wistel->hasOption("trainingprogram"));
    EXPECT_FALSE(wistel->hasOption("firmware.upload"));
    // The update-mode entry wins on the device that reports "BSL".
    EXPECT_EQ(bsl->getFriendlyName(), "Wistel");
    EXPECT_TRUE(bsl->hasOption("firmware.upload"));
    EXPECT_FALSE(bsl->hasOption("firmware.bootupdate"));
    // The device that fits no entry has its port closed again.
    EXPECT_TRUE(eventually([&] { return !stranger.connected(); }));
    // (The port manager belongs to the worker thread; the active list is
    // what another thread may read.)
    EXPECT_EQ(manager.getActiveDevices().size(), 2u);

    // Found once each, whatever the number of cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.foundCount(), 2u);
    EXPECT_EQ(recorder.lostCount(), 0u);

    // Unplugged while a task talks to it (the device has stopped answering):
    // the task ends with a port-lost result, its layers stay in place until
    // it has ended, and the lost callback runs for that device only.
    TestSupport::DizSimulator::Fault silent;
    silent.silent = true;
    application->addFault(silent);
    application->clearRecording();
    auto inFlight = std::async(std::launch::async, [wistel] {
        Task::DIZ::GetBatteryStatus battery(wistel.get());
        return battery.runTask();
    });
    ASSERT_TRUE(eventually([&] { return !application->requests().empty(); }));
    application.reset();
    ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    const Task::TaskResult result = inFlight.get();
    EXPECT_TRUE(result == Task::TASK_RESULT_PORT_ERROR || result == Task::TASK_RESULT_PORT_DISCONNECTED) << result;
    ASSERT_TRUE(eventually([&] { return recorder.lostCount() == 1; }));
    EXPECT_EQ(recorder.lost[0], wistel);
    EXPECT_TRUE(eventually([&] { return manager.getActiveDevices().size() == 1u; }));

    // Releases the remaining device, so its host's poll thread is joined
    // before the process ends, and unlinks its stack: the port and its
    // layers would otherwise keep each other alive.
    auto bslPort = bsl->getProtocolHost()->getPort();
    ASSERT_TRUE(bslPort && bslPort->getUpperLayer());
    manager.reset();
    EXPECT_TRUE(manager.getActiveDevices().empty());
    EXPECT_FALSE(bsl->getProtocolHost()->getPort());
    EXPECT_FALSE(bslPort->getUpperLayer());
}

TEST(DiscoveryOverTheNetworkLink, AnswerSentAsTheDeviceDropsTheLinkCompletesTheTaskThenTheDeviceIsLostOnce)
{
    // A device acknowledges a reset and closes the link in the same write,
    // as it does after SYSTEM RESET and UPDATE_MODE.
    TestSupport::DizSimulator application;
    TestSupport::DizSimulator updateMode;
    TestSupport::DizSimulator stranger;
    TestSupport::DizDeviceScript applicationScript(application, named("Wistel"));
    TestSupport::DizDeviceScript updateModeScript(updateMode, named("BSL"));
    TestSupport::DizDeviceScript strangerScript(stranger, named("Nobody"));
    if (!DeviceFactory::appInstance().hasDeviceClass("SimDiz")) {
        DeviceFactory::appInstance().addDeviceClass(
            "SimDiz", [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
                return std::make_unique<SimDizDevice>(std::move(host), cache);
            });
    }
    Vuduzudad::vuduzudadInitialize();
    std::ifstream file(std::string(TARVO_TEST_DATA) + "/Devices.xml");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    text = replaceAll(text, "@APP_PORT@", std::to_string(application.port()));
    text = replaceAll(text, "@BSL_PORT@", std::to_string(updateMode.port()));
    text = replaceAll(text, "@OTHER_PORT@", std::to_string(stranger.port()));
    std::istringstream document(text);

    auto& manager = DeviceManager::appInstance();
    manager.reset();
    manager.init(document);
    Recorder recorder;
    manager.setDeviceFoundCallback(&Recorder::onFound, &recorder);
    manager.setDeviceLostCallback(&Recorder::onLost, &recorder);
    manager.setCycleInterval(std::chrono::milliseconds(20));
    manager.start();
    ASSERT_TRUE(eventually([&] { return recorder.foundNamed("Wistel") != nullptr; }));
    auto wistel = recorder.foundNamed("Wistel");

    TestSupport::DizSimulator::Fault closing;
    closing.id = DIZ_MSG_ID_SYSTEM;
    closing.count = 1;
    closing.closeAfterReply = true;
    application.addFault(closing);
    Task::DIZ::SystemReset reset(wistel.get());
    EXPECT_EQ(reset.runTask(), Task::TASK_RESULT_OK);

    ASSERT_TRUE(eventually([&] { return recorder.lostCount() == 1; }));
    EXPECT_EQ(recorder.lost[0], wistel);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.lostCount(), 1u);
    manager.reset();
    manager.setDeviceFoundCallback(nullptr, nullptr);
    manager.setDeviceLostCallback(nullptr, nullptr);
}

} // namespace
} // namespace tests_Device_test_device_manager_diz
