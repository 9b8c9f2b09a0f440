// The dive log walk's fuzz target keeps a folder in the temporary folder for
// its run. A run stopped by Ctrl-C (a fuzzing run then ends without its
// destructors; the replay dies of the signal) leaves nothing there either.

#include "support/ChildProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef FUZZ_REPLAY_PROGRAM

namespace tests_Dive_test_zaltor_walk_replay_stop {
namespace {

namespace fs = std::filesystem;

bool isEmpty(const fs::path& directory)
{
    return fs::directory_iterator(directory) == fs::directory_iterator();
}

TEST(ZaltorWalkReplay, StoppedByCtrlCItLeavesNothingInTheTemporaryFolder)
{
    std::string pattern = (fs::temp_directory_path() / "zaltor-stop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    struct Remove {
        fs::path path;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{root};
    const fs::path temporary = root / "tmp";
    const fs::path corpus = root / "corpus";
    fs::create_directories(temporary);
    fs::create_directories(corpus);
    // Enough inputs that the run is still going when the signal comes.
    for (int i = 0; i < 400; ++i)
        for (const auto& seed : fs::directory_iterator(ZALTOR_WALK_CORPUS))
            fs::copy_file(seed.path(), corpus / (std::to_string(i) + "-" + seed.path().filename().string()));

    TestSupport::ChildProgram::Start start;
    start.program = FUZZ_REPLAY_PROGRAM;
    start.args = {"fuzz_replay", "zaltor_walk", corpus.string()};
    start.environment = {"TMPDIR=" + temporary.string()};
    start.directory = "/";
    start.asTerminal = true;
    TestSupport::ChildProgram program(start);
    ASSERT_GT(program.pid(), 0);
    // The run's folder is there: the run has begun.
    while (isEmpty(temporary)) {
        ASSERT_FALSE(program.wait(std::chrono::milliseconds(1)).has_value()) << program.output();
        std::this_thread::yield();
    }
    // As a terminal sends it: to the whole group.
    program.signal(SIGINT, true);
    const auto status = program.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, -SIGINT) << "the run ended before the signal; output: " << program.output();
    ASSERT_TRUE(program.readToEnd(30000));
    // The folder goes a moment after the run: its remover wakes only when
    // the run's end closes their pipe, and a terminal hung up by the run's
    // end says nothing of when the remover is done. The bound only stops a
    // broken build from hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!isEmpty(temporary) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(isEmpty(temporary)) << fs::directory_iterator(temporary)->path();
}

} // namespace
} // namespace tests_Dive_test_zaltor_walk_replay_stop

#endif
