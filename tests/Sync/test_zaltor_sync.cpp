// A full device sync of the file-system dive computer end to end (see
// ZaltorSyncRig.h): the device is found through its shipped entry, its logs
// are stored in the library and the sync ends after the settings step, since
// the device tree cannot be written back; the syncs after it store nothing
// and read no stored file whole.

#include "ZaltorSyncRig.h"

#include <gtest/gtest.h>

#include <set>

namespace tests_Sync_test_zaltor_sync {
using namespace ZaltorSyncTest;

namespace {

TEST(SyncZaltor, EveryLogIsStoredOnceAndTheSyncEndsAfterTheSettingsStep)
{
    ZaltorSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");

    ASSERT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
    // The end says why the settings step failed (the class writes no
    // settings back) and what the load stored.
    EXPECT_EQ(rig.lastSyncEnd(), "2|" + std::to_string(rig.logs.size()) + "|1|0|0");
    ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
    EXPECT_EQ(rig.logs.size(), rig.fileReads());
    for (const auto& [key, log] : rig.libraryLogs())
        if (key == "Log") {
            EXPECT_FALSE(log.get<std::string>("LogType", "").empty());
        }

    EXPECT_EQ(rig.logs.size(), rig.model->fileWholeReads());

    // The syncs after it read no file whole: each file is known by the two
    // parts of it its mark covers, and nothing is stored.
    for (int sync = 0; sync < 2; ++sync) {
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 2);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
        EXPECT_EQ(rig.lastSyncEnd(), "2|0|1|0|0") << "nothing new stored";
        EXPECT_EQ(rig.logs.size(), rig.model->fileWholeReads()) << "a stored file was read whole";
        EXPECT_EQ((sync + 2) * rig.logs.size(), rig.fileReads());
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
    }
}

// The device gives a stored dive's file name to a new dive, of another size
// or of the very same size, whether it differs in its start or only in its
// last sample: the next sync reads it and stores it beside the stored one,
// and the one after stores nothing more and reads no file whole.
TEST(SyncZaltor, ANewDiveUnderAStoredDivesNameIsStored)
{
    const std::string stored = "2016-03-01T09:15:00";
    const struct {
        const char* what;
        const char* time;
        unsigned depthCm;
        unsigned samples;
        // The stored dive's bytes with the last one changed: its start,
        // size and header stay.
        bool lastByteChanged;
    } rows[] = {{"another size", "2016-04-01T08:00:00", 2400, 12, false},
                {"the same size", "2016-04-01T08:00:00", 1830, 30, false},
                {"the same size and start, another last sample", stored.c_str(), 1830, 30, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ZaltorSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.sync(), 2);
        // Its end is in before the log of calls is cleared.
        EXPECT_EQ(rig.lastSyncEnd(), "2|" + std::to_string(rig.logs.size()) + "|1|0|0");
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());

        const TestSupport::ZaltorModel::Bytes before = rig.model->file("dives/0001.LOG");
        TestSupport::ZaltorModel::Bytes after =
            TestSupport::ZaltorModel::logFile("DeviceLog", kSerial, row.time, row.depthCm, row.samples);
        if (row.lastByteChanged) {
            ASSERT_EQ(before, after);
            after.back() ^= 0x01;
        }
        rig.model->putFile("dives/0001.LOG", after);
        EXPECT_EQ(row.depthCm == 1830, after.size() == before.size());
        for (int sync = 0; sync < 2; ++sync) {
            const std::size_t wholeReads = rig.model->fileWholeReads();
            rig.client.log.clear();
            ASSERT_EQ(rig.sync(), 2);
            EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
            EXPECT_EQ(sync == 0 ? "2|1|1|0|0" : "2|0|1|0|0", rig.lastSyncEnd());
            EXPECT_EQ(sync == 0 ? 1u : 0u, rig.model->fileWholeReads() - wholeReads);
        }
        rig.logs.push_back({"dives", "0001.LOG", row.time});
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
    }
}

// A link lost while the logs are read is a lost device, not a load that
// left some logs out: the sync ends at once, the device is found again when
// it comes back, and the next sync stores the logs the first could not. A
// link lost at the close of the last file still ends the load as lost, with
// that file stored.
TEST(SyncZaltor, ALinkLostMidLoadEndsTheSyncAsALostDevice)
{
    const struct {
        const char* what;
        void (TestSupport::ZaltorModel::*unplug)(const std::string&);
        const char* path;
        std::set<std::string> stored;
    } rows[] = {
        {"after the open of a file", &TestSupport::ZaltorModel::unplugAfterOpen, "0:/dives/0002.LOG",
         {"EV0001.LOG", "RND0001.LOG", "0001.LOG"}},
        {"at the close of the last file", &TestSupport::ZaltorModel::unplugAtCloseOf, "0:/dives/0003.LOG",
         {"EV0001.LOG", "RND0001.LOG", "0001.LOG", "0002.LOG", "0003.LOG"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ZaltorSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ((*rig.model).*row.unplug)(row.path);

        ASSERT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|4|0"}));
        std::set<std::string> stored;
        for (const auto& [key, log] : rig.libraryLogs())
            if (key == "Log")
                stored.insert(log.get<std::string>("DeviceFilename", ""));
        EXPECT_EQ(stored, row.stored);

        ASSERT_TRUE(rig.replug()) << "the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0"}));
        ASSERT_NO_FATAL_FAILURE(rig.expectEveryLogOnce());
    }
}

} // namespace
} // namespace tests_Sync_test_zaltor_sync
