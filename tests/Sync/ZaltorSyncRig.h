#pragma once

// A full device sync of the file-system dive computer, end to end: the
// simulator's Zaltor model (identity, a FAT volume with logs in its three
// log directories, settings) on the local TCP device link with the stack of
// the shipped entries (DIZ alone); the mapping document made from the
// shipped "Vaskel Zaltor" entry on that link; the real device manager,
// engine, ZaltorDevice, facade; the stand-in web service with the
// user-device resource; the real log library in a temporary data directory.
// The unplug test uses the same rig.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"
#include "support/ZaltorModel.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ZaltorSyncTest {

using boost::property_tree::ptree;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyZa4Qq7Tt2Nn9";
const std::string kEmail = "zaltor.owner@example.org";
const std::string kUserKey = "UserKeyZa3Kk8";
const std::string kSerial = "ZA00000000000777";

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

// A log of the model: directory, device file name, time.
struct ModelLog {
    std::string directory;
    std::string name;
    std::string time;
};

inline std::vector<ModelLog> standardLogs()
{
    return {{"zaevlog", "EV0001.LOG", "2016-03-01T07:00:00"},
            {"rndlogs", "RND0001.LOG", "2016-03-01T07:30:00"},
            {"dives", "0001.LOG", "2016-03-01T09:15:00"},
            {"dives", "0002.LOG", "2016-03-01T11:40:00"},
            {"dives", "0003.LOG", "2016-03-02T10:05:00"}};
}

class ZaltorSyncRig {
public:
    explicit ZaltorSyncRig(std::vector<ModelLog> logs = standardLogs()) : logs(std::move(logs))
    {
        client.email = kEmail;
        client.userkey = kUserKey;
        server.setCredentials(kAppKey, kUserKey, kEmail);
        store.setAppkey(kAppKey);
        store.addUser(kEmail, kUserKey);
        makeDevice();
    }

    ~ZaltorSyncRig()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        model.reset();
        identity.reset();
        sim.reset();
        SyncTest::writeFile(dir.path() / "empty" / Tarvo::LogLibrary::kIndexFileName,
                            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n");
        Tarvo::LogLibrary::appInstance().setDataDirectory((dir.path() / "empty").string());
        Tarvo::LogLibrary::appInstance().load();
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        SyncTest::resetLog();
    }

    void makeDevice()
    {
        sim = std::make_unique<TestSupport::DizSimulator>(TestSupport::DizSimulator::Stack::DizOnly);
        TestSupport::DizDeviceScript::Identity id;
        id.name = "ZALTOR";
        id.serial = kSerial;
        id.software[0] = 1;
        id.software[1] = 2;
        id.software[2] = 3;
        id.maxPacketSize = 256;
        identity = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
        model = std::make_unique<TestSupport::ZaltorModel>(*sim);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Reef diver");
        settings.put("zml.DeviceSettings.Units.Depth", 1);
        settings.put("zml.DeviceSettings.Diving.Salinity", 1025);
        model->setSettings(settings);
        for (const ModelLog& log : logs)
            model->addLog(log.directory, log.name, kSerial, log.time, 30);
    }

    void start()
    {
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        const std::string mapping = TestSupport::mappingOnLink(shipped, "Vaskel Zaltor", sim->port());
        ASSERT_FALSE(mapping.empty());
        SyncTest::writeFile(config / "Devices.xml", mapping);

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

    bool replug(std::size_t losses = 1)
    {
        if (!client.log.waitFor("deviceDisconnected", losses, std::chrono::seconds(20)))
            return false;
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_NETWORK);
        manager.init((config / "Devices.xml").string());
        manager.start();
        return true;
    }

    bool connected(std::size_t n = 1) const
    {
        return client.log.waitFor("deviceConnected", n, std::chrono::seconds(20));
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

    ptree libraryLogs() const { return Tarvo::LogLibrary::appInstance().getDeviceLogs(kSerial); }

    // Opens of log files for reading the device saw.
    std::size_t fileReads() const { return model->fileReads(); }

    // Every model log once in the library, with its ".zml" on disk; no
    // stray ".zml" or temporary file in the data directory.
    void expectEveryLogOnce() const
    {
        std::multiset<std::string> names;
        std::set<std::string> files;
        for (const auto& [key, log] : libraryLogs()) {
            if (key != "Log")
                continue;
            names.insert(log.get<std::string>("DeviceFilename", ""));
            const std::string file = log.get<std::string>("Filename", "");
            EXPECT_TRUE(!file.empty() && fs::is_regular_file(data / file)) << file;
            files.insert(file);
        }
        std::multiset<std::string> expected;
        for (const ModelLog& log : logs)
            expected.insert(log.name);
        EXPECT_EQ(expected, names);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zml") == 0)
                EXPECT_EQ(1u, files.count(name)) << "stray " << name;
            EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
            EXPECT_EQ(std::string::npos, name.find('~')) << name;
        }
    }

    SyncTest::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    SyncTest::RecordingSyncClient client;
    std::vector<ModelLog> logs;
    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> identity;
    std::unique_ptr<TestSupport::ZaltorModel> model;
    std::unique_ptr<RecordingEngine> engine;
};

} // namespace ZaltorSyncTest
