#pragma once

// A full device sync of the GPS pod, end to end: the simulator's pod
// personality (identity "Veko", the 70-byte settings record, custom-mode and
// satellite-file commands, a log memory whose exercise ring holds a few
// exercises and an external flash whose FAT volume holds that memory as
// "CVPMEM.DAT") on the local TCP device link; the mapping document made
// from the shipped "Veko" entries on that link; the real device manager,
// engine, VekoDevice, facade and web sync chains; the stand-in web service
// whose user holds custom modes for the pod and a satellite file; the real
// log library in a temporary directory. The unplug test uses the same rig.

#include "support/MirelSyncRig.h"

#include "support/PMemRecordPacker.h"
#include "support/VekoModel.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace VekoFullSyncTest {

using MirelFullSyncTest::RecordingEngine;
using boost::property_tree::ptree;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyVk3Pp8Qq1";
const std::string kEmail = "pod.owner@example.org";
const std::string kUserKey = "UserKeyVk2Rr6";
const std::string kSerial = "VK00000000000042";
constexpr uint8_t kDeviceTone = 2;

// An exercise of the pod's log layout ("1.0") starting 2016-03-0D at 08:00:00.
inline TestSupport::DravikFamilyScript::Exercise exercise(uint8_t day, uint32_t samples)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(kHeader18, 2016, 3, day, 8, 0, 0);
    header.u32(kHeader18.logItemCount, samples);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
    return records;
}

inline std::string exerciseTime(uint8_t day)
{
    char text[32];
    std::snprintf(text, sizeof text, "2016-03-%02uT08:00:00", unsigned(day));
    return text;
}

struct VekoSetup {
    std::size_t exercises = 3;
    uint32_t samples = 20;
};

class VekoSyncRig {
public:
    using Setup = VekoSetup;

    explicit VekoSyncRig(const Setup& setup = Setup()) : m_setup(setup)
    {
        client.email = kEmail;
        client.userkey = kUserKey;
        server.setCredentials(kAppKey, kUserKey, kEmail);
        store.setAppkey(kAppKey);
        store.addUser(kEmail, kUserKey);
        const std::time_t now = std::time(nullptr);
        std::tm day{};
        gmtime_r(&now, &day);
        satellite.offer(TestSupport::SatelliteResources::File::Gps,
                        TestSupport::SatelliteResources::predictionFile(
                            uint16_t(day.tm_year + 1900), uint8_t(day.tm_mon + 1), uint8_t(day.tm_mday), 4096, 3));
        store.registerDevice(kEmail, json{{"SerialNumber", kSerial}, {"Model", "Veko"}, {"Settings", json::object()}});
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/custom_modes.json");
        const json modes = json::parse(in);
        store.setCustomModes(kSerial, modes["CustomModeGroups"], modes["CustomModes"]);
        // The rules the custom modes name; the pod holds none of its own.
        for (const char* id : {"1001", "1002"}) {
            std::ifstream ruleIn(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/rules_" + id + ".json");
            json rule = json::parse(ruleIn);
            rule["Binary"] = json::array({1, 2, 3});
            store.putDocument(std::string("/rules/") + id, rule);
        }
        store.setDeviceRules(kSerial, json::array(), "/rules/userdevice/" + kSerial);
        store.putDocument("/rules/userdevice/" + kSerial, json::array());
        makeDevice();
    }

    ~VekoSyncRig()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        pod.reset();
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
        sim = std::make_unique<TestSupport::DizSimulator>();
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Veko";
        id.serial = kSerial;
        id.software[0] = 1;
        id.software[1] = 6;
        id.software[2] = 20;
        identity = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
        pod = std::make_unique<TestSupport::VekoModel>(*sim);
        std::vector<TestSupport::DravikFamilyScript::Exercise> exercises;
        exerciseTimes.clear();
        for (std::size_t i = 0; i < m_setup.exercises; ++i) {
            exercises.push_back(exercise(uint8_t(i + 1), m_setup.samples));
            exerciseTimes.push_back(exerciseTime(uint8_t(i + 1)));
        }
        pod->setExercises(exercises);
        std::vector<uint8_t> settings(TestSupport::VekoModel::kSettingsSize, 0);
        settings[26] = kDeviceTone;
        pod->model().setSettings(settings);
    }

    void start()
    {
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        const std::string mapping = TestSupport::mappingOnLink(shipped, "Veko", sim->port());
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

    // The sync's result, or -1 when it did not end within `limit`.
    int sync(std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const std::size_t before = client.log.count("syncDone");
        const auto startLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine->startSyncDevice()) {
            if (std::chrono::steady_clock::now() > startLimit)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!client.log.waitFor("syncDone", before + 1, limit))
            return -1;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "syncDone")
                last = call.args;
        return std::stoi(last);
    }

    std::vector<std::string> steps() const { return MirelFullSyncTest::stepsOf(client.log); }
    ptree libraryLogs() const { return Tarvo::LogLibrary::appInstance().getDeviceLogs(kSerial); }

    std::size_t movePosts() const
    {
        std::size_t n = 0;
        for (const TestSupport::RecordedRequest& r : server.requests())
            n += r.method == "POST" && r.path == "/moves/";
        return n;
    }

    // Requests of a class (and sub-id) the simulator counted.
    std::size_t requestsOf(uint8_t id, int subId = -1) const
    {
        std::size_t n = 0;
        for (const auto& [kind, count] : sim->requestCounts())
            if (kind.first == id && (subId < 0 || kind.second == subId))
                n += count;
        return n;
    }

    // Files a finished sync must not leave: logs not yet turned into ZML
    // and temporary copies of atomic writes and downloads.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(data, error)) {
            const std::string name = entry.path().filename().string();
            const bool xml = entry.path().extension() == ".xml" && name != Tarvo::LogLibrary::kIndexFileName &&
                             name.rfind("log-", 0) == 0;
            if (xml || name.find(".tmp") != std::string::npos || name.find(".download-") != std::string::npos ||
                name.find("~") != std::string::npos)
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
    std::unique_ptr<TestSupport::VekoModel> pod;
    std::vector<std::string> exerciseTimes;
    std::unique_ptr<RecordingEngine> engine;
    std::string last;

private:
    Setup m_setup;
};

} // namespace VekoFullSyncTest
