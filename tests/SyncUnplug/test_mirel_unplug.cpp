// The device unplugged at every point of a full sync. A reference sync counts
// the messages the simulator receives; then, for each n up to that count, a
// fresh rig whose simulator closes the link at the sync's n-th message, the
// device plugged in again and found on the link, and a second sync run to
// its end. Whatever
// the cut interrupted, afterwards the library holds every exercise once with
// its ZML file, the web service every move once, no "binlog_" or temporary
// file is left, every move is marked synced on the device, no log waits for
// its device mark and bit 0 of the run-time flag is clear.
//
// A few minutes on two cores: a program and a ctest entry of its own.

#include "support/MirelSyncRig.h"
#include "UnplugCuts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

namespace tests_SyncUnplug_test_mirel_unplug {
using namespace MirelFullSyncTest;

namespace {

// Small: three exercises (one read in several pieces), the waypoint area.
MirelSyncRig::Setup smallSetup()
{
    MirelSyncRig::Setup setup;
    setup.exercises = 3;
    setup.samples = 150;
    return setup;
}

void prepare(MirelSyncRig& rig)
{
    rig.mirel->setAreas({{"Waypoints", 200000, 16384}, {"GpsSGEE", 300000, 16 * 1024}});
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
}

// Everything a finished sync leaves, whatever came before it.
void expectWhole(MirelSyncRig& rig, std::size_t cut)
{
    SCOPED_TRACE("link cut at message " + std::to_string(cut));
    UnplugTest::expectExercisesOnce(rig, [](const ptree& log, const std::string& time) {
        EXPECT_FALSE(log.get_child_optional("MarkedToDevice")) << time;
    });
    for (const auto& entry : rig.book->entries())
        EXPECT_TRUE(entry.synced.value_or(false)) << entry.time;
    EXPECT_EQ(rig.identity->runTimeFlag() & 1u, 0u);
}

TEST(SyncMirelUnplug, ASyncCutAtAnyMessageIsMadeWholeByTheNext)
{
    std::size_t total = 0;
    {
        MirelSyncRig rig(smallSetup());
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        const std::size_t before = rig.sim->messageCount();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        total = rig.sim->messageCount() - before;

        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, 0));
    }
    ASSERT_GT(total, 10u);
    std::printf("reference sync: %zu messages\n", total);
    std::vector<std::size_t> cuts(total);
    std::iota(cuts.begin(), cuts.end(), std::size_t(1));
    UnplugTest::syncAfterEachCut<MirelSyncRig>(smallSetup(), cuts, "device", prepare, [](MirelSyncRig&) {},
                                               expectWhole);
}

} // namespace
} // namespace tests_SyncUnplug_test_mirel_unplug
