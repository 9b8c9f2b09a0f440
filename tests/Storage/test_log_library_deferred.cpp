// Saves put off by nested scopes: a flush in any scope writes what is put
// off, the end of an inner scope leaves it to the enclosing one, and the end
// of the outermost scope writes it.
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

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
