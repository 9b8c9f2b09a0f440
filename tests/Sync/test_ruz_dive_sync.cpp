// The RUZ dive computers end to end: the dive simulator plays an RUZ model
// behind a pseudo-terminal (identity and system data in its EEPROM, three
// profiles sent newest first, each last byte first); the serial lister lists
// the line, the shipped "Devices.xml" matches it with its "RUZ" entry, and
// the real device manager, engine, model class, log library and facade sync
// it against the stand-in web service. The load step stores the three
// dives, which read back as the simulator holds them; the sync ends at the
// settings step, since a dive computer's settings cannot be written; a
// second sync sends no profile request and stores nothing.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "support/DiveSimulator.h"
#include "support/RuzProfiles.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::property_tree::ptree;
using TestSupport::DiveSimulator;
namespace Ruz = TestSupport::RuzProfiles;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyRz7Rr2Ll5";
const std::string kEmail = "ruz.owner@example.org";
const std::string kUserKey = "UserKeyRz9Ss1";
// RUZ profile requests.
constexpr uint8_t kFirstProfile = 8;
constexpr uint8_t kNextProfile = 9;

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

class RuzDiveSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        model.dives = Ruz::standardDives(3);
        serial = Ruz::serialText(model);
        sim = std::make_unique<DiveSimulator>(DiveSimulator::Protocol::Ruz, Ruz::script(model));

        client.email = kEmail;
        client.userkey = kUserKey;
        server.setCredentials(kAppKey, kUserKey, kEmail);
        store.setAppkey(kAppKey);
        store.addUser(kEmail, kUserKey);
    }

    void TearDown() override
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
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
    }

    int sync()
    {
        const std::size_t before = client.log.count("syncDone");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine->startSyncDevice()) {
            if (std::chrono::steady_clock::now() > limit)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!client.log.waitFor("syncDone", before + 1, std::chrono::seconds(60)))
            return -1;
        std::string last;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "syncDone")
                last = call.args;
        return std::stoi(last);
    }

    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "transferStepCompleted")
                out.push_back(call.args);
        return out;
    }

    std::size_t storedFiles() const
    {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(data))
            n += entry.path().extension() == ".zml";
        return n;
    }

    // The stored dive, read back as its ZML document, equals the profile
    // the simulator holds for it.
    void expectAsWritten(const Ruz::Dive& dive, const ptree& document) const
    {
        SCOPED_TRACE(dive.dateTime());
        const auto stored = document.get_child_optional("zml.DeviceLog");
        ASSERT_TRUE(stored);
        ptree log = *stored;
        log.put_child("header", stored->get_child("Header", ptree()));
        EXPECT_EQ(log.get<std::string>("header.DateTime", ""), dive.dateTime());
        const std::vector<int> depths = dive.depthsFeet();
        int below = 0, deepest = 0;
        for (int d : depths) {
            below += d > 0;
            deepest = std::max(deepest, d);
        }
        EXPECT_EQ(log.get<double>("header.Duration", -1), below * dive.interval);
        EXPECT_DOUBLE_EQ(log.get<double>("header.Depth.Max", -1), ((deepest * 3048 + 50) / 100) / 100.0);
        EXPECT_EQ(log.get<std::string>("header.Diving.DiveMode", ""), dive.oxygen ? "EAN" : "Air");
        EXPECT_EQ(log.get<std::string>("header.Diving.SurfaceTime", ""),
                  std::to_string((dive.surfaceHours * 60 + dive.surfaceMinutes) * 60));
        const auto samples = log.get_child_optional("Samples");
        ASSERT_TRUE(samples);
        std::vector<const ptree*> timed;
        for (const auto& [key, sample] : *samples)
            if (key == "Sample" && sample.get_child_optional("Depth") && sample.get<int>("Time", -1) > 0)
                timed.push_back(&sample);
        ASSERT_EQ(timed.size(), depths.size());
        for (std::size_t i = 0; i < timed.size(); ++i) {
            EXPECT_EQ(timed[i]->get<int>("Time", -1), int((i + 1) * dive.interval)) << i;
            EXPECT_NEAR(timed[i]->get<double>("Depth", -1), depths[i] * 0.3048, 1e-6) << i;
        }
        const ptree& first = samples->begin()->second;
        EXPECT_EQ(first.get<int>("Time", -1), 0);
        if (dive.oxygen)
            EXPECT_EQ(first.get<int>("Events.GasSwitch.GasNumber", -1), 1);
        std::size_t bookmarks = 0, alarms = 0;
        for (const auto& [key, sample] : *samples) {
            bookmarks += sample.get_child_optional("Events.Bookmark") ? 1 : 0;
            alarms += sample.get_child_optional("Events.Alarm") ? 1 : 0;
        }
        EXPECT_EQ(bookmarks, 1u);
        EXPECT_EQ(alarms, 1u);
    }

    Ruz::Model model;
    std::string serial;
    SyncTest::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    SyncTest::RecordingSyncClient client;
    std::unique_ptr<DiveSimulator> sim;
    std::unique_ptr<RecordingEngine> engine;
};

TEST_F(RuzDiveSync, ThreeDivesStoredOnceAndTheSyncEndsAtTheSettingsStep)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30)))
        << SyncTest::readFile(data / "vaskelapp.log");

    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED) << SyncTest::readFile(data / "vaskelapp.log");
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    EXPECT_NE(SyncTest::readFile(data / "vaskelapp.log").find("saveToDevice failed"), std::string::npos);
    EXPECT_EQ(sim->requests(kFirstProfile).size(), 1u);
    EXPECT_EQ(sim->requests(kNextProfile).size(), 3u);

    auto& library = Tarvo::LogLibrary::appInstance();
    std::size_t entries = 0;
    for (const auto& [key, entry] : library.getDeviceLogs(serial))
        if (key == "Log") {
            ++entries;
            EXPECT_EQ(entry.get<std::string>("LogType", ""), "dive");
        }
    EXPECT_EQ(entries, model.dives.size());
    EXPECT_EQ(storedFiles(), model.dives.size());
    for (const Ruz::Dive& dive : model.dives) {
        ptree log;
        ASSERT_TRUE(library.loadLog(serial, dive.dateTime(), log)) << dive.dateTime();
        expectAsWritten(dive, log);
    }

    // A second sync of the same device object: no profile request.
    client.log.clear();
    const std::size_t requests = sim->requests(kFirstProfile).size() + sim->requests(kNextProfile).size();
    ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED);
    EXPECT_EQ(steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    EXPECT_EQ(sim->requests(kFirstProfile).size() + sim->requests(kNextProfile).size(), requests);
    EXPECT_EQ(storedFiles(), model.dives.size());
}

} // namespace
