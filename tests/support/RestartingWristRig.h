#pragma once

// The rig of the engine tests whose device restarts (in its boot loader
// after UPDATE_MODE, back as the application after a reset): a Dravik-family
// device on the DIZ simulator, handed to a running engine the way discovery
// hands over a found device, again after each restart; the engine's waits
// shortened. A fixture says how its engine starts and what device each
// restart brings.

#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/RestartingWrist.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace SyncTest {

inline Tarvo::SyncServiceImplementation::Timing restartingWristTiming()
{
    Tarvo::SyncServiceImplementation::Timing timing;
    timing.restartSettle = std::chrono::milliseconds(0);
    // Generous: a loaded machine must not turn a slow reconnect into a
    // failure; the tests that expect the wait to run out shorten it.
    timing.restartWaitLimit = std::chrono::milliseconds(20000);
    timing.serviceCycle = std::chrono::milliseconds(1);
    timing.progressTick = std::chrono::milliseconds(2);
    return timing;
}

template <class Engine>
struct RestartingWristRig : ::testing::Test {
    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    RecordingSyncClient client;
    TestSupport::DizSimulator sim;
    TestSupport::DizDeviceScript script{sim};
    // Mapping options of the application and of the boot loader.
    boost::property_tree::ptree applicationOptions;
    boost::property_tree::ptree updateModeOptions;
    std::unique_ptr<TestSupport::RestartingWrist> wrist;
    Tarvo::SyncServiceImplementation::Timing timing;
    std::unique_ptr<Engine> engine;

    void SetUp() override
    {
        // The engine's data directory holds no index: without this the
        // library would keep what an earlier test in this program left.
        leaveLibraryEmpty(dir.path() / "empty");
        writeMinimalConfig(config);
        applicationOptions.put("firmware.bootupdate", "true");
        updateModeOptions.put("firmware.upload", "true");
        timing = restartingWristTiming();
    }
    void TearDown() override
    {
        engine.reset();
        wrist.reset();
        leaveLibraryEmpty(dir.path() / "empty");
        resetLog();
    }

    // Makes `engine` with `timing` and initialises it.
    virtual void startEngine() = 0;
    // The device on `host`: the application or, with `updateMode`, the boot
    // loader's.
    virtual std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) = 0;
    // Whether a device back from a restart reaches the engine.
    virtual bool handsOver(const std::shared_ptr<EndDevice>&) { return true; }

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
        wrist->watch([this](std::shared_ptr<EndDevice> device) {
            if (handsOver(device))
                engine->deviceFound(device);
        });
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

    // Requests of the class `id` the simulator received (of one sub-id
    // only, when given).
    std::size_t requestsOf(uint8_t id, int subId = -1) const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim.requests())
            n += p.header.id == id && (subId < 0 || p.header.subId == subId);
        return n;
    }
};

} // namespace SyncTest
