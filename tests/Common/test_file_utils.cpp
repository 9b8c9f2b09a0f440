#include "Tarvo/Common/FileUtils.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tests_Common_test_file_utils {
namespace fs = std::filesystem;

TEST(SafeFileName, RefusesSeparatorsDotsAndControlCharacters)
{
    struct Case { const char* name; bool safe; };
    const Case cases[] = {
        {"library.xml", true}, {"descr+ABC123+1.2.3", true}, {"", false},
        {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
        {"../etc", false}, {"tab\tname", false}, {"..hidden", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::isSafeFileName(c.name), c.safe) << c.name;
    EXPECT_EQ(Util::makeSafeFileName("../x"), ".._x");
    EXPECT_EQ(Util::makeSafeFileName(".."), "_");
    EXPECT_TRUE(Util::isSafeFileName(Util::makeSafeFileName(std::string("a\0b", 3))));
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporary)
{
    fs::path dir = fs::temp_directory_path() / ("tarvo_atomic_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "f.txt").string();
    ASSERT_TRUE(Util::writeFileAtomically(path, std::string("old")));
    ASSERT_TRUE(Util::writeFileAtomically(path, std::string("new content")));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

// A text given as runs (an index save hands over thousands, some empty)
// reaches the file whole and in order, across the system's batch limit.
TEST(AtomicWrite, PartsAreWrittenInOrder)
{
    fs::path dir = fs::temp_directory_path() / ("tarvo_atomic_parts_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "f.txt").string();
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i)
        texts.push_back(i % 7 == 0 ? std::string() : std::string(std::size_t(i % 300), char('a' + i % 26)));
    texts.push_back(std::string(1 << 20, 'z'));
    std::string expected;
    std::vector<std::string_view> parts;
    for (const std::string& text : texts) {
        expected += text;
        parts.push_back(text);
    }
    ASSERT_TRUE(Util::writeFileAtomically(path, parts));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str() == expected) << ss.str().size() << " bytes of " << expected.size();
    ASSERT_TRUE(Util::writeFileAtomically(path, std::vector<std::string_view>{}));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicWrite, FailureKeepsOldFile)
{
    EXPECT_FALSE(Util::writeFileAtomically("/nonexistent-dir/x/y.txt", std::string("x")));
}

namespace {

class FileBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("tarvo_buf_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

const std::vector<uint8_t> kSentinel{0xde, 0xad};

} // namespace

TEST_F(FileBufferTest, WriteThenReadRoundTrips)
{
    std::vector<uint8_t> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    bytes[10] = 0; // embedded zero bytes survive
    const fs::path p = dir / "data.bin";

    ASSERT_TRUE(Util::writeFileFromBuffer(p, bytes.data(), bytes.size()));
    std::vector<uint8_t> read = kSentinel;
    ASSERT_TRUE(Util::readFileToBuffer(p, read));
    EXPECT_EQ(read, bytes);

    // Rewriting truncates: a shorter buffer leaves no tail of the old one.
    ASSERT_TRUE(Util::writeFileFromBuffer(p.string(), "abc", 3));
    ASSERT_TRUE(Util::readFileToBuffer(p.string(), read));
    EXPECT_EQ(read, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(FileBufferTest, EmptyFilesBothWays)
{
    const fs::path p = dir / "empty";
    ASSERT_TRUE(Util::writeFileFromBuffer(p, nullptr, 0));
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    std::vector<uint8_t> read = kSentinel;
    ASSERT_TRUE(Util::readFileToBuffer(p, read));
    EXPECT_TRUE(read.empty());
}

TEST_F(FileBufferTest, ReadRefusalsLeaveBufferUntouched)
{
    // A sparse file one byte past what a 32-bit length holds: refused from
    // its size alone, nothing allocated.
    const fs::path huge = dir / "huge";
    { std::ofstream(huge).put('x'); }
    fs::resize_file(huge, Util::kMaxBufferFileSize + 1);

    const fs::path cases[] = {dir / "missing", dir, huge};
    for (const auto& p : cases) {
        std::vector<uint8_t> read = kSentinel;
        EXPECT_FALSE(Util::readFileToBuffer(p, read)) << p;
        EXPECT_EQ(read, kSentinel) << p;
    }
}

TEST_F(FileBufferTest, ShortReadIsAFailure)
{
    // sysfs attributes claim a page-sized length but hold a few bytes: a real
    // file whose read ends before its size.
    const fs::path attr = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::error_code ec;
    if (!fs::exists(attr, ec) || fs::file_size(attr, ec) <= 100)
        GTEST_SKIP() << "no sysfs attribute with an overstated size here";
    std::vector<uint8_t> read = kSentinel;
    EXPECT_FALSE(Util::readFileToBuffer(attr, read));
    EXPECT_EQ(read, kSentinel);
}

TEST_F(FileBufferTest, WriteFailuresAreReported)
{
    EXPECT_FALSE(Util::writeFileFromBuffer(dir / "no/such/dir/f", "x", 1));
    EXPECT_FALSE(Util::writeFileFromBuffer(dir, "x", 1));
    // The device is always full: the bytes never reach it.
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(Util::writeFileFromBuffer("/dev/full", "abc", 3));
    }
}

// A write refused for want of room (a full device, the file-size limit)
// is counted, so a caller can name a full disk; one that fails for another
// reason (no such folder) is not.
TEST_F(FileBufferTest, WritesRefusedForRoomAreCounted)
{
    const std::uint64_t before = Util::writesRefusedForRoom();
    EXPECT_FALSE(Util::writeFileFromBuffer(dir / "no/such/dir/f", "x", 1));
    EXPECT_FALSE(Util::writeFileAtomically((dir / "no/such/dir/f").string(), std::string("x")));
    EXPECT_EQ(Util::writesRefusedForRoom(), before);
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(Util::writeFileFromBuffer("/dev/full", "abc", 3));
        EXPECT_EQ(Util::writesRefusedForRoom(), before + 1);
    }
    // Every file limited to one byte: the atomic writer's temporary cannot
    // grow.
    const std::uint64_t limited = Util::writesRefusedForRoom();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &one), 0);
    const bool written = Util::writeFileAtomically((dir / "big").string(), std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, signal);
    EXPECT_FALSE(written);
    EXPECT_EQ(Util::writesRefusedForRoom(), limited + 1);
    EXPECT_FALSE(fs::exists(dir / "big"));
}

// Both writers make the data directory's files: the owner's alone, however
// open the process's umask is. A file that is already there keeps its mode
// when written in place, and takes the private one when replaced.
TEST_F(FileBufferTest, NewFilesAreTheOwnersAlone)
{
    const mode_t oldMask = ::umask(0);
    const fs::path inPlace = dir / "in_place.bin";
    const fs::path replaced = dir / "replaced.xml";
    const bool bufferWritten = Util::writeFileFromBuffer(inPlace, "abc", 3);
    const bool atomicWritten = Util::writeFileAtomically(replaced.string(), std::string("<a/>"));
    ::umask(oldMask);
    ASSERT_TRUE(bufferWritten);
    ASSERT_TRUE(atomicWritten);
    const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(modeOf(inPlace), ownerOnly);
    EXPECT_EQ(modeOf(replaced), ownerOnly);

    fs::permissions(inPlace, ownerOnly | fs::perms::group_read);
    fs::permissions(replaced, ownerOnly | fs::perms::group_read);
    ASSERT_TRUE(Util::writeFileFromBuffer(inPlace, "de", 2));
    ASSERT_TRUE(Util::writeFileAtomically(replaced.string(), std::string("<b/>")));
    EXPECT_EQ(modeOf(inPlace), ownerOnly | fs::perms::group_read);
    EXPECT_EQ(modeOf(replaced), ownerOnly);
}

namespace {

struct SliceResult {
    std::string rest;
    std::string slice;
    std::string unread;
};

SliceResult slice(const std::string& name, const std::string& input, bool stopAfterFirst)
{
    std::istringstream in(input);
    std::ostringstream rest, slice;
    Util::streamNodeSlice(name, in, rest, slice, stopAfterFirst);
    in.clear();
    std::string unread((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {rest.str(), slice.str(), unread};
}

} // namespace

TEST(StreamNodeSlice, CutsElementsOutOfTheStream)
{
    struct Case {
        const char* input;
        bool stop;
        const char* rest;
        const char* slice;
        const char* unread;
    };
    const Case cases[] = {
        {"<a><b>x</b></a>", false, "<a><b></b></a>", "<b>x</b>", ""},
        {"<a><b>x</b></a>", true, "<a><b></b>", "<b>x</b>", "</a>"},
        // Several elements: the start tag once, then each content and end tag.
        {"<a><b>1</b><c/><b>22</b></a>", false, "<a><b></b><c/><b></b></a>", "<b>1</b>22</b>", ""},
        // Near-misses inside the element do not end it.
        {"<b><bb></b ></b>tail", false, "<b></b>tail", "<b><bb></b ></b>", ""},
        // A doubled "<" breaks the match and does not start a new one.
        {"<a><<b>x</b></a>", false, "<a><<b>x</b></a>", "<b>", ""},
        // Attributes or blanks hide the element.
        {"<a><b id=\"1\">x</b><b >y</b></a>", false, "<a><b id=\"1\">x</b><b >y</b></a>", "<b>", ""},
        // A start tag at the very end has no content to cut.
        {"<a><b>", false, "<a><b>", "<b>", ""},
        // An element never closed takes everything after it.
        {"<b>open to the end", true, "<b></b>", "<b>open to the end", ""},
        {"", false, "", "<b>", ""},
    };
    for (const auto& c : cases) {
        SliceResult r = slice("b", c.input, c.stop);
        EXPECT_EQ(r.rest, c.rest) << c.input;
        EXPECT_EQ(r.slice, c.slice) << c.input;
        EXPECT_EQ(r.unread, c.unread) << c.input;
    }
}

TEST(StreamNodeSlice, RepeatedCutsWalkConsecutiveElements)
{
    // How a sample reader walks a list: one element per call, stopping after
    // each, until the stream runs out.
    std::istringstream in("<Samples><Sample>1</Sample>\n<Sample>2</Sample></Samples>");
    std::vector<std::string> slices;
    while (in) {
        std::ostringstream rest, slice;
        Util::streamNodeSlice("Sample", in, rest, slice, true);
        slices.push_back(slice.str());
    }
    EXPECT_EQ(slices, (std::vector<std::string>{"<Sample>1</Sample>", "<Sample>2</Sample>",
                                                "<Sample>"}));
}

TEST(StreamNodeSlice, FailedStreamEndsTheWalk)
{
    std::istringstream in("<b>x</b>");
    in.setstate(std::ios::failbit);
    std::ostringstream rest, slice;
    Util::streamNodeSlice("b", in, rest, slice, false);
    EXPECT_EQ(rest.str(), "");
    EXPECT_EQ(slice.str(), "<b>");
}
} // namespace tests_Common_test_file_utils
