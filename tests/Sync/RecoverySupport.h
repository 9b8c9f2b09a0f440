#pragma once

// What the recovery, dump and diagnostics tests of the engine share: a
// Dravik-family device on the DIZ simulator that restarts (in its boot
// loader after UPDATE_MODE), handed to a running engine the way discovery
// hands over a found device, with the engine's waits shortened.

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DeviceEvents.h"
#include "support/DizSimulator.h"
#include "support/RestartingWrist.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace SyncTest {

using Tarvo::SyncServiceImplementation;

// A Dravik device whose external flash size the test sets (no class of this
// build reports one).
class SimulatedWrist : public DravikDevice {
public:
    SimulatedWrist(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host,
                   std::shared_ptr<std::atomic<uint32_t>> flashSize)
        : DravikDevice(info, std::move(host)), m_flashSize(std::move(flashSize))
    {
    }
    uint32_t getExtFlashSize() override { return m_flashSize->load(); }

private:
    std::shared_ptr<std::atomic<uint32_t>> m_flashSize;
};

struct RestartingWristEngine : ::testing::Test {
    static constexpr const char* kSerial = "0123456789ABCDEF";

    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    std::shared_ptr<ScriptedPathovaService::Script> web =
        std::make_shared<ScriptedPathovaService::Script>();
    RecordingSyncClient client;
    TestSupport::DizSimulator sim;
    TestSupport::DizDeviceScript script{sim};
    std::shared_ptr<std::atomic<uint32_t>> flashSize = std::make_shared<std::atomic<uint32_t>>(0);
    // Mapping options of the application and of the boot loader.
    boost::property_tree::ptree applicationOptions;
    boost::property_tree::ptree updateModeOptions;
    std::unique_ptr<TestSupport::RestartingWrist> wrist;
    SyncServiceImplementation::Timing timing;
    std::unique_ptr<SyncServiceImplementation> engine;

    void SetUp() override
    {
        writeMinimalConfig(config);
        applicationOptions.put("firmware.bootupdate", "true");
        updateModeOptions.put("firmware.upload", "true");
        timing.restartSettle = std::chrono::milliseconds(0);
        // Generous: a loaded machine must not turn a slow reconnect into a
        // failure; the tests that expect the wait to run out shorten it.
        timing.restartWaitLimit = std::chrono::milliseconds(20000);
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.progressTick = std::chrono::milliseconds(2);
    }
    void TearDown() override
    {
        engine.reset();
        wrist.reset();
        resetLog();
    }

    void startEngine()
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, dir.path() / "tmp");
        engine->setTiming(timing);
        engine->setFacadeFactory(
            [this](Pathova::ServiceType) { return std::make_unique<ScriptedPathovaService>(web); });
        ASSERT_TRUE(engine->init(&client, "APPKEY", Pathova::Testing));
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode)
    {
        DizExtendedDeviceInfo info;
        info.setName(updateMode ? "BSL" : "Wistel");
        info.setSerial(kSerial);
        info.softwareVersion = DizVersion(1, 6, 10);
        info.maxPacketSize = 1024;
        auto device = std::make_shared<SimulatedWrist>(info, std::move(host), flashSize);
        device->setOptions(updateMode ? updateModeOptions : applicationOptions);
        return device;
    }

    // The engine with the wrist as its current device; `updateMode` makes the
    // first device the boot loader's.
    void startWithWrist(bool updateMode = false)
    {
        ASSERT_NO_FATAL_FAILURE(startEngine());
        wrist = std::make_unique<TestSupport::RestartingWrist>(
            sim, [this](std::shared_ptr<Vuduzudad::DizHost> host, bool bsl) {
                return makeWrist(std::move(host), bsl);
            });
        std::shared_ptr<EndDevice> first = wrist->connect(updateMode);
        ASSERT_TRUE(first);
        wrist->watch([this](std::shared_ptr<EndDevice> device) { engine->deviceFound(device); });
        engine->deviceFound(first);
        // Adopted, with its clock set and the firmware check made (or
        // announced for a further update) before the test goes on.
        if (updateMode)
            ASSERT_TRUE(client.log.waitFor("startFirmwareUpdateNow"));
        else
            ASSERT_TRUE(client.log.waitFor("deviceConnected"));
        ASSERT_EQ(engine->getCurrentDevice(), first);
        client.log.clear();
    }

    std::size_t systemRequests(uint8_t subId) const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim.requests())
            n += p.header.id == DIZ_MSG_ID_SYSTEM && p.header.subId == subId;
        return n;
    }
};

} // namespace SyncTest
