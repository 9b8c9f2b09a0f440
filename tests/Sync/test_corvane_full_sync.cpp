// A full device sync of a first-generation wrist computer end to end (see
// CorvaneSyncRig.h): the four steps with their results, every exercise stored
// as a ZML log and uploaded once, the device's settings and new waypoint on
// the web, the web's waypoint, route, custom modes, rule and satellite file
// on the device, its logs marked; a second sync uploads nothing and reads
// no log memory.

#include "CorvaneSyncRig.h"

#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace CorvaneFullSyncTest;

namespace {

uint32_t u32(const std::vector<uint8_t>& b, std::size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

std::string nameOf(const std::vector<uint8_t>& record)
{
    const char* text = reinterpret_cast<const char*>(record.data());
    return std::string(text, strnlen(text, 16));
}

TEST(SyncCorvaneFullSync, LogsGoUpOnceAndTheWebContentReachesTheDevice)
{
    CorvaneSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::size_t exercises = rig.exerciseTimes.size();
    const std::string n = std::to_string(exercises);

    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));

    // The library: each exercise once, as a ZML document, uploaded.
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_FALSE(zml.empty());
        EXPECT_TRUE(fs::is_regular_file(rig.data / zml)) << zml;
        EXPECT_EQ(log.get<int>("PVStatusCode", 0), 200);
        EXPECT_EQ(log.get<std::string>("PVSyncUser", ""), kEmail);
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);

    // The web service: the device's settings record and its new waypoint.
    const json document = rig.store.document(kSerial);
    const std::string settings = document["Settings"].dump();
    EXPECT_NE(settings.find("1985"), std::string::npos) << settings;
    std::vector<std::string> webNames;
    for (const json& point : document["Waypoints"])
        webNames.push_back(point.value("Name", "-"));
    EXPECT_NE(std::find(webNames.begin(), webNames.end(), "Spring"), webNames.end());

    // The device: the web's waypoint, its own kept, the route store, custom
    // modes, the rule, the satellite file and the training program, each
    // image finalized; the logs marked synced.
    std::vector<std::string> deviceNames;
    for (const auto& record : rig.model->waypoints())
        deviceNames.push_back(nameOf(record));
    EXPECT_NE(std::find(deviceNames.begin(), deviceNames.end(), "Web hut"), deviceNames.end());
    EXPECT_NE(std::find(deviceNames.begin(), deviceNames.end(), "Spring"), deviceNames.end());
    EXPECT_EQ(rig.model->settingsWrites(), 1u);
    const std::vector<uint8_t> pmem = rig.family->pmem();
    EXPECT_EQ(u32(pmem, 270000), Vuduzudad::Corvane::RouteStore::kPlainFormat);
    EXPECT_EQ(u32(pmem, 270004), 1u);
    EXPECT_EQ(u32(pmem, 270008), 2u);
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    // Route store, custom modes, rules, satellite file, training program.
    EXPECT_EQ(finalized, (std::set<uint32_t>{270000, 8192, 600000, 460000, 4096}));
    EXPECT_GE(rig.model->markLogsSyncedCount(), 1u);
    EXPECT_EQ(rig.identity->runTimeFlag(), kRunTimeFlag);

    // A second sync: nothing uploaded, no read of the log memory.
    const std::size_t rawReads = rig.requestsOf(23);
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0);
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.requestsOf(23), rawReads);
}

} // namespace
