#pragma once

// An X server of its own (Xvfb) for a program that must draw on a real
// display: the server picks a free display number and says which (no fixed
// number), and is ended with this object. Header-only, for the programs'
// own tests and the benchmarks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace TestSupport {

class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(ready[1], 3); // dup2 drops close-on-exec
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The server writes the number once it accepts clients.
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mPid > 0 && std::chrono::steady_clock::now() < end) {
            pollfd wait{ready[0], POLLIN, 0};
            if (::poll(&wait, 1, 200) < 0 && errno != EINTR)
                break;
            char c;
            const ssize_t got = wait.revents ? ::read(ready[0], &c, 1) : 0;
            if (got < 0 && errno == EINTR)
                continue;
            if (wait.revents && got <= 0)
                break;
            if (got == 1 && c == '\n')
                break;
            if (got == 1)
                number.push_back(c);
        }
        ::close(ready[0]);
        if (!number.empty())
            mName = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when no server could be started (no Xvfb).
    const std::string& name() const { return mName; }

private:
    pid_t mPid = -1;
    std::string mName;
};

} // namespace TestSupport
