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

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_TRUE(!zml.empty() && fs::is_regular_file(rig.data / zml)) << times.back();
        EXPECT_TRUE(log.get_child_optional("PVSyncTime")) << times.back();
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_EQ(rig.moves.heldCount(), rig.exerciseTimes.size());
    std::size_t accepted = 0;
    for (const auto& move : rig.moves.received())
        accepted += move.status == 200;
    EXPECT_EQ(accepted, rig.exerciseTimes.size()) << "a move went up twice";
    EXPECT_EQ(rig.leftovers(), std::vector<std::string>());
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
    std::vector<std::size_t> cuts;
    {
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        const std::size_t before = rig.sim->received().size();
        ASSERT_EQ(before, rig.sim->messageCount());
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        const std::vector<DizPacket> received = rig.sim->received();
        std::vector<std::size_t> pieces;
        for (std::size_t i = before; i < received.size(); ++i) {
            const std::size_t n = i - before + 1;
            if (isBigRead(received[i]))
                pieces.push_back(n);
            else
                cuts.push_back(n);
        }
        ASSERT_GT(pieces.size(), minPieces);
        for (std::size_t at : {std::size_t(0), std::size_t(1), pieces.size() / 2, pieces.size() - 1})
            cuts.push_back(pieces[at]);
        std::sort(cuts.begin(), cuts.end());
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, 0, 0));
        if (setup.legacy) {
            ASSERT_NO_FATAL_FAILURE(expectLegacyImages(rig, 0));
        }
        std::printf("reference sync: %zu messages, %zu pieces of the big read, %zu cuts\n",
                    received.size() - before, pieces.size(), cuts.size());
    }
    // TARVO_UNPLUG_STEP=k tries every k-th cut only (a quicker look).
    std::size_t step = 1;
    if (const char* text = std::getenv("TARVO_UNPLUG_STEP"))
        step = std::max(1L, std::strtol(text, nullptr, 10));

    for (std::size_t i = 0; i < cuts.size(); i += step) {
        const std::size_t n = cuts[i];
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        rig.sim->setDisconnectAfter(n);

        const int first = rig.sync();
        ASSERT_NE(first, -1) << "cut at " << n << ": the sync never ended";
        ASSERT_TRUE(rig.replug()) << "cut at " << n << ": the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << "cut at " << n << ": the device was not found again\n"
                                      << SyncTest::readFile(rig.data / "vaskelapp.log");
        const uint32_t marks = rig.model->markLogsSyncedCount();
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << "cut at " << n << "\n" << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, n, marks));
        if (setup.legacy) {
            ASSERT_NO_FATAL_FAILURE(expectLegacyImages(rig, n));
        }
        if (::testing::Test::HasFailure())
            break; // one cut's report is enough to read
    }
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
