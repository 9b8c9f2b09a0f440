#pragma once

// What every full-sync rig shares: a simulated device on the local TCP
// device link, found through its shipped mapping entry; the real device
// manager and engine over a temporary configuration and data directory; the
// stand-in web service with the user's account; the real log library, left
// on an empty index at the end (it is one per process). A rig of one device
// kind adds the device's model and the web content it needs (MirelSyncRig.h,
// tests/Sync/CorvaneSyncRig.h, tests/Sync/VekoSyncRig.h,
// tests/Sync/ZaltorSyncRig.h).

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"
#include "support/SatelliteResources.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace SyncTest {

// The engine, with each sync's return value recorded ("syncDone").
class RecordingEngine : public Tarvo::SyncServiceImplementation {
public:
    RecordingEngine(const std::filesystem::path& data, const std::filesystem::path& config,
                    const std::filesystem::path& tmp, CallLog& log)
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
    CallLog& m_log;
};

// The (step|result|value) of each transferStepCompleted, in order.
inline std::vector<std::string> stepsOf(const CallLog& log)
{
    std::vector<std::string> out;
    for (const Call& call : log.calls())
        if (call.name == "transferStepCompleted")
            out.push_back(call.args);
    return out;
}

// A GPS prediction file dated today (a device that holds none takes it).
inline void offerTodaysGpsFile(TestSupport::SatelliteResources& satellite)
{
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    gmtime_r(&now, &day);
    satellite.offer(TestSupport::SatelliteResources::File::Gps,
                    TestSupport::SatelliteResources::predictionFile(
                        uint16_t(day.tm_year + 1900), uint8_t(day.tm_mon + 1), uint8_t(day.tm_mday), 4096, 3));
}

// One download of the settings step failing in one way: the resource and
// the answer given in place of its own (scripted for the next request).
struct FailingDownload {
    std::string name;
    std::string path;
    TestSupport::StandInReply reply;
};

// The planned moves' resource, and an answer that never comes.
inline const std::string kPlansPath = "/training/plannedtrainingprogram/plannedtrainingprogrammoves";
inline TestSupport::StandInReply unanswered()
{
    TestSupport::StandInReply reply;
    reply.mode = TestSupport::StandInReply::Mode::Close;
    return reply;
}

// Scripts `fault`, connects `rig` with a satellite file to give and runs one
// sync, which must fail its settings step only.
template <class Rig>
void syncWithFailingDownload(Rig& rig, const FailingDownload& fault)
{
    rig.store.scriptPath("GET", fault.path, fault.reply);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::string n = std::to_string(rig.exerciseTimes.size());
    EXPECT_EQ(rig.sync(), 2);
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
}

// Whose device it is and how the engine finds it.
struct RigAccount {
    std::string appKey;
    std::string email;
    std::string userKey;
    std::string serial;
    // The entry of the shipped Devices.xml that is put on the simulator's link.
    std::string mappingEntry;
};

class DeviceSyncRig {
public:
    explicit DeviceSyncRig(RigAccount rigAccount) : account(std::move(rigAccount))
    {
        client.email = account.email;
        client.userkey = account.userKey;
        server.setCredentials(account.appKey, account.userKey, account.email);
        store.setAppkey(account.appKey);
        store.addUser(account.email, account.userKey);
    }

    // A rig of a device kind calls stopEngine() in its own destructor, before
    // its device scripts go: the engine talks to them until it is stopped.
    // The device's simulator and identity script go after the rig's own
    // members.
    virtual ~DeviceSyncRig()
    {
        stopEngine();
        identity.reset();
        sim.reset();
        SyncTest::leaveLibraryEmpty(dir.path() / "empty");
        SyncTest::resetLog();
    }

    DeviceSyncRig(const DeviceSyncRig&) = delete;
    DeviceSyncRig& operator=(const DeviceSyncRig&) = delete;

    // The identity a device kind's rig gives its device: `name`, the
    // account's serial and software version major.minor.build.
    TestSupport::DizDeviceScript::Identity deviceIdentity(const std::string& name, uint8_t major, uint8_t minor,
                                                          uint8_t build) const
    {
        TestSupport::DizDeviceScript::Identity id;
        id.name = name;
        id.serial = account.serial;
        id.software[0] = major;
        id.software[1] = minor;
        id.software[2] = build;
        return id;
    }

    // A new simulator with the stack of the device's entry, answering as
    // `id`; the rig of the device kind then adds its model on `sim`.
    void makeSimulator(const TestSupport::DizDeviceScript::Identity& id,
                       TestSupport::DizSimulator::Stack stack = TestSupport::DizSimulator::Stack::UsbFrame)
    {
        sim = std::make_unique<TestSupport::DizSimulator>(stack);
        identity = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
    }

    // The configuration with the device's entry on the simulator's link, and
    // an engine over it, not started yet: start() starts it for the rig's
    // recording client; another client (the application object) may take it
    // from `engine` and start it instead.
    void prepare()
    {
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(std::filesystem::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        const std::string mapping = TestSupport::mappingOnLink(shipped, account.mappingEntry, sim->port());
        ASSERT_FALSE(mapping.empty());
        SyncTest::writeFile(config / "Devices.xml", mapping);

        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
        // The program's temporary folder exists (the diagnostic upload makes
        // its staging folder there).
        std::filesystem::create_directories(tmp);
        engine = std::make_unique<RecordingEngine>(data, config, tmp, client.log);
        Tarvo::SyncServiceImplementation::Timing timing;
        if (!applicationPace) {
            timing.serviceCycle = std::chrono::milliseconds(1);
            timing.progressTick = std::chrono::milliseconds(20);
        }
        engine->setTiming(timing);
        engine->setFacadeFactory([this](Pathova::ServiceType type) {
            auto facade = std::make_unique<Ridodu::PathovaService>(type);
            facade->setUrl(server.baseUrl());
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
    }

    // The engine for the rig's client: the device manager finds the device
    // on the link.
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(prepare());
        ASSERT_TRUE(engine->init(&client, account.appKey, Pathova::Testing));
    }

    // The rig's engine ends, and the device manager with it.
    void stopEngine()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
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
        if (!client.log.waitFor("syncDone", before + 1, syncLimit))
            return -1;
        for (const Call& call : client.log.calls())
            if (call.name == "syncDone")
                last = call.args;
        return std::stoi(last);
    }

    std::vector<std::string> steps() const { return stepsOf(client.log); }

    // What the engine told of the end of the last sync() ("result|logs
    // stored|settings not writable|key refused|load not implemented"); it
    // comes just after the result. Empty when it never came.
    std::string lastSyncEnd() const
    {
        if (!client.log.waitFor("syncEnded", client.log.count("syncDone"), syncLimit))
            return std::string();
        std::string last;
        for (const Call& call : client.log.calls())
            if (call.name == "syncEnded")
                last = call.args;
        return last;
    }

    boost::property_tree::ptree libraryLogs() const
    {
        return Tarvo::LogLibrary::appInstance().getDeviceLogs(account.serial);
    }

    // The library keys of the device's logs recorded uploaded.
    std::multiset<std::string> uploadedLogTimes() const
    {
        std::multiset<std::string> times;
        for (const auto& [key, log] : libraryLogs())
            if (key == "Log" && !log.get<std::string>("PVSyncTime", "").empty())
                times.insert(log.get<std::string>("LogTime", ""));
        return times;
    }

    // POST "/moves/" requests the stand-in answered.
    std::size_t movePosts() const
    {
        std::size_t n = 0;
        for (const TestSupport::RecordedRequest& r : server.requests())
            n += r.method == "POST" && r.path == "/moves/";
        return n;
    }

    // Files a finished sync must not leave: logs not yet turned into ZML
    // and temporary copies of atomic writes and downloads.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(data, error)) {
            const std::string name = entry.path().filename().string();
            const bool xml = entry.path().extension() == ".xml" && name != Tarvo::LogLibrary::kIndexFileName &&
                             name.rfind("log-", 0) == 0;
            if (xml || name.find(".tmp") != std::string::npos || name.find(".download-") != std::string::npos ||
                name.find("~") != std::string::npos)
                out.push_back(name);
        }
        return out;
    }

    const RigAccount account;
    // The engine's own service and progress cadences instead of the short
    // ones that keep tests quick (a benchmark's figure).
    bool applicationPace = false;
    // How long sync() waits for the end of one sync.
    std::chrono::milliseconds syncLimit = std::chrono::seconds(60);

    SyncTest::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    std::filesystem::path tmp = dir.path() / "tmp";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    SyncTest::RecordingSyncClient client;
    // Made by the rig of the device kind.
    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> identity;
    std::unique_ptr<RecordingEngine> engine;
    // The return value of the latest sync, as sync() last read it.
    std::string last;
};

} // namespace SyncTest
