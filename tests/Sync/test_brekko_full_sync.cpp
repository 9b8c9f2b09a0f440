// A sync of the heart-rate belt end to end (see BrekkoSyncRig.h): the belt
// keeps nothing to load or save, so its sync ends after a load that read
// nothing, and says so; a belt lost in its sync says it was lost; and the
// satellite-only update does not report a file written to a belt, which
// takes none.

#include "Sync/BrekkoSyncRig.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_brekko_full_sync {
namespace {

using BrekkoSyncTest::BrekkoSyncRig;

void startRig(BrekkoSyncRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
}

TEST(BrekkoFullSync, ASyncReadsNothingEndsAfterTheLoadAndTouchesNoStore)
{
    BrekkoSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(startRig(rig));
    const std::size_t before = rig.server.requests().size();

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|2|0"}));
    // The end says that the class reads nothing, which no fault explains.
    EXPECT_EQ(rig.lastSyncEnd(), "2|0|0|0|1");
    EXPECT_TRUE(rig.libraryLogs().empty());
    // No settings went to the web, nothing to the belt but its run-time flag.
    EXPECT_EQ(rig.server.requests().size(), before);
    EXPECT_EQ(rig.identity->runTimeFlag(), 1u);
}

TEST(BrekkoFullSync, ABeltLostAtTheStartOfItsSyncEndsItAsALostDevice)
{
    // The link goes with the first message of the sync (the run-time flag
    // read) or the second (its write).
    for (std::size_t at : {1u, 2u}) {
        BrekkoSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(startRig(rig));
        rig.sim->setDisconnectAfter(at);
        EXPECT_EQ(rig.sync(), 2) << at;
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|4|0"}))
            << at << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.lastSyncEnd(), "2|0|0|0|0") << "a loss is no design";
    }
}

// The satellite-file update the user interface runs for a device without a
// signed-in user: the belt takes no file, and it must not be told written.
TEST(BrekkoFullSync, TheSatelliteUpdateDoesNotReportAFileWrittenToTheBelt)
{
    BrekkoSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(startRig(rig));
    ASSERT_EQ(rig.engine->downloadSgee(), 0);

    EXPECT_EQ(rig.engine->updateSgeeToDevice(), Tarvo::SYNC_RESULT_FAILED)
        << SyncTest::readFile(rig.data / "vaskelapp.log");
}

} // namespace
} // namespace tests_Sync_test_brekko_full_sync
