// A child that dies by a fatal signal leaves its crash file and still dies by
// that signal.

#include "Desktop/DesktopTestSupport.h"
#include "src/GUI/Zembrin2/CrashReport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tests_Desktop_test_desktop_crash_report {
using namespace DesktopTest;

// For each of the two signals, a forked child installs the crash report into its own folder and
// raises the signal, so the parent can check how the child died and which single file it left.
TEST(DesktopCrashReport, FatalSignalLeavesAnOwnerOnlyFileAndDiesByTheSignal)
{
    TempHome home;
    for (int sig : {SIGSEGV, SIGABRT}) {
        const std::string folder = home.path + "/crash" + std::to_string(sig);
        std::filesystem::create_directories(folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit 3 means the install failed and exit 4 means the signal did not kill the child;
            // the parent prints either code when WIFSIGNALED is false.
            if (!Zembrin::installCrashReport(folder, "2.4.89"))
                ::_exit(3);
            ::raise(sig);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        EXPECT_EQ(name.rfind("crash-20", 0), 0u) << name;
        // Only the length of the sample name is compared, so any timestamp of that shape passes.
        EXPECT_EQ(name.size(), std::string("crash-2026-12-14T103700Z.txt").size()) << name;
        struct stat info {};
        ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
        // 0600 lets the owner read and write, and gives group and others nothing.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string text = readText(files[0].string());
        EXPECT_EQ(text.rfind("signal " + std::to_string(sig) + "\nversion 2.4.89\nbacktrace:\n", 0), 0u) << text;
        // The header alone is 36 bytes for signal 11 (10 + 15 + 11), so more than 40 means lines
        // follow it.
        EXPECT_GT(text.size(), 40u) << "the backtrace has frames";
    }
}
} // namespace tests_Desktop_test_desktop_crash_report
