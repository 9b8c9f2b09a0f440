// The log library's index during a device sync: a save that fails at the end
// of the download or the upload step fails that step, keeps the downloaded
// files and leaves the device's logs unmarked; the next sync completes them.

#include "support/MirelSyncRig.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace MirelFullSyncTest;

namespace {

// A directory in the place of "library.xml" makes every save of the index
// fail (its rename fails, for root too), while the other files of the data
// directory are still written. The index on disk waits beside it.
class BlockedIndex {
public:
    explicit BlockedIndex(const fs::path& data)
        : m_index(data / Tarvo::LogLibrary::kIndexFileName), m_aside(data / "index-aside")
    {
    }
    void block()
    {
        if (fs::exists(m_index))
            fs::rename(m_index, m_aside);
        fs::create_directory(m_index);
    }
    void clear()
    {
        fs::remove(m_index);
        if (fs::exists(m_aside))
            fs::rename(m_aside, m_index);
    }
    // What the last good save left on disk.
    std::string onDisk() const { return fs::exists(m_aside) ? SyncTest::readFile(m_aside) : std::string(); }

private:
    fs::path m_index;
    fs::path m_aside;
};

std::size_t occurrences(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

std::size_t sourceFiles(const MirelSyncRig& rig)
{
    const auto left = rig.leftovers();
    return std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("binlog_", 0) == 0; });
}

// After the sync that completes: each exercise once, uploaded once, marked
// in the index on disk and on the device, no source file left.
void expectComplete(MirelSyncRig& rig)
{
    const std::size_t exercises = rig.exerciseTimes.size();
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.book->marks().size(), exercises);
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        times.push_back(log.get<std::string>("LogTime", ""));
        EXPECT_FALSE(log.get<std::string>("PVSyncTime", "").empty());
        EXPECT_FALSE(log.get_child_optional("MarkedToDevice"));
        EXPECT_FALSE(log.get_child_optional("Filename"));
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    const std::string index = SyncTest::readFile(rig.data / Tarvo::LogLibrary::kIndexFileName);
    EXPECT_EQ(occurrences(index, "<PVSyncTime>"), exercises);
    EXPECT_EQ(occurrences(index, "<ZmlFilename>"), exercises);
    EXPECT_EQ(occurrences(index, "MarkedToDevice"), 0u);
}

TEST(SyncIndexSaves, AFailedSaveAfterTheDownloadFailsTheLoadStepAndTheNextSyncCompletes)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected());
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    BlockedIndex index(rig.data);
    index.block();

    EXPECT_EQ(rig.sync(), 2);
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|2|0"}));
    // The downloads stay, in the index in memory only; nothing went up or
    // was marked on the device.
    EXPECT_EQ(sourceFiles(rig), rig.exerciseTimes.size());
    EXPECT_EQ(rig.libraryLogs().size(), rig.exerciseTimes.size());
    EXPECT_EQ(occurrences(index.onDisk(), "<Log>"), 0u);
    EXPECT_EQ(rig.movePosts(), 0u);
    EXPECT_TRUE(rig.book->marks().empty());

    index.clear();
    EXPECT_EQ(rig.sync(), 0);
    const std::string n = std::to_string(rig.exerciseTimes.size());
    EXPECT_EQ(rig.steps(),
              (std::vector<std::string>{"0|2|0", "0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));
    expectComplete(rig);
}

TEST(SyncIndexSaves, AFailedSaveOfTheUploadMarksFailsTheMovesStepAndTheDeviceIsNotMarked)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected());
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    BlockedIndex index(rig.data);
    rig.client.onStepCompleted = [&](int step, int) {
        if (step == Tarvo::TRANSFER_STEP_SYNC_SETTINGS)
            index.block();
    };

    EXPECT_EQ(rig.sync(), 2);
    const auto steps = rig.steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[2], "2|2|0");
    // Uploaded, but neither the index on disk nor the device knows it.
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
    EXPECT_EQ(occurrences(index.onDisk(), "<Log>"), rig.exerciseTimes.size());
    EXPECT_EQ(occurrences(index.onDisk(), "PVSyncTime"), 0u);
    EXPECT_TRUE(rig.book->marks().empty());

    rig.client.onStepCompleted = nullptr;
    index.clear();
    EXPECT_EQ(rig.sync(), 0);
    EXPECT_EQ(rig.steps().back(), "3|0|0");
    expectComplete(rig);
}

} // namespace
