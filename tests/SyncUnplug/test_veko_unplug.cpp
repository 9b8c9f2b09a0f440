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

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
        const std::size_t before = rig.sim->received().size();
        ASSERT_EQ(before, rig.sim->messageCount());
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        const std::vector<DizPacket> received = rig.sim->received();
        std::vector<std::size_t> pieces;
        for (std::size_t i = before; i < received.size(); ++i) {
            const std::size_t n = i - before + 1;
            if (isLogAreaRead(received[i]))
                pieces.push_back(n);
            else
                cuts.push_back(n);
        }
        ASSERT_GT(pieces.size(), 3000u);
        for (std::size_t at : {std::size_t(0), std::size_t(1), pieces.size() / 2, pieces.size() - 1})
            cuts.push_back(pieces[at]);
        std::sort(cuts.begin(), cuts.end());
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, 0));
        std::printf("reference sync: %zu messages, %zu pieces of the log area read, %zu cuts\n",
                    received.size() - before, pieces.size(), cuts.size());
    }
    // TARVO_UNPLUG_STEP=k tries every k-th cut only (a quicker look).
    std::size_t step = 1;
    if (const char* text = std::getenv("TARVO_UNPLUG_STEP"))
        step = std::max(1L, std::strtol(text, nullptr, 10));

    for (std::size_t i = 0; i < cuts.size(); i += step) {
        const std::size_t n = cuts[i];
        VekoSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        rig.sim->setDisconnectAfter(n);

        const int first = rig.sync();
        ASSERT_NE(first, -1) << "cut at " << n << ": the sync never ended";
        ASSERT_TRUE(rig.replug()) << "cut at " << n << ": the pod was not lost";
        ASSERT_TRUE(rig.connected(2)) << "cut at " << n << ": the pod was not found again\n"
                                      << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << "cut at " << n << "\n" << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_NO_FATAL_FAILURE(expectWhole(rig, n));
        if (::testing::Test::HasFailure())
            break; // one cut's report is enough to read
    }
}

} // namespace
