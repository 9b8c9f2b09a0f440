#pragma once

// A full device sync of a first-generation wrist computer, end to end: the
// simulator's first-generation model (identity, settings record, waypoint
// store, log marks, PMEM memory whose exercise ring holds a few exercises
// and which keeps every raw write) on the local TCP device link; the mapping
// document made from the shipped "Wistel" entries on that link; the real
// device manager, engine, CorvaneDevice, facade and web sync chains; the
// stand-in web service whose user holds custom modes, a rule, a route and a
// waypoint for the device; the real log library in a temporary directory.
// The unplug test uses the same rig. A "Corvane" on older firmware replaces
// the "Wistel" when the set-up asks for one.

#include "support/CorvaneModel.h"
#include "support/DeviceSyncRig.h"
#include "support/DravikFamilyScript.h"
#include "support/MoveResources.h"
#include "Sync/PMemSyncExercises.h"
#include "support/PMemRecordPacker.h"
#include "support/RouteResources.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace CorvaneFullSyncTest {

using SyncTest::RecordingEngine;
using boost::property_tree::ptree;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyCv5Ww2Hh8Ll3";
const std::string kEmail = "wistel.owner@example.org";
const std::string kUserKey = "UserKeyCv7Dd4";
const std::string kSerial = "CV00000000000042";
constexpr uint32_t kRunTimeFlag = 0x30;

inline std::vector<uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An exercise of the "2.0" log layout starting 2016-03-<day> at 08:00:00.
inline TestSupport::DravikFamilyScript::Exercise exercise(uint8_t day, uint32_t samples)
{
    return SyncTest::pmemExercise(PMemTest::kHeader20, day, samples);
}

using SyncTest::exerciseTime;

// A waypoint record the device marks new: "Spring" (or the name) at 61 N,
// 24 E.
inline std::vector<uint8_t> newDeviceWaypoint(const std::string& name = "Spring")
{
    std::vector<uint8_t> r(51, 0);
    std::copy(name.begin(), name.end(), r.begin());
    r[33] = 30;
    r[34] = 9;
    r[35] = 4;
    r[36] = 3;
    r[37] = uint8_t(2016 & 0xFF);
    r[38] = uint8_t(2016 >> 8);
    const int32_t lat = 610000000, lon = 240000000;
    for (int i = 0; i < 4; ++i) {
        r[39 + i] = uint8_t(uint32_t(lat) >> (8 * i));
        r[43 + i] = uint8_t(uint32_t(lon) >> (8 * i));
    }
    r[47] = 2; // device type 2/0: web type 4
    r[50] = 1; // new
    return r;
}

struct CorvaneSetup {
    std::size_t exercises = 3;
    uint32_t samples = 20;
    // A "Corvane" on older firmware 1.major.minor instead of the "Wistel":
    // the shipped "Corvane" entries, the firmware's records and commands,
    // and the log memory also as "CVPMEM.DAT" on the external flash.
    bool legacy = false;
    uint8_t major = 1;
    uint8_t minor = 8;
};

// The external-flash volume of the older firmware: the log area.
constexpr uint32_t kLegacyLogAreaSize = 3932160;

class CorvaneSyncRig : public SyncTest::DeviceSyncRig {
public:
    using Setup = CorvaneSetup;

    explicit CorvaneSyncRig(const Setup& setup = Setup())
        : DeviceSyncRig({kAppKey, kEmail, kUserKey, kSerial, setup.legacy ? "Corvane" : "Wistel"}), m_setup(setup)
    {
        syncLimit = std::chrono::seconds(120);
        SyncTest::offerTodaysGpsFile(satellite);
        fillWebContent();
        makeDevice();
    }

    ~CorvaneSyncRig() override { stopEngine(); }

    static json pathovaFixture(const std::string& name)
    {
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/" + name);
        return json::parse(in);
    }

    // The user's device on the web: a waypoint, a route, custom modes and a
    // rule.
    void fillWebContent()
    {
        store.registerDevice(kEmail, json{{"SerialNumber", kSerial},
                                          {"Model", m_setup.legacy ? "Corvane" : "Wistel"},
                                          {"Settings", json::object()},
                                          {"Waypoints", json::array({{{"Name", "Web hut"},
                                                                      {"Latitude", 60.5},
                                                                      {"Longitude", 25.5},
                                                                      {"Type", 5},
                                                                      {"CreationLocalTime", "2016-02-01T10:00:00"}}})},
                                          {"RouteURIs", "/routes/1"}});
        routes.addRoute("/routes/1", {{"Name", "Ridge"}, {"Distance", 2400}, {"RoutePointsURI", "/routes/p/1"}});
        routes.addPoints("/routes/p/1",
                         json::array({{{"Latitude", 60.0}, {"Longitude", 25.0}}, {{"Latitude", 60.01}, {"Longitude", 25.02}}}),
                         false);
        const json modes = pathovaFixture("custom_modes.json");
        store.setCustomModes(kSerial, modes["CustomModeGroups"], modes["CustomModes"]);
        // The rule store takes a rule's binary as its list of bytes.
        for (const char* id : {"1001", "1002"}) {
            json rule = pathovaFixture(std::string("rules_") + id + ".json");
            rule["Binary"] = json::array({1, 2, 3});
            store.putDocument(std::string("/rules/") + id, rule);
        }
        json deviceRule = pathovaFixture("rules_1001.json");
        deviceRule["Binary"] = json::array({4, 5});
        store.setDeviceRules(kSerial, json{1001}, "/rules/userdevice/" + kSerial);
        store.putDocument("/rules/userdevice/" + kSerial, json::array({deviceRule}));
    }

    void makeDevice()
    {
        TestSupport::DizDeviceScript::Identity id = deviceIdentity("Wistel", 1, 6, 10);
        id.hardware[0] = 'G';
        makeSimulator(id);
        identity->setRunTimeFlag(kRunTimeFlag);
        family = std::make_unique<TestSupport::DravikFamilyScript>(*sim);
        family->setExercises(SyncTest::pmemExercises(PMemTest::kHeader20, m_setup.exercises, m_setup.samples,
                                                     exerciseTimes));
        model = std::make_unique<TestSupport::CorvaneModel>(*sim);
        std::vector<uint8_t> settings(188, 0);
        settings[48] = 0x58; // 70 kg
        settings[49] = 0x1B;
        settings[50] = uint8_t(1985 & 0xFF);
        settings[51] = uint8_t(1985 >> 8);
        settings[52] = 185;
        settings[53] = 55;
        model->setSettings(settings);
        model->setWaypoints({newDeviceWaypoint()});
        if (m_setup.legacy)
            makeLegacy(*identity);
    }

    // The older firmware's personality: identity, records and the log
    // memory on the external flash.
    void makeLegacy(TestSupport::DizDeviceScript& script)
    {
        TestSupport::DizDeviceScript::Identity id = deviceIdentity("Corvane", m_setup.major, m_setup.minor, 3);
        id.hardware[0] = 'G';
        script.setIdentity(id);
        model->setFirmwareVersion(m_setup.major, m_setup.minor);
        const auto personality = TestSupport::CorvaneModel::personalityOf(m_setup.major, m_setup.minor);
        // Weight, birth year and heart rates at their offsets in the 69-,
        // 70- or 132-byte record.
        const std::size_t weightAt = personality.settingsSize == 69 ? 30 : personality.settingsSize == 70 ? 31 : 48;
        // Made at the largest record's size, then cut to the firmware's.
        std::vector<uint8_t> settings(132, 0);
        const uint8_t person[] = {0x58, 0x1B, uint8_t(1985 & 0xFF), uint8_t(1985 >> 8), 185, 55}; // 70 kg
        std::copy(std::begin(person), std::end(person), settings.begin() + std::ptrdiff_t(weightAt));
        settings.resize(personality.settingsSize);
        model->setSettings(settings);
        if (personality.waypointSize == 51)
            model->setWaypoints({newDeviceWaypoint()});
        family->setExtFlash(TestSupport::DravikFamilyScript::fatImage(
            kLegacyLogAreaSize, "CVPMEM.DAT",
            family->pmemPrefix(TestSupport::DravikFamilyScript::kLogAreaStart + 0x10000)));
    }

    std::size_t requestsOf(uint8_t subId) const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim->requests())
            n += p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == subId;
        return n;
    }

    TestSupport::RouteResources routes{server};
    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAllCredentials};
    TestSupport::SatelliteResources satellite{server, kAppKey};
    std::unique_ptr<TestSupport::DravikFamilyScript> family;
    std::unique_ptr<TestSupport::CorvaneModel> model;
    std::vector<std::string> exerciseTimes;

private:
    Setup m_setup;
};

} // namespace CorvaneFullSyncTest
