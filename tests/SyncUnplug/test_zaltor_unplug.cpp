// The dive computer unplugged at every point of a full sync. A reference
// sync counts the messages the simulator receives; then, for each n up to
// that count, a fresh rig whose simulator closes the link at the sync's n-th
// message, the device plugged in again and found on the link, and a second
// sync run to its end. A sync cut while its steps ran never reports what a
// whole sync reports. Whatever the cut interrupted, afterwards the library
// holds every log once with its ".zml" file, and no stray ".zml" or
// temporary file is left in the data directory.

#include "Sync/ZaltorSyncRig.h"
#include "UnplugCuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tests_SyncUnplug_test_zaltor_unplug {
using namespace ZaltorSyncTest;

namespace {

TEST(SyncZaltorUnplug, ASyncCutAtAnyMessageIsMadeWholeByTheNext)
{
    std::size_t total = 0;
    std::vector<std::string> whole;
    {
        ZaltorSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        const std::size_t before = rig.sim->messageCount();
        const std::size_t firstCall = rig.client.log.calls().size();
        ASSERT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        total = rig.sim->messageCount() - before;
        // A dive computer's sync ends at the settings step, whose save it
        // does not implement.
        whole = UnplugTest::stepResults(rig.client.log, firstCall);
        ASSERT_EQ(whole, (std::vector<std::string>{"0|0", "1|2"}));
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
    }
    ASSERT_GT(total, 10u);
    std::printf("reference sync: %zu messages\n", total);
    std::size_t step = 1;
    if (const char* text = std::getenv("TARVO_UNPLUG_STEP"))
        step = std::max(1L, std::strtol(text, nullptr, 10));

    for (std::size_t n = 1; n <= total; n += step) {
        SCOPED_TRACE("link cut at message " + std::to_string(n));
        ZaltorSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected());
        rig.sim->setDisconnectAfter(n);

        {
            UnplugTest::CutReport<ZaltorSyncRig> report(rig);
            const int first = rig.sync();
            ASSERT_NE(first, -1) << "the sync never ended";
            report.expectNotWhole(n, whole);
        }
        ASSERT_TRUE(rig.replug()) << "the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << "the device was not found again\n"
                                      << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
} // namespace tests_SyncUnplug_test_zaltor_unplug
