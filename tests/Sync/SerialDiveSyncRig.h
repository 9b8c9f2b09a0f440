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
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"
#include "support/DeviceSyncRig.h"
#include "support/DiveSimulator.h"
#include "support/MarloDiveImage.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SyncTest {

namespace fs = std::filesystem;

// The RUZ layer rests after each frame it receives, for a line still filling;
// a rig whose line pauses are its own (every rig, see recordLinePauses) skips
// that rest too, so that a case costs the exchanges and not seconds of
// sleep. The layer is
// registered before the library's own (the first registration wins), and
// sleeps as the library's does unless a rig says otherwise.
inline std::atomic<bool>& ruzFrameRestsSkipped()
{
    static std::atomic<bool> skipped{false};
    return skipped;
}

inline const bool kRuzLayerWithSkippableRests = [] {
    Vuduzudad::ProtocolFactory::appInstance().registerProtocol(
        "RUZProt", Vuduzudad::ProtocolType::RUZProt, [] {
            auto layer = std::make_shared<Vuduzudad::RuzProtocol>();
            layer->setSleep([](unsigned ms) {
                if (!ruzFrameRestsSkipped().load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            });
            return layer;
        });
    return true;
}();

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
    // slept, the RUZ layer's rest after each frame is left out, and its
    // modem-control lines (a pseudo-terminal has none) are left alone: what
    // every rig does, since the syncs these tests judge do not depend on the
    // line's timing (the line's own tests take that). Before start().
    void recordLinePauses() { m_recordPauses = true; }

    // The devices mapping keeps only the shipped entry of this name: the
    // discovery then tries no other serial entry first (each of which waits
    // out its probe's time-out on a line that does not answer it). For rigs
    // whose subject is not the matching. Before start().
    void mapOnly(const std::string& entry) { m_mapOnly = entry; }

    void tearDown()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        ruzFrameRestsSkipped().store(false);
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        // Later tests list the machine's own serial devices again.
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_SERIAL);
        sim.reset();
        SyncTest::leaveLibraryEmpty(dir.path() / "empty");
        SyncTest::resetLog();
    }

    void start()
    {
        SyncTest::writeMinimalConfig(config);
        fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml", config / "Devices.xml",
                      fs::copy_options::overwrite_existing);
        if (!m_mapOnly.empty()) {
            ptree mapping;
            boost::property_tree::read_xml((config / "Devices.xml").string(), mapping);
            ptree& devices = mapping.get_child("devices");
            for (auto it = devices.begin(); it != devices.end();)
                it = it->first == "device" && it->second.get<std::string>("<xmlattr>.name", "") != m_mapOnly
                         ? devices.erase(it)
                         : std::next(it);
            ASSERT_EQ(devices.count("device"), 1u) << m_mapOnly;
            boost::property_tree::write_xml((config / "Devices.xml").string(), mapping);
        }

        // The serial lister lists the simulator's line and none of the
        // machine's own devices; the engine's start-up keeps this host.
        fs::create_directories(dir.path() / "sysfs" / "class" / "tty");
        fs::create_directories(dir.path() / "sysfs" / "devices");
        auto& ports = Vuduzudad::PortManager::appInstance();
        ports.removePortHost(Vuduzudad::PORT_TYPE_SERIAL);
        auto* serial = new Vuduzudad::SerialPortHost(Vuduzudad::SerialPortLister((dir.path() / "sysfs").string()));
        serial->lister().setExtraPaths({sim->slavePath()});
        ruzFrameRestsSkipped().store(m_recordPauses);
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

    // How a model stores a simulated dive where it differs from the dive's
    // own figures.
    struct StoredAs {
        double durationS;
        int startGasNumber; // of an EAN dive's first sample
    };
    using Dive = TestSupport::MarloDives::Dive;
    using ptree = boost::property_tree::ptree;
    // The model's own checks of a stored dive's samples (its events).
    using SampleCheck = std::function<void(const Dive& dive, const ptree& samples)>;

    // The stored dive, read back as its ZML document, equals what the
    // simulator holds for it: the header, the header's sample at 0 and one
    // per stored depth (event samples may lie between them), then
    // `checkEvents` on the samples.
    static void expectAsWritten(const Dive& dive, const StoredAs& storedAs, const ptree& document,
                                const SampleCheck& checkEvents)
    {
        SCOPED_TRACE(dive.dateTime());
        const auto stored = document.get_child_optional("zml.DeviceLog");
        ASSERT_TRUE(stored);
        ptree log = *stored;
        log.put_child("header", stored->get_child("Header", ptree()));
        EXPECT_EQ(log.get<std::string>("header.DateTime", ""), dive.dateTime());
        EXPECT_EQ(log.get<double>("header.Duration", -1), storedAs.durationS);
        EXPECT_DOUBLE_EQ(log.get<double>("header.Depth.Max", -1), dive.maxDepthCm() / 100.0);
        const bool ean = dive.mode == TestSupport::MarloDives::kModeEan;
        EXPECT_EQ(log.get<std::string>("header.Diving.DiveMode", ""), ean ? "EAN" : "Air");
        EXPECT_EQ(log.get<std::string>("header.Diving.SurfaceTime", ""),
                  std::to_string((dive.surfaceHours * 60 + dive.surfaceMinutes) * 60));
        const auto samples = log.get_child_optional("Samples");
        ASSERT_TRUE(samples);
        std::vector<const ptree*> timed;
        for (const auto& [key, sample] : *samples)
            if (key == "Sample" && sample.get_child_optional("Depth"))
                timed.push_back(&sample);
        ASSERT_EQ(timed.size(), dive.depthsCm.size());
        for (std::size_t i = 1; i <= timed.size(); ++i) {
            const ptree& s = *timed[i - 1];
            ASSERT_EQ(s.get<int>("Time", -1), int(i * dive.interval)) << i;
            EXPECT_DOUBLE_EQ(s.get<double>("Depth", -1), dive.depthsCm[i - 1] / 100.0) << i;
            if (Dive::hasTemperature(i))
                EXPECT_NEAR(s.get<double>("Temperature", -1), dive.temperatureC(i) + 273.15, 1e-9) << i;
            else
                EXPECT_FALSE(s.get_child_optional("Temperature")) << i;
        }
        const ptree& first = samples->begin()->second;
        EXPECT_EQ(first.get<int>("Time", -1), 0);
        if (ean) {
            EXPECT_EQ(first.get<int>("Events.GasSwitch.GasNumber", -1), storedAs.startGasNumber);
        }
        checkEvents(dive, *samples);
    }

    // The library holds one "dive" entry with a ZML file name per dive and
    // one file each, and every dive reads back through loadLog as
    // `expectAsStored(dive, document)` wants it.
    template <class AnyDive, class Check>
    void expectDivesStored(const std::string& serial, const std::vector<AnyDive>& dives,
                           const Check& expectAsStored) const
    {
        auto& library = Tarvo::LogLibrary::appInstance();
        std::size_t entries = 0;
        for (const auto& [key, entry] : library.getDeviceLogs(serial))
            if (key == "Log") {
                ++entries;
                EXPECT_EQ(entry.template get<std::string>("LogType", ""), "dive");
                EXPECT_FALSE(entry.template get<std::string>("ZmlFilename", "").empty());
            }
        EXPECT_EQ(entries, dives.size());
        EXPECT_EQ(storedFiles(), dives.size());
        for (const AnyDive& dive : dives) {
            ptree log;
            ASSERT_TRUE(library.loadLog(serial, dive.dateTime(), log)) << dive.dateTime();
            expectAsStored(dive, log);
        }
    }

    // The same, each dive read back as expectAsWritten wants it.
    void expectDivesStored(const std::string& serial, const std::vector<Dive>& dives,
                           const std::function<StoredAs(const Dive&)>& storedAs,
                           const SampleCheck& checkEvents) const
    {
        expectDivesStored(serial, dives, [&](const Dive& dive, const ptree& log) {
            expectAsWritten(dive, storedAs(dive), log, checkEvents);
        });
    }

    // The engine started, and the device on the line adopted under the
    // devices-mapping entry `entry`.
    void startAndConnectAs(const std::string& entry)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(client.log.waitFor("deviceConnected", 1, std::chrono::seconds(20)))
            << SyncTest::readFile(data / "vaskelapp.log");
        EXPECT_NE(client.log.calls().front().args.find(entry), std::string::npos) << client.log.calls().front().args;
    }

    // A sync whose load step is OK and whose settings step fails on the
    // device's side, which ends it.
    void expectSyncEndsAtTheSettingsStep()
    {
        ASSERT_EQ(sync(), Tarvo::SYNC_RESULT_FAILED) << SyncTest::readFile(data / "vaskelapp.log");
        EXPECT_EQ(steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    }

    // The load step reported progress between 0 and 100 %.
    void expectProgressPartway() const
    {
        bool partway = false;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "transferStepProgress")
                partway = partway || (std::stoi(call.args) > 0 && std::stoi(call.args) < 100);
        EXPECT_TRUE(partway) << "no progress between 0 and 100 %";
    }

    // A second sync of the same device ends as the first did, sends no more
    // memory reads (requests of `readIds`) than the `reads` of the first,
    // and stores nothing new.
    void expectSecondSyncStoresNothing(const std::string& serial, std::initializer_list<uint8_t> readIds,
                                       std::size_t reads, std::size_t dives)
    {
        client.log.clear();
        ASSERT_NO_FATAL_FAILURE(expectSyncEndsAtTheSettingsStep());
        EXPECT_EQ(requestCount(readIds), reads);
        EXPECT_EQ(storedFiles(), dives);
        std::size_t entries = 0;
        for (const auto& [key, entry] : Tarvo::LogLibrary::appInstance().getDeviceLogs(serial))
            entries += key == "Log";
        EXPECT_EQ(entries, dives);
    }

    // Requests of these ids the simulator received.
    std::size_t requestCount(std::initializer_list<uint8_t> ids) const
    {
        std::size_t n = 0;
        for (uint8_t id : ids)
            n += sim->requests(id).size();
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
    bool m_recordPauses = true;
    std::string m_mapOnly;
};

} // namespace SyncTest
