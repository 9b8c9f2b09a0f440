#pragma once

// The rig of the serial dive computers' end-to-end syncs: the dive
// simulator's line listed by the serial lister (and none of the machine's
// own devices), the shipped "Devices.xml", the real device manager, engine,
// log library and facade against the stand-in web service, and the user the
// stand-in knows. A fixture makes `sim` in its SetUp, calls useUser, and
// ends with tearDown.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "support/DeviceSyncRig.h"
#include "support/DiveSimulator.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SyncTest {

namespace fs = std::filesystem;

class SerialDiveSyncRig {
protected:
    using DiveSimulator = TestSupport::DiveSimulator;

    void useUser(const std::string& appKey, const std::string& email, const std::string& userKey)
    {
        m_appKey = appKey;
        client.email = email;
        client.userkey = userKey;
        server.setCredentials(appKey, userKey, email);
        store.setAppkey(appKey);
        store.addUser(email, userKey);
    }

    // The line's turn-around pauses are recorded in `pauses` instead of
    // slept, and its modem-control lines (a pseudo-terminal has none) are
    // left alone. Before start().
    void recordLinePauses() { m_recordPauses = true; }

    void tearDown()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        // Later tests list the machine's own serial devices again.
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_SERIAL);
        sim.reset();
        SyncTest::writeFile(dir.path() / "empty" / Tarvo::LogLibrary::kIndexFileName,
                            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n");
        Tarvo::LogLibrary::appInstance().setDataDirectory((dir.path() / "empty").string());
        Tarvo::LogLibrary::appInstance().load();
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        SyncTest::resetLog();
    }

    void start()
    {
        SyncTest::writeMinimalConfig(config);
        fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml", config / "Devices.xml",
                      fs::copy_options::overwrite_existing);

        // The serial lister lists the simulator's line and none of the
        // machine's own devices; the engine's start-up keeps this host.
        fs::create_directories(dir.path() / "sysfs" / "class" / "tty");
        fs::create_directories(dir.path() / "sysfs" / "devices");
        auto& ports = Vuduzudad::PortManager::appInstance();
        ports.removePortHost(Vuduzudad::PORT_TYPE_SERIAL);
        auto* serial = new Vuduzudad::SerialPortHost(Vuduzudad::SerialPortLister((dir.path() / "sysfs").string()));
        serial->lister().setExtraPaths({sim->slavePath()});
        if (m_recordPauses)
            serial->setLineHooks([](int, int) { return 0; },
                                 [this](unsigned ms) {
                                     std::lock_guard<std::mutex> guard(pauseLock);
                                     pauses.push_back(ms);
                                 });
        ports.addPortHost(serial);

        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
        engine = std::make_unique<RecordingEngine>(data, config, dir.path() / "tmp", client.log);
        Tarvo::SyncServiceImplementation::Timing timing;
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.progressTick = std::chrono::milliseconds(20);
        engine->setTiming(timing);
        engine->setFacadeFactory([this](Pathova::ServiceType type) {
            auto facade = std::make_unique<Ridodu::PathovaService>(type);
            facade->setUrl(server.baseUrl());
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
        ASSERT_TRUE(engine->init(&client, m_appKey, Pathova::Testing));
    }

    // The next sync's result, -1 when it did not start or end in time.
    int sync()
    {
        const std::size_t before = client.log.count("syncDone");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine->startSyncDevice()) {
            if (std::chrono::steady_clock::now() > limit)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!client.log.waitFor("syncDone", before + 1, std::chrono::seconds(90)))
            return -1;
        std::string last;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "syncDone")
                last = call.args;
        return std::stoi(last);
    }

    std::vector<std::string> steps() const { return stepsOf(client.log); }

    std::size_t storedFiles() const
    {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(data))
            n += entry.path().extension() == ".zml";
        return n;
    }

    SyncTest::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    SyncTest::RecordingSyncClient client;
    std::unique_ptr<DiveSimulator> sim;
    std::unique_ptr<RecordingEngine> engine;
    std::mutex pauseLock;
    std::vector<unsigned> pauses;

private:
    std::string m_appKey;
    bool m_recordPauses = false;
};

} // namespace SyncTest
