// The GPS pod unplugged during a full sync. A reference sync lists the
// messages the simulator receives; then, for each cut, a fresh rig whose
// simulator closes the link at the sync's n-th message, the pod plugged in
// again and found on the link, and a second sync run to its end. The cuts:
// every message outside the one read of the external flash's log area
// (3,932,160 bytes, some 3,800 pieces of one task that starts over whole),
// and inside it its first, second, middle and last piece. Whatever the cut
// interrupted, afterwards the library holds every exercise once with its
// ZML file, the web service every move once, no log XML or temporary file
// is left, the custom modes and the satellite file are in place on the pod
// and bit 0 of the run-time flag is clear.

#include "Sync/VekoSyncRig.h"
#include "UnplugCuts.h"

#include <gtest/gtest.h>

namespace tests_SyncUnplug_test_veko_unplug {
using namespace VekoFullSyncTest;

namespace {

void prepare(VekoSyncRig& rig)
{
    // Every message is looked at by number.
    rig.sim->setRecording(true);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
}

void expectWhole(VekoSyncRig& rig, std::size_t cut)
{
    SCOPED_TRACE("link cut at message " + std::to_string(cut));
    UnplugTest::expectExercisesOnce(rig);
    const TestSupport::CorvaneModel& model = rig.pod->model();
    EXPECT_FALSE(model.customModeImage().empty());
    EXPECT_TRUE(model.customModesValidated());
    EXPECT_FALSE(model.sgeeImage().empty());
    EXPECT_TRUE(model.sgeeActivated());
    EXPECT_EQ(rig.identity->runTimeFlag() & 1u, 0u);
}

bool isLogAreaRead(const DizPacket& p)
{
    return p.header.id == DIZ_MSG_ID_EXT_FLASH && (p.header.flags & DIZ_FLAG_ACK) == 0;
}

TEST(SyncVekoUnplug, ASyncCutAtAnyMessageIsMadeWholeByTheNext)
{
    std::vector<std::size_t> cuts;
    {
        VekoSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        ASSERT_NO_FATAL_FAILURE(UnplugTest::referenceCuts(
            rig, &isLogAreaRead, 3000, [](VekoSyncRig& done) { expectWhole(done, 0); }, cuts));
    }
    UnplugTest::syncAfterEachCut<VekoSyncRig>(VekoSyncRig::Setup(), cuts, "pod", prepare, [](VekoSyncRig&) {},
                                              expectWhole);
}

} // namespace
} // namespace tests_SyncUnplug_test_veko_unplug
