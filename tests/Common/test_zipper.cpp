/*
 * Checks Zipper::Zipper, which adds files to a zip archive at a fixed path, by reading each
 * archive back with minizip's reader. Entries are stored under bare file names and dated with the
 * file's local modification time, and large content is deflated. The archive is created only when
 * a first file is added, and it is appended to when it already exists. A failed add leaves no
 * entry and its status sticks in the Zipper, and adding a directory takes only the regular files
 * directly inside it.
 */
#include "Tarvo/Common/Zipper.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace tests_Common_test_zipper {
namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    std::string content;
    tm_unz date;
    uLong method;
};

// Everything minizip's reader finds in the archive, in the archive's order.
// An archive the reader cannot open, or an entry it cannot inflate, fails the
// calling test.
std::vector<Entry> readArchive(const std::string& path)
{
    std::vector<Entry> entries;
    unzFile uf = unzOpen64(path.c_str());
    // Failures use EXPECT because gtest's ASSERT only works in functions returning void; the
    // caller gets whatever entries were read.
    EXPECT_NE(uf, nullptr) << path;
    if (!uf)
        return entries;
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        unz_file_info64 info {};
        char name[512];
        EXPECT_EQ(unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0),
                  UNZ_OK);
        Entry e{name, {}, info.tmu_date, info.compression_method};
        EXPECT_EQ(unzOpenCurrentFile(uf), UNZ_OK) << name;
        char buf[4096];
        int got;
        // Reads until 0 at the end or a negative error code, which the check below catches.
        while ((got = unzReadCurrentFile(uf, buf, sizeof buf)) > 0)
            e.content.append(buf, static_cast<size_t>(got));
        EXPECT_EQ(got, 0) << "inflate error in " << name;
        EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << "CRC mismatch in " << name;
        entries.push_back(std::move(e));
    }
    unzClose(uf);
    return entries;
}

class ZipperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep runs and tests from sharing a directory, and
        // removing it first clears leftovers from an earlier run.
        dir = fs::temp_directory_path() /
              ("tarvo_zip_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "src");
        // Only the path is set; the archive must not exist until a test adds a file.
        archive = (dir / "out.zip").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string makeFile(const std::string& relative, const std::string& content)
    {
        fs::path p = dir / relative;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    fs::path dir;
    std::string archive;
};

// Compressible and incompressible bytes, longer than one copy buffer, so the
// copy loop runs several rounds and deflate does real work.
std::string largeContent()
{
    std::string s;
    uint32_t x = 12345;
    // Three full copy buffers and 77 bytes more, so the last round is partial.
    for (size_t i = 0; i < 3 * Zipper::Zipper::kCopyBufferSize + 77; ++i) {
        // Linear congruential step: two bytes in three take its top byte, and every third byte is
        // 'a'.
        x = x * 1103515245u + 12345u;
        s.push_back(i % 3 ? static_cast<char>(x >> 24) : 'a');
    }
    return s;
}

} // namespace

TEST_F(ZipperTest, CreatesThenAppendsWithBareNames)
{
    const std::string a = makeFile("src/deep/a.log", "first file\n");
    const std::string big = largeContent();
    const std::string b = makeFile("src/b.bin", big);

    ASSERT_FALSE(fs::exists(archive));
    EXPECT_EQ(Zipper::Zipper(archive).addFileToArchive(a), 0);
    ASSERT_TRUE(fs::exists(archive));
    // A second writer on the same path adds to the archive, not replaces it.
    EXPECT_EQ(Zipper::Zipper(archive).addFileToArchive(b), 0);

    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
    // "deep/" is dropped, so only the file name goes into the archive.
    EXPECT_EQ(entries[0].name, "a.log");
    EXPECT_EQ(entries[0].content, "first file\n");
    EXPECT_EQ(entries[1].name, "b.bin");
    EXPECT_EQ(entries[1].content, big);
    EXPECT_EQ(entries[1].method, static_cast<uLong>(Z_DEFLATED));
    EXPECT_LT(fs::file_size(archive), big.size()); // deflated, not stored
}

TEST_F(ZipperTest, EntryCarriesFileModificationTimeInLocalTime)
{
    const std::string a = makeFile("src/a.log", "x");
    const time_t when = 1476273584; // an even second: the archive keeps 2-second steps
    struct utimbuf times{when, when};
    ASSERT_EQ(::utime(a.c_str(), &times), 0);

    // filetime fills the zip date for an existing file and returns false for a missing one.
    tm_zip direct {};
    EXPECT_TRUE(Zipper::filetime(a, &direct));
    EXPECT_FALSE(Zipper::filetime((dir / "missing").string(), &direct));

    ASSERT_EQ(Zipper::Zipper(archive).addFileToArchive(a), 0);
    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 1u);
    struct tm local {};
    ::localtime_r(&when, &local);
    const tm_unz& d = entries[0].date;
    // The archive date holds the full year, while struct tm counts from 1900; months are 0-based
    // in both.
    EXPECT_EQ(d.tm_year, static_cast<uInt>(local.tm_year + 1900));
    EXPECT_EQ(d.tm_mon, static_cast<uInt>(local.tm_mon));
    EXPECT_EQ(d.tm_mday, static_cast<uInt>(local.tm_mday));
    EXPECT_EQ(d.tm_hour, static_cast<uInt>(local.tm_hour));
    EXPECT_EQ(d.tm_min, static_cast<uInt>(local.tm_min));
    EXPECT_EQ(d.tm_sec, static_cast<uInt>(local.tm_sec));
}

TEST_F(ZipperTest, MissingFileFailsWithoutEntryAndFailureSticks)
{
    const std::string a = makeFile("src/a.log", "aaa");
    const std::string c = makeFile("src/c.log", "ccc");
    Zipper::Zipper zipper(archive);
    ASSERT_EQ(zipper.addFileToArchive(a), 0);

    // A failed add returns -1 and writes no entry.
    EXPECT_EQ(zipper.addFileToArchive((dir / "src/missing.log").string()), -1);
    // A directory is no readable file either.
    EXPECT_EQ(zipper.addFileToArchive((dir / "src").string()), -1);
    // A later success reports the earlier failure; the status stays.
    EXPECT_EQ(zipper.addFileToArchive(c), -1);
    // Passing 0 leaves the stored -1 in place, while a nonzero -102 is returned as given.
    EXPECT_EQ(zipper.setStatus(0), -1);
    EXPECT_EQ(zipper.setStatus(-102), -102);

    auto entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.log");
    EXPECT_EQ(entries[1].name, "c.log");
    EXPECT_EQ(entries[1].content, "ccc");
}

TEST_F(ZipperTest, MissingFileAloneCreatesNoArchive)
{
    // The only add fails, so nothing is ever written and no archive file appears.
    EXPECT_EQ(Zipper::Zipper(archive).addFileToArchive((dir / "nope").string()), -1);
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ZipperTest, UnusableArchivePathGivesParameterError)
{
    const std::string a = makeFile("src/a.log", "x");
    // An existing file that is no archive cannot be added to.
    const std::string notZip = makeFile("garbage.zip", "this is not a zip archive");
    EXPECT_EQ(Zipper::Zipper(notZip).addFileToArchive(a), ZIP_PARAMERROR);
    EXPECT_EQ(Zipper::Zipper((dir / "no/such/dir/x.zip").string()).addFileToArchive(a),
              ZIP_PARAMERROR);
}

TEST_F(ZipperTest, DirectoryAddsOnlyItsOwnRegularFiles)
{
    makeFile("src/one.log", "1");
    makeFile("src/two.txt", "22");
    makeFile("src/sub/three.log", "333");
    // A dangling symlink and a file in a subdirectory must both be left out.
    ASSERT_EQ(::symlink("/nonexistent-target", (dir / "src/dangling").c_str()), 0);

    EXPECT_TRUE(Zipper::Zipper(archive).addDirectoryToArchive((dir / "src").string()));
    auto entries = readArchive(archive);
    std::map<std::string, std::string> got;
    for (const auto& e : entries)
        got[e.name] = e.content;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"one.log", "1"}, {"two.txt", "22"}}));
}

TEST_F(ZipperTest, DirectoryThatIsMissingOrAFileAddsNothing)
{
    const std::string file = makeFile("src/a.log", "x");
    // A missing path and a plain file both count as success with nothing added.
    EXPECT_TRUE(Zipper::Zipper(archive).addDirectoryToArchive((dir / "absent").string()));
    EXPECT_TRUE(Zipper::Zipper(archive).addDirectoryToArchive(file));
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ZipperTest, DirectoryStopsAtFileThatCannotBeAdded)
{
    makeFile("src/a.log", "x");
    // Archive path in a missing directory: the first file already fails.
    Zipper::Zipper zipper((dir / "no/such/dir/x.zip").string());
    EXPECT_FALSE(zipper.addDirectoryToArchive((dir / "src").string()));
    // setStatus(0) reads the stored failure without clearing it.
    EXPECT_EQ(zipper.setStatus(0), ZIP_PARAMERROR);
}

TEST_F(ZipperTest, DirectoryThatCannotBeListedFails)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root lists any directory";
    makeFile("src/a.log", "x");
    // Execute without read lets the directory be entered but not listed; root ignores this, hence
    // the skip above.
    fs::permissions(dir / "src", fs::perms::owner_exec);
    const bool added = Zipper::Zipper(archive).addDirectoryToArchive((dir / "src").string());
    // Permissions are restored right after the call, so TearDown can remove the directory whatever
    // the result.
    fs::permissions(dir / "src", fs::perms::owner_all);
    EXPECT_FALSE(added);
}
} // namespace tests_Common_test_zipper
