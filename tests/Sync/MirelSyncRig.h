#pragma once

// A full device sync of a third-generation wrist computer, end to end: the
// simulator's Mirel model (identity, descriptors, settings, POIs, binary
// areas, the log book over PMEM with a few exercises, satellite age,
// run-time flag) on the local TCP device link; the mapping document made from
// the shipped "Mirel" entries on that link; the real device manager, engine,
// MirelDevice, facade and web sync chains; the stand-in web service with the
// user-device, moves and satellite resources; the real log library in a
// temporary data directory. The unplug test uses the same rig.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"
#include "support/MoveResources.h"
#include "support/SatelliteResources.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace MirelFullSyncTest {

using boost::property_tree::ptree;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyMs5Ww2Hh8Ll3";
const std::string kEmail = "mirel.owner@example.org";
const std::string kUserKey = "UserKeyMs7Dd4";
const std::string kSerial = "MS00000000000042";
// Bits of the run-time flag word the device keeps for itself.
constexpr uint32_t kRunTimeFlag = 0x30;

// The engine, with each sync's return value recorded ("syncDone").
class RecordingEngine : public Tarvo::SyncServiceImplementation {
public:
    RecordingEngine(const fs::path& data, const fs::path& config, const fs::path& tmp, SyncTest::CallLog& log)
        : SyncServiceImplementation(data, config, tmp), m_log(log)
    {
    }
    ~RecordingEngine() override { stopThreads(); }

    Tarvo::SyncResultCode syncDevice() override
    {
        const Tarvo::SyncResultCode result = SyncServiceImplementation::syncDevice();
        m_log.record("syncDone", std::to_string(result));
        return result;
    }

private:
    SyncTest::CallLog& m_log;
};

// The (step|result|value) of each transferStepCompleted, in order.
inline std::vector<std::string> stepsOf(const SyncTest::CallLog& log)
{
    std::vector<std::string> out;
    for (const SyncTest::Call& call : log.calls())
        if (call.name == "transferStepCompleted")
            out.push_back(call.args);
    return out;
}

// What the device holds.
struct MirelSetup {
    std::size_t exercises = 3;
    uint32_t samples = 20;
    // The engine's own service and progress cadences instead of the short
    // ones that keep tests quick (a benchmark's figure).
    bool applicationPace = false;
};

class MirelSyncRig {
public:
    using Setup = MirelSetup;

    explicit MirelSyncRig(const Setup& setup = Setup()) : m_setup(setup)
    {
        client.email = kEmail;
        client.userkey = kUserKey;
        server.setCredentials(kAppKey, kUserKey, kEmail);
        store.setAppkey(kAppKey);
        store.addUser(kEmail, kUserKey);
        // Satellite files dated today (the device holds none).
        const std::time_t now = std::time(nullptr);
        std::tm day{};
        gmtime_r(&now, &day);
        satellite.offer(TestSupport::SatelliteResources::File::Gps,
                        TestSupport::SatelliteResources::predictionFile(
                            uint16_t(day.tm_year + 1900), uint8_t(day.tm_mon + 1), uint8_t(day.tm_mday), 4096, 3));
        makeDevice();
    }

    ~MirelSyncRig()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        book.reset();
        mirel.reset();
        identity.reset();
        sim.reset();
        // The library is one per process: leave it on an empty index.
        SyncTest::writeFile(dir.path() / "empty" / Tarvo::LogLibrary::kIndexFileName,
                            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n");
        Tarvo::LogLibrary::appInstance().setDataDirectory((dir.path() / "empty").string());
        Tarvo::LogLibrary::appInstance().load();
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        SyncTest::resetLog();
    }

    // The wrist computer on a fresh simulator: its model with settings,
    // areas, the exercises and the run-time flag.
    void makeDevice()
    {
        sim = std::make_unique<TestSupport::DizSimulator>();
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Mirel";
        id.serial = kSerial;
        id.software[0] = 1;
        id.software[1] = 6;
        id.software[2] = 10;
        id.hardware[0] = 'B';
        identity = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
        identity->setRunTimeFlag(kRunTimeFlag);
        mirel = std::make_unique<TestSupport::MirelFamilyScript>(*sim);
        mirel->setRealSerial(kSerial);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        mirel->setSettings(settings);
        book = std::make_unique<TestSupport::MirelLogBook>(*mirel);
        exerciseTimes = book->addExercises(m_setup.exercises, "2016-03-01T08:00:00", m_setup.samples);
    }

    // The configuration, then the engine: the device manager finds the
    // device on the link.
    void start()
    {
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        const std::string mapping = TestSupport::mappingOnLink(shipped, "Mirel", sim->port());
        ASSERT_FALSE(mapping.empty());
        SyncTest::writeFile(config / "Devices.xml", mapping);

        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
        engine = std::make_unique<RecordingEngine>(data, config, dir.path() / "tmp", client.log);
        Tarvo::SyncServiceImplementation::Timing timing;
        if (!m_setup.applicationPace) {
            timing.serviceCycle = std::chrono::milliseconds(1);
            timing.progressTick = std::chrono::milliseconds(20);
        }
        engine->setTiming(timing);
        engine->setFacadeFactory([this](Pathova::ServiceType type) {
            auto facade = std::make_unique<Ridodu::PathovaService>(type);
            facade->setUrl(server.baseUrl());
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
    }

    // The device plugged in again after the link went: the client side of
    // the device link never reconnects by itself (a real device comes back
    // as a new USB port), so the device manager starts over on the mapping
    // document, as it does when the application starts, and finds the device
    // on a new connection. The engine and its library stay as they are.
    // Waits for the loss to be reported first.
    bool replug(std::size_t losses = 1)
    {
        if (!client.log.waitFor("deviceDisconnected", losses, std::chrono::seconds(20)))
            return false;
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        // The link's host keeps its dead connection: a new one connects.
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_NETWORK);
        manager.init((config / "Devices.xml").string());
        manager.start();
        return true;
    }

    // Waits for the n-th deviceConnected.
    bool connected(std::size_t n = 1) const
    {
        return client.log.waitFor("deviceConnected", n, std::chrono::seconds(20));
    }

    // Starts a sync on the engine's worker, as the user interface does, and
    // waits for its end; gives its return value (-1 when it never ended).
    int sync()
    {
        const std::size_t before = client.log.count("syncDone");
        // The worker of the previous sync may still be on its way out (its
        // result is recorded just before it ends): the engine refuses a
        // start until then, as it would the user interface's.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine->startSyncDevice()) {
            if (std::chrono::steady_clock::now() > limit)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!client.log.waitFor("syncDone", before + 1, std::chrono::seconds(60)))
            return -1;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "syncDone")
                last = call.args;
        return std::stoi(last);
    }

    std::vector<std::string> steps() const { return stepsOf(client.log); }

    ptree libraryLogs() const { return Tarvo::LogLibrary::appInstance().getDeviceLogs(kSerial); }

    // POST "/moves/" requests the stand-in answered.
    std::size_t movePosts() const
    {
        std::size_t n = 0;
        for (const TestSupport::RecordedRequest& r : server.requests())
            n += r.method == "POST" && r.path == "/moves/";
        return n;
    }

    // Files of the data directory that a finished sync must not leave: raw
    // logs not yet turned into ZML ("binlog_...") and temporary copies of
    // atomic writes and downloads.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("binlog_", 0) == 0 || name.find(".tmp") != std::string::npos ||
                name.find(".download-") != std::string::npos || name.find("~") != std::string::npos)
                out.push_back(name);
        }
        return out;
    }

    SyncTest::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAllCredentials};
    TestSupport::SatelliteResources satellite{server, kAppKey};
    SyncTest::RecordingSyncClient client;
    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> identity;
    std::unique_ptr<TestSupport::MirelFamilyScript> mirel;
    std::unique_ptr<TestSupport::MirelLogBook> book;
    std::vector<std::string> exerciseTimes;
    std::unique_ptr<RecordingEngine> engine;
    std::string last;

private:
    Setup m_setup;
};

} // namespace MirelFullSyncTest
