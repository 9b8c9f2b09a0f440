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

#include "support/DeviceSyncRig.h"
#include "support/MoveResources.h"
#include "Sync/PMemSyncExercises.h"
#include "support/PMemRecordPacker.h"
#include "support/VekoModel.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace VekoFullSyncTest {

using SyncTest::RecordingEngine;
using boost::property_tree::ptree;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kAppKey = "AppKeyVk3Pp8Qq1";
const std::string kEmail = "pod.owner@example.org";
const std::string kUserKey = "UserKeyVk2Rr6";
const std::string kSerial = "VK00000000000042";
constexpr uint8_t kDeviceTone = 2;

// An exercise of the pod's log layout ("1.0") starting 2016-03-<day> at 08:00:00.
inline TestSupport::DravikFamilyScript::Exercise exercise(uint8_t day, uint32_t samples)
{
    return SyncTest::pmemExercise(PMemTest::kHeader18, day, samples);
}

using SyncTest::exerciseTime;

struct VekoSetup {
    std::size_t exercises = 3;
    uint32_t samples = 20;
};

class VekoSyncRig : public SyncTest::DeviceSyncRig {
public:
    using Setup = VekoSetup;

    explicit VekoSyncRig(const Setup& setup = Setup())
        : DeviceSyncRig({kAppKey, kEmail, kUserKey, kSerial, "Veko"}), m_setup(setup)
    {
        syncLimit = std::chrono::seconds(120);
        SyncTest::offerTodaysGpsFile(satellite);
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

    ~VekoSyncRig() override { stopEngine(); }

    void makeDevice()
    {
        makeSimulator(deviceIdentity("Veko", 1, 6, 20));
        pod = std::make_unique<TestSupport::VekoModel>(*sim);
        pod->setExercises(SyncTest::pmemExercises(PMemTest::kHeader18, m_setup.exercises, m_setup.samples,
                                                  exerciseTimes));
        std::vector<uint8_t> settings(TestSupport::VekoModel::kSettingsSize, 0);
        settings[26] = kDeviceTone;
        pod->model().setSettings(settings);
    }

    using DeviceSyncRig::sync;
    // A sync allowed `limit` to end (a long throttled run).
    int sync(std::chrono::milliseconds limit)
    {
        syncLimit = limit;
        return DeviceSyncRig::sync();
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

    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAllCredentials};
    TestSupport::SatelliteResources satellite{server, kAppKey};
    std::unique_ptr<TestSupport::VekoModel> pod;
    std::vector<std::string> exerciseTimes;

private:
    Setup m_setup;
};

} // namespace VekoFullSyncTest
