// A full device sync of a first-generation wrist computer on firmware 1.8
// end to end (see CorvaneSyncRig.h): the shipped "Corvane" entries on the
// link create the 1.8 class, whose entry reads the logs from the external
// flash's "CVPMEM.DAT". Every exercise is stored and uploaded once; the
// 70-byte settings record, the custom-mode image (validated) and the
// satellite file (activated) reach the device through the firmware's own
// commands, no rule is written; a second sync uploads nothing and reads no
// external flash.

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

std::size_t extFlashReads(const CorvaneSyncRig& rig)
{
    std::size_t n = 0;
    for (const DizPacket& p : rig.sim->requests())
        n += p.header.id == DIZ_MSG_ID_EXT_FLASH;
    return n;
}

TEST(SyncCorvaneLegacyFullSync, Firmware1_8LogsGoUpOnceAndTheWebContentReachesTheDevice)
{
    CorvaneSetup setup;
    setup.legacy = true;
    CorvaneSyncRig rig(setup);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::size_t exercises = rig.exerciseTimes.size();
    const std::string n = std::to_string(exercises);

    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));
    EXPECT_GT(extFlashReads(rig), 0u);

    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_TRUE(!zml.empty() && fs::is_regular_file(rig.data / zml)) << zml;
        EXPECT_EQ(log.get<int>("PVStatusCode", 0), 200);
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);

    // The web service got the 70-byte record's settings and the device's
    // new waypoint.
    const json document = rig.store.document(kSerial);
    EXPECT_NE(document["Settings"].dump().find("1985"), std::string::npos) << document["Settings"].dump();
    bool spring = false;
    for (const json& point : document["Waypoints"])
        spring = spring || point.value("Name", "") == "Spring";
    EXPECT_TRUE(spring);

    // The device: its record written once (70 bytes, its weight kept), the
    // custom modes and the satellite file through the firmware's commands,
    // the route store as the current class writes it, no rule store.
    EXPECT_EQ(rig.model->settingsWrites(), 1u);
    const std::vector<uint8_t> settings = rig.model->settings();
    ASSERT_EQ(settings.size(), 70u);
    EXPECT_EQ(settings[31] | (settings[32] << 8), 7000);
    EXPECT_FALSE(rig.model->customModeImage().empty());
    EXPECT_TRUE(rig.model->customModesValidated());
    EXPECT_FALSE(rig.model->sgeeImage().empty());
    EXPECT_TRUE(rig.model->sgeeActivated());
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    EXPECT_EQ(finalized, (std::set<uint32_t>{270000}));
    EXPECT_EQ(u32(rig.family->pmem(), 270000), Vuduzudad::Corvane::RouteStore::kPlainFormat);

    // A second sync: nothing uploaded, no external flash read, the logs not
    // read again.
    const std::size_t reads = extFlashReads(rig);
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(extFlashReads(rig), reads);
}

} // namespace
