// Points of interest of a third-generation wrist computer through a whole
// device sync (see MirelSyncRig.h): the device's markup list on the
// simulator, its marks, the web service's list on the stand-in, and what
// each side holds afterwards.

#include "support/MirelSyncRig.h"
#include "support/TreeChildren.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace tests_Sync_test_mirel_pois_end_to_end {
using namespace MirelFullSyncTest;
using nlohmann::json;

namespace {

struct Spot {
    std::string name;
    std::string time;
    double latitude;
    double longitude;
};

const Spot kHarbour{"Harbour view", "2026-05-01T10:00:00", 60.1699, 24.9384};
const Spot kMill{"Old mill", "2026-05-03T12:30:00", 60.2, 25.01};
const Spot kPier{"Ferry pier", "2026-07-01T07:00:00", 60.3, 25.1};
const Spot kLake{"Lost lake", "2026-04-11T16:45:00", 61.25, 23.5};
const Spot kCairn{"Summit cairn", "2026-06-02T08:15:00", 61.5, 23.75};

json webPoint(const Spot& s)
{
    return {{"Name", s.name}, {"Latitude", s.latitude}, {"Longitude", s.longitude}, {"Type", 5},
            {"CreationLocalTime", s.time}};
}

// A point as the device keeps it; flags 1 created, 2 deleted on the device.
ptree devicePoint(const Spot& s, int flags)
{
    return TestSupport::MirelFamilyScript::point(s.name, s.time, s.latitude, s.longitude, flags);
}

// The web service knows the device and holds `web`; the device holds
// `device`. Connected, with a satellite file, then synced once.
void syncOnce(MirelSyncRig& rig, const json& web, const std::vector<ptree>& device)
{
    rig.mirel->setAreas(kSyncAreas);
    rig.store.registerDevice(kEmail, json{{"SerialNumber", kSerial},
                                          {"Model", "Mirel"},
                                          {"Settings", json::object()},
                                          {"Waypoints", web}});
    rig.mirel->setPois(device);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
}

TEST(SyncMirelPois, EachSideKeepsWhatTheOtherChangedAndNothingTwice)
{
    MirelSyncRig rig(MirelSetup{0});
    // The web service holds three points; the lake was deleted there since
    // the last sync. The device: the harbour and the lake unchanged, the mill
    // deleted on it, the pier marked new although a sync whose save failed
    // already took it to the web service, and the cairn new.
    ASSERT_NO_FATAL_FAILURE(syncOnce(rig, json::array({webPoint(kHarbour), webPoint(kMill), webPoint(kPier)}),
                                     {devicePoint(kHarbour, 0), devicePoint(kMill, 2), devicePoint(kPier, 1),
                                      devicePoint(kLake, 0), devicePoint(kCairn, 1)}));

    const std::map<std::string, Spot> spots = {{kHarbour.name, kHarbour}, {kPier.name, kPier},
                                               {kCairn.name, kCairn}};
    const std::vector<std::string> expected = {kHarbour.name, kPier.name, kCairn.name};

    // The web service: the mill gone, the pier once, the cairn added where
    // the device had it.
    const json web = rig.store.document(kSerial)["Waypoints"];
    std::vector<std::string> webNames;
    for (const json& point : web) {
        const std::string name = point.value("Name", "-");
        webNames.push_back(name);
        ASSERT_TRUE(spots.count(name)) << name;
        EXPECT_NEAR(point["Latitude"].get<double>(), spots.at(name).latitude, 1e-6) << name;
        EXPECT_NEAR(point["Longitude"].get<double>(), spots.at(name).longitude, 1e-6) << name;
    }
    EXPECT_EQ(webNames, expected);

    // The device: the points written back are the web's, the lake gone, in
    // the device's own units.
    const TestSupport::DizMarkupScript::Write write = rig.mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
    ASSERT_TRUE(write.decoded);
    std::vector<std::string> deviceNames;
    for (const auto& [key, point] : TestSupport::childrenOf(write.tree, "zml")) {
        const std::string name = point.get<std::string>("Name", "-");
        deviceNames.push_back(name);
        ASSERT_TRUE(spots.count(name)) << name;
        EXPECT_NEAR(point.get<double>("Location.Latitude", 0), spots.at(name).latitude, 1e-6) << name;
        EXPECT_NEAR(point.get<double>("Location.Longitude", 0), spots.at(name).longitude, 1e-6) << name;
        // Written without a mark of the device's own.
        const std::string flags = point.get<std::string>("Flags", "");
        EXPECT_TRUE(flags.empty() || flags == "0") << name << ": " << flags;
    }
    EXPECT_EQ(deviceNames, expected);
}

// The names of the points the web holds, and of those last written to the
// device.
std::vector<std::string> webNames(MirelSyncRig& rig)
{
    std::vector<std::string> names;
    const json document = rig.store.document(kSerial);
    for (const json& point : document.value("Waypoints", json::array()))
        names.push_back(point.value("Name", "-"));
    return names;
}

std::vector<std::string> writtenNames(MirelSyncRig& rig)
{
    const TestSupport::DizMarkupScript::Write write = rig.mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
    std::vector<std::string> names;
    if (write.decoded)
        for (const auto& [key, point] : TestSupport::childrenOf(write.tree, "zml"))
            names.push_back(point.get<std::string>("Name", "-"));
    return names;
}

// The web's changes-only answers leave the points out: they are fetched
// whole, so the point deleted on the device does not come back and the new
// one goes up.
TEST(SyncMirelPois, PointsLeftOutOfTheChangesAreFetchedWhole)
{
    MirelSyncRig rig(MirelSetup{0});
    rig.store.leaveListsOutOfChanges(true);
    ASSERT_NO_FATAL_FAILURE(syncOnce(rig, json::array({webPoint(kHarbour), webPoint(kMill)}),
                                     {devicePoint(kHarbour, 0), devicePoint(kMill, 2), devicePoint(kCairn, 1)}));
    const std::vector<std::string> expected = {kHarbour.name, kCairn.name};
    EXPECT_EQ(webNames(rig), expected);
    EXPECT_EQ(writtenNames(rig), expected);
}

// Three points counted and an answer whose "zml" root holds none: the sync
// leaves the device's points as they are.
TEST(SyncMirelPois, AnAnswerWithoutTheCountedPointsErasesNone)
{
    MirelSyncRig rig(MirelSetup{0});
    rig.mirel->setAreas(kSyncAreas);
    ptree notPoints;
    notPoints.put("zml.DeviceSettings.Name", "x");
    rig.mirel->setPoisMessage(TestSupport::MirelFamilyScript::encode(notPoints), 3);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    SyncTest::LogRecorder log;
    rig.sync();
    EXPECT_TRUE(SyncTest::LogRecorder::contains("the device counts 3 POIs but its answer holds 0 readable ones"));
    // The points were neither read nor written: the settings step says so.
    const std::vector<std::string> steps = rig.steps();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[1], "1|2|0");
    EXPECT_EQ(rig.mirel->eraseCount(), 0);
    EXPECT_FALSE(rig.mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37).decoded);
}

// A firmware update whose read of the device's points decodes to no list
// (three counted, a header alone given) replaces no settings backup: the
// one stored before stays.
TEST(SyncMirelPois, AFirmwareBackupIsNotReplacedByAReadWithoutThePoints)
{
    MirelSyncRig rig(MirelSetup{0});
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    // Forced, with no image on offer: each run ends after its backup.
    rig.engine->updateFirmware(true);
    const fs::path backup = rig.data / ("firmware_device_settings_" + std::string(kSerial) + ".xml");
    ASSERT_TRUE(fs::exists(backup)) << SyncTest::readFile(rig.data / "vaskelapp.log");
    const std::string kept = SyncTest::readFile(backup);

    rig.mirel->setPoisMessage(std::vector<uint8_t>{'Z', 'B', 'E', 'M', '0', '1', '0', '2'}, 3);
    SyncTest::LogRecorder log;
    rig.engine->updateFirmware(true);
    EXPECT_TRUE(SyncTest::LogRecorder::contains("firmwareUpdate: the settings read from " + std::string(kSerial) +
                                                " are incomplete"));
    EXPECT_EQ(SyncTest::readFile(backup), kept);
}

// A firmware update whose restore failed leaves its backup waiting (the
// update ends 9, or 7 with the restore failed, and a sync after it meets a
// device that refuses settings once more). The update left the new
// firmware's settings and no points; the user then sets the weight on the
// watch and makes a point. The next sync reads the device first: the weight
// and the point stay and reach the web, the backup gives back the name and
// the harbour.
TEST(SyncMirelPois, AWaitingFirmwareBackupKeepsWhatTheUserMadeOnTheWatch)
{
    MirelSyncRig rig(MirelSetup{0});
    rig.mirel->markup().keepPoiWrites();
    rig.mirel->markup().keepSettingsWrites();
    ptree settings;
    settings.put("zml.DeviceSettings.Name", "Trail watch");
    settings.put("zml.DeviceSettings.Personal.Weight", 70);
    rig.mirel->setSettings(settings);
    ASSERT_NO_FATAL_FAILURE(syncOnce(rig, json::array(), {devicePoint(kHarbour, 1)}));
    ASSERT_EQ(webNames(rig), std::vector<std::string>{kHarbour.name});
    // Forced, with no image on offer: the run ends after its backup.
    rig.engine->updateFirmware(true);
    ASSERT_TRUE(fs::exists(rig.data / ("firmware_device_settings_" + std::string(kSerial) + ".xml")));

    // What the update left, its restore refused.
    ptree defaults;
    defaults.put("zml.DeviceSettings.Name", "Mirel");
    defaults.put("zml.DeviceSettings.Personal.Weight", 60);
    rig.mirel->setSettings(defaults);
    rig.mirel->setPois({});
    ASSERT_TRUE(Tarvo::LogLibrary::appInstance().setFirmwareSettingsRestored(kSerial, false));
    // Every write of the restore refused, not only the first.
    TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_SETTINGS, 1);
    refused.count = -1;
    rig.sim->addFault(refused);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 2);
    EXPECT_TRUE(Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(kSerial));
    rig.sim->clearFaults();

    // The user on the watch.
    ptree changed = defaults;
    changed.put("zml.DeviceSettings.Personal.Weight", 75);
    rig.mirel->setSettings(changed);
    rig.mirel->setPois({devicePoint(kCairn, 1)});
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_FALSE(Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(kSerial));

    const TestSupport::DizMarkupScript::Write held = rig.mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_TRUE(held.decoded);
    EXPECT_EQ(held.tree.get<std::string>("zml.DeviceSettings.Personal.Weight", ""), "75");
    EXPECT_EQ(held.tree.get<std::string>("zml.DeviceSettings.Name", ""), "Trail watch");
    const std::vector<std::string> both = {kHarbour.name, kCairn.name};
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sorted(writtenNames(rig)), sorted(both));
    EXPECT_EQ(sorted(webNames(rig)), sorted(both));
    EXPECT_EQ(rig.store.document(kSerial)["Settings"].value("Weight", 0.0), 75.0);
}

} // namespace
} // namespace tests_Sync_test_mirel_pois_end_to_end
