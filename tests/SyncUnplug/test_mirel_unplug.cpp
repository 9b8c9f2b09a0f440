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

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_TRUE(!zml.empty() && fs::is_regular_file(rig.data / zml)) << times.back();
        EXPECT_TRUE(log.get_child_optional("PVSyncTime")) << times.back();
        EXPECT_FALSE(log.get_child_optional("MarkedToDevice")) << times.back();
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_EQ(rig.moves.heldCount(), rig.exerciseTimes.size());
    std::size_t accepted = 0;
    for (const auto& move : rig.moves.received())
        accepted += move.status == 200;
    EXPECT_EQ(accepted, rig.exerciseTimes.size()) << "a move went up twice";
    EXPECT_EQ(rig.leftovers(), std::vector<std::string>());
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
    // TARVO_UNPLUG_STEP=k tries every k-th cut only (a quicker look).
    std::size_t step = 1;
    if (const char* text = std::getenv("TARVO_UNPLUG_STEP"))
        step = std::max(1L, std::strtol(text, nullptr, 10));

    for (std::size_t n = 1; n <= total; n += step) {
        MirelSyncRig rig(smallSetup());
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        rig.sim->setDisconnectAfter(n);

        const int first = rig.sync();
        ASSERT_NE(first, -1) << "cut at " << n << ": the sync never ended";
        ASSERT_TRUE(rig.replug()) << "cut at " << n << ": the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << "cut at " << n << ": the device was not found again\n"
                                      << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << "cut at " << n << "\n" << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, n));
        if (::testing::Test::HasFailure())
            break; // one cut's report is enough to read
    }
}

} // namespace
