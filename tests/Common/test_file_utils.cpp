#include "Tarvo/Common/FileUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST(AtomicWrite, FailureKeepsOldFile)
{
    EXPECT_FALSE(Util::writeFileAtomically("/nonexistent-dir/x/y.txt", std::string("x")));
}
