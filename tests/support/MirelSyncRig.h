#pragma once

// A full device sync of a third-generation wrist computer, end to end: the
// simulator's Mirel model (identity, descriptors, settings, POIs, binary
// areas, the log book over PMEM with a few exercises, satellite age,
// run-time flag) on the local TCP device link; the mapping document made from
// the shipped "Mirel" entries on that link; the real device manager, engine,
// MirelDevice, facade and web sync chains; the stand-in web service with the
// user-device, moves and satellite resources; the real log library in a
// temporary data directory. The unplug tests and the desktop application's
// end-to-end tests use the same rig.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "support/DeviceSyncRig.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"
#include "support/MoveResources.h"

#include <atomic>
#include <set>

namespace MirelFullSyncTest {

using boost::property_tree::ptree;
namespace fs = std::filesystem;
using SyncTest::RecordingEngine;
using SyncTest::stepsOf;

const std::string kAppKey = "AppKeyMs5Ww2Hh8Ll3";
const std::string kEmail = "mirel.owner@example.org";
const std::string kUserKey = "UserKeyMs7Dd4";
const std::string kSerial = "MS00000000000042";
// Bits of the run-time flag word the device keeps for itself.
constexpr uint32_t kRunTimeFlag = 0x30;

// Where the model keeps the areas the settings and satellite steps write:
// below the log memory.
inline const std::vector<TestSupport::MirelFamilyScript::Area> kSyncAreas = {
    {"Waypoints", 200000, 16384},
    {"GpsSGEE", 300000, 70 * 1024},
};

// What the device holds.
struct MirelSetup {
    std::size_t exercises = 3;
    uint32_t samples = 20;
    // The engine's own service and progress cadences instead of the short
    // ones that keep tests quick (a benchmark's figure).
    bool applicationPace = false;
    // The key the stand-in takes (an application object starts the engine
    // with the build's own).
    std::string appKey = kAppKey;
};

class MirelSyncRig : public SyncTest::DeviceSyncRig {
public:
    using Setup = MirelSetup;

    explicit MirelSyncRig(const Setup& setup = Setup())
        : DeviceSyncRig({setup.appKey, kEmail, kUserKey, kSerial, "Mirel"}), m_setup(setup)
    {
        applicationPace = setup.applicationPace;
        // Satellite files dated today (the device holds none).
        SyncTest::offerTodaysGpsFile(satellite);
        makeDevice();
    }

    ~MirelSyncRig() override { stopEngine(); }

    // The wrist computer on a fresh simulator: its model with settings,
    // areas, the exercises and the run-time flag.
    void makeDevice()
    {
        TestSupport::DizDeviceScript::Identity id = deviceIdentity("Mirel", 1, 6, 10);
        id.hardware[0] = 'B';
        makeSimulator(id);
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

    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAllCredentials};
    TestSupport::SatelliteResources satellite{server, account.appKey};
    std::unique_ptr<TestSupport::MirelFamilyScript> mirel;
    std::unique_ptr<TestSupport::MirelLogBook> book;
    std::vector<std::string> exerciseTimes;

private:
    Setup m_setup;
};

} // namespace MirelFullSyncTest
