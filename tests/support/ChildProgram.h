#pragma once

// A program a test runs as a child process: started with exactly the
// arguments and environment the test gives, its standard output (and, when
// asked, its standard error) read here through a pipe, its end waited for
// with a bound. Whatever is left of it when the test ends is killed. Also
// the whole-file reads and writes the tests make of what such a program
// reads and leaves behind.
//
// Header-only: the programs' own tests link no test support library.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class ChildProgram {
public:
    struct Start {
        std::string program;                  // the file executed
        std::vector<std::string> args;        // argv, the program's name first
        std::vector<std::string> environment; // "NAME=value", all of it
        std::filesystem::path directory;      // the working directory
        // A session of its own (so the test can signal or kill every
        // process it starts), standard error into the same pipe, and a
        // standard input the test holds open: as a terminal runs it.
        bool asTerminal = false;
    };

    explicit ChildProgram(Start start) : mOwnSession(start.asTerminal)
    {
        int out[2] = {-1, -1}, in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (start.asTerminal && ::pipe2(in, O_CLOEXEC) != 0))
            return;
        std::vector<char*> argv, envp;
        for (auto& a : start.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : start.environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            if (start.asTerminal) {
                ::setsid();
                ::dup2(in[0], STDIN_FILENO);
            }
            ::dup2(out[1], STDOUT_FILENO);
            if (start.asTerminal)
                ::dup2(out[1], STDERR_FILENO);
            ::chdir(start.directory.c_str());
            ::execve(start.program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        mOut = out[0];
        if (start.asTerminal) {
            ::close(in[0]);
            mIn = in[1];
        }
    }
    ~ChildProgram()
    {
        if (mPid > 0) {
            // Whatever is left of a failed test goes with it.
            if (mOwnSession)
                ::kill(-mPid, SIGKILL);
            else if (!mExited)
                ::kill(mPid, SIGKILL);
            if (!mExited)
                ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            ::close(mOut);
        if (mIn >= 0)
            ::close(mIn);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& output() const { return mText; }

    // Reads the output until it holds `part`.
    bool waitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (mText.find(part) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return mText.find(part) != std::string::npos;
        }
        return true;
    }
    // The exit status (-signal for a death by signal), or none within the
    // limit; what the program wrote before its end is in the output.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mExited = true;
                while (readSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            readSome(20);
        }
        return std::nullopt;
    }
    // Closes the standard input the test holds (asTerminal), as the end of
    // a script's input or a closed terminal does.
    void closeInput()
    {
        if (mIn >= 0)
            ::close(mIn);
        mIn = -1;
    }
    // To the program, or to every process of its group.
    void signal(int number, bool wholeGroup = false) { ::kill(wholeGroup ? -mPid : mPid, number); }

    // True at the end of the output (no process holds it any more).
    bool readToEnd(int timeoutMs)
    {
        for (;;) {
            const int n = readChunk(timeoutMs);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    bool readSome(int timeoutMs) { return readChunk(timeoutMs) > 0; }
    // Bytes read; 0 at the end of the output; -1 when nothing came in time.
    int readChunk(int timeoutMs)
    {
        if (mAtEnd)
            return 0;
        pollfd p{mOut, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        char buffer[4096];
        const ssize_t n = ::read(mOut, buffer, sizeof buffer);
        if (n <= 0) {
            mAtEnd = true;
            return 0;
        }
        mText.append(buffer, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }

    const bool mOwnSession;
    pid_t mPid = -1;
    int mOut = -1;
    int mIn = -1;
    bool mExited = false;
    bool mAtEnd = false;
    std::string mText;
};

} // namespace TestSupport
