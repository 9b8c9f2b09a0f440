// Saves put off by nested scopes: a flush in any scope writes what is put
// off, the end of an inner scope leaves it to the enclosing one, and the end
// of the outermost scope writes it, unless it is left to the next save.
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

namespace tests_Storage_test_log_library_deferred {
using namespace LibraryTest;
using Tarvo::LogLibrary;

namespace {

std::size_t occurrences(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(LogLibraryDeferredSave, AnInnerScopeLeavesItsSavesToTheEnclosingOne)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    ASSERT_TRUE(lib.load());
    const ptree id = identity("D1");
    lib.addDevice(id);
    ASSERT_TRUE(lib.save());
    const auto onDisk = [&] { return readFile(dir.file("library.xml")); };
    {
        LogLibrary::DeferredSave outer(lib);
        {
            LogLibrary::DeferredSave inner(lib);
            lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_MOVE, true, "2017-01-01T00:00:00");
        }
        EXPECT_EQ(occurrences(onDisk(), "2017-01-01T00:00:00"), 0u);
        {
            LogLibrary::DeferredSave inner(lib);
            lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_SETTINGS, true, "2017-01-02T00:00:00");
            // A flush writes all that is put off, the outer scope's too.
            EXPECT_TRUE(inner.flush());
            EXPECT_EQ(occurrences(onDisk(), "2017-01-01T00:00:00"), 1u);
            EXPECT_EQ(occurrences(onDisk(), "2017-01-02T00:00:00"), 1u);
        }
        lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_SGEE, true, "2017-01-03T00:00:00");
        EXPECT_EQ(occurrences(onDisk(), "2017-01-03T00:00:00"), 0u);
    }
    EXPECT_EQ(occurrences(onDisk(), "2017-01-03T00:00:00"), 1u);
}

// A scope left to the next save writes nothing at its end; the next save of
// any kind, or savePending(), writes what it put off, and savePending()
// writes nothing when nothing waits.
TEST(LogLibraryDeferredSave, AScopeLeftToTheNextSaveWaitsForItOrForSavePending)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    ASSERT_TRUE(lib.load());
    lib.addDevice(identity("D1"));
    ASSERT_TRUE(lib.save());
    const auto onDisk = [&] { return readFile(dir.file("library.xml")); };
    {
        LogLibrary::DeferredSave scope(lib);
        scope.leaveToNextSave();
        lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_MOVE, true, "2017-01-01T00:00:00");
    }
    EXPECT_EQ(occurrences(onDisk(), "2017-01-01T00:00:00"), 0u);
    ASSERT_TRUE(lib.savePending());
    EXPECT_EQ(occurrences(onDisk(), "2017-01-01T00:00:00"), 1u);

    // Nothing waits: the file is not written again.
    fs::remove(dir.file("library.xml"));
    EXPECT_TRUE(lib.savePending());
    EXPECT_FALSE(fs::exists(dir.file("library.xml")));
    ASSERT_TRUE(lib.save());

    {
        LogLibrary::DeferredSave scope(lib);
        scope.leaveToNextSave();
        lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_SETTINGS, true, "2017-01-02T00:00:00");
    }
    EXPECT_EQ(occurrences(onDisk(), "2017-01-02T00:00:00"), 0u);
    // Another change's save takes it along.
    lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_SGEE, true, "2017-01-03T00:00:00");
    EXPECT_EQ(occurrences(onDisk(), "2017-01-02T00:00:00"), 1u);
    EXPECT_EQ(occurrences(onDisk(), "2017-01-03T00:00:00"), 1u);

    // What waits when the library moves to another directory goes to the
    // index of the directory it belongs to.
    {
        LogLibrary::DeferredSave scope(lib);
        scope.leaveToNextSave();
        lib.setLastSyncStatus("D1", LogLibrary::SYNC_GROUP_MOVE, true, "2017-01-04T00:00:00");
    }
    TempDir other;
    lib.setDataDirectory(other.str());
    EXPECT_EQ(occurrences(onDisk(), "2017-01-04T00:00:00"), 1u);
    EXPECT_FALSE(fs::exists(other.file("library.xml")));
}
} // namespace tests_Storage_test_log_library_deferred
