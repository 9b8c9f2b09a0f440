// The log library's index during a device sync: written once for the
// downloads and once for the upload marks, the rest at the engine's
// shutdown; a save that fails at the end of the download or the upload step
// fails that step, keeps the downloaded files and leaves the device's logs
// unmarked; the next sync completes them.

#include "support/MirelSyncRig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/inotify.h>
#include <unistd.h>

namespace tests_Sync_test_sync_index_saves {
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

// Counts the times "library.xml" is replaced in the data directory: each
// save of the index renames its new text onto that name.
class IndexWrites {
public:
    explicit IndexWrites(const fs::path& data) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_watch = inotify_add_watch(m_fd, data.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~IndexWrites()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    IndexWrites(const IndexWrites&) = delete;
    IndexWrites& operator=(const IndexWrites&) = delete;

    bool watching() const { return m_watch >= 0; }

    // Replacements seen so far.
    std::size_t count()
    {
        alignas(inotify_event) char buffer[16384];
        ssize_t n = 0;
        while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && (event->mask & IN_MOVED_TO) &&
                    std::string(event->name) == Tarvo::LogLibrary::kIndexFileName)
                    ++m_count;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
    std::size_t m_count = 0;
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

// After the sync that completes and the engine's shutdown: each exercise
// once, uploaded once, marked in the index on disk and on the device, no
// source file left.
void expectComplete(MirelSyncRig& rig)
{
    rig.stopEngine();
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

TEST(SyncIndexSaves, ASyncWritesTheIndexForItsDownloadsAndItsUploadMarksAndTheRestAtShutdown)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected());
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    IndexWrites writes(rig.data);
    ASSERT_TRUE(writes.watching());
    // The settings hand-over mark is on disk before the web service takes
    // the settings: it went with the downloads.
    std::string atHandOver;
    rig.client.onStepCompleted = [&](int step, int) {
        if (step == Tarvo::TRANSFER_STEP_LOAD_DEVICE)
            atHandOver = SyncTest::readFile(rig.data / Tarvo::LogLibrary::kIndexFileName);
    };

    ASSERT_EQ(rig.sync(), 0);
    const std::size_t exercises = rig.exerciseTimes.size();
    EXPECT_EQ(writes.count(), 2u);
    EXPECT_EQ(occurrences(atHandOver, "<Log>"), exercises);
    EXPECT_EQ(occurrences(atHandOver, "<AwaitingDevice>true</AwaitingDevice>"), 1u);
    // The upload marks are on disk; the device's marks and the settings
    // step's end wait for the next save.
    const std::string afterSync = SyncTest::readFile(rig.data / Tarvo::LogLibrary::kIndexFileName);
    EXPECT_EQ(occurrences(afterSync, "<PVSyncTime>"), exercises);
    EXPECT_EQ(occurrences(afterSync, "<MarkedToDevice>false</MarkedToDevice>"), exercises);
    EXPECT_EQ(rig.book->marks().size(), exercises);

    rig.client.onStepCompleted = nullptr;
    expectComplete(rig);
    EXPECT_EQ(writes.count(), 3u);
    EXPECT_EQ(occurrences(SyncTest::readFile(rig.data / Tarvo::LogLibrary::kIndexFileName), "AwaitingDevice"), 0u);
}

TEST(SyncIndexSaves, AFailedSaveAfterTheDownloadFailsTheLoadStepHoldsBackTheMovesAndTheNextSyncCompletes)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected());
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    BlockedIndex index(rig.data);
    index.block();

    EXPECT_EQ(rig.sync(), 2);
    // The settings and the satellite file do not need the index; the moves
    // wait for it.
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|2|0", "1|0|0", "2|2|0", "3|0|0"}));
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
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|2|0", "1|0|0", "2|2|0", "3|0|0", "0|0|0", "1|0|0",
                                                     "2|0|" + n, "3|0|" + n}));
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
} // namespace tests_Sync_test_sync_index_saves
