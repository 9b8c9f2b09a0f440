// The first-generation wrist computer unplugged during a full sync. A
// reference sync lists the messages the simulator receives; then, for each
// cut, a fresh rig whose simulator closes the link at the sync's n-th
// message, the device plugged in again and found on the link, and a second
// sync run to its end. The cuts: every message outside the one raw read of
// the whole log memory (2,750,000 bytes, some 2,700 pieces of one task that
// starts over whole), and inside it its first, second, middle and last
// piece. Whatever the cut interrupted, afterwards the library holds every
// exercise once with its ZML file, the web service every move once, no log
// XML or temporary file is left, the device's logs are marked synced and
// bit 0 of the run-time flag is clear. The same loop runs for a "Corvane"
// on firmware 1.8, whose big read is the external flash's log area and
// whose custom modes and satellite file must be in place afterwards.

#include "Sync/CorvaneSyncRig.h"
#include "UnplugCuts.h"

#include <gtest/gtest.h>

namespace tests_SyncUnplug_test_corvane_unplug {
using namespace CorvaneFullSyncTest;

namespace {

void prepare(CorvaneSyncRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
}

void expectWhole(CorvaneSyncRig& rig, std::size_t cut, uint32_t marksBefore)
{
    SCOPED_TRACE("link cut at message " + std::to_string(cut));
    UnplugTest::expectExercisesOnce(rig);
    EXPECT_GT(rig.model->markLogsSyncedCount(), marksBefore);
    EXPECT_EQ(rig.identity->runTimeFlag() & 1u, 0u);
}

bool isLogMemoryRead(const DizPacket& p)
{
    if (p.header.id != DIZ_MSG_ID_APP_CUSTOM || p.header.subId != 23 || (p.header.flags & DIZ_FLAG_ACK) != 0 ||
        p.header.dataSize < 4)
        return false;
    const uint32_t address = uint32_t(p.data[0]) | (uint32_t(p.data[1]) << 8) | (uint32_t(p.data[2]) << 16) |
                             (uint32_t(p.data[3]) << 24);
    return address >= TestSupport::DravikFamilyScript::kLogAreaStart;
}

// Messages of the one big read of the logs: the raw read of the log memory,
// or for older firmware the external flash's log area.
using BigRead = bool (*)(const DizPacket&);

bool isExtFlashRead(const DizPacket& p)
{
    return p.header.id == DIZ_MSG_ID_EXT_FLASH && (p.header.flags & DIZ_FLAG_ACK) == 0;
}

void expectLegacyImages(CorvaneSyncRig& rig, std::size_t cut)
{
    SCOPED_TRACE("link cut at message " + std::to_string(cut));
    EXPECT_FALSE(rig.model->customModeImage().empty());
    EXPECT_TRUE(rig.model->customModesValidated());
    EXPECT_FALSE(rig.model->sgeeImage().empty());
    EXPECT_TRUE(rig.model->sgeeActivated());
}

// The reference sync's cuts: every message outside the big read, and inside
// it its first, second, middle and last piece.
void cutLoop(const CorvaneSetup& setup, BigRead isBigRead, std::size_t minPieces)
{
    auto expectAll = [&setup](CorvaneSyncRig& rig, std::size_t cut, uint32_t marksBefore) {
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, cut, marksBefore));
        if (setup.legacy) {
            ASSERT_NO_FATAL_FAILURE(expectLegacyImages(rig, cut));
        }
    };
    std::vector<std::size_t> cuts;
    {
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        ASSERT_NO_FATAL_FAILURE(UnplugTest::referenceCuts(
            rig, isBigRead, minPieces, [&](CorvaneSyncRig& done) { expectAll(done, 0, 0); }, cuts));
    }
    uint32_t marks = 0;
    UnplugTest::syncAfterEachCut<CorvaneSyncRig>(
        setup, cuts, "device", prepare, [&](CorvaneSyncRig& rig) { marks = rig.model->markLogsSyncedCount(); },
        [&](CorvaneSyncRig& rig, std::size_t cut) { expectAll(rig, cut, marks); });
}

TEST(SyncCorvaneUnplug, ASyncCutAtAnyMessageIsMadeWholeByTheNext)
{
    cutLoop(CorvaneSetup(), &isLogMemoryRead, 2000);
}

// Firmware 1.8 reads its logs from the external flash (3,932,160 bytes in
// one task that starts over whole); custom modes and the satellite file go
// through the firmware's own commands and are in place after the next sync.
TEST(SyncCorvaneLegacyUnplug, Firmware1_8CutAtAnyMessageIsMadeWholeByTheNext)
{
    CorvaneSetup setup;
    setup.legacy = true;
    cutLoop(setup, &isExtFlashRead, 1000);
}

} // namespace
} // namespace tests_SyncUnplug_test_corvane_unplug
