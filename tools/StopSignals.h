#pragma once

// How the manual-run programs end: SIGINT, SIGTERM, or standard input
// closing (so a parent process can stop one by closing the pipe).
//
// The object is made before the program's peers start their threads. It
// blocks the stop signals in the making thread, so every thread started
// afterwards inherits the block and the kernel can hand a stop signal only
// to wait(), which lets them in for the length of its ppoll. A thread that
// existed before (a library's own) may still take one: the handler writes
// one byte into a pipe that wait() watches, so that case wakes it too.
//
// A sanitizer's runtime defers a handler while the thread that took the
// signal sits in an ordinary system call, which SA_RESTART then restarts:
// a thread parked in read() or accept() would hold the signal for good.
// Taking the signals only inside ppoll keeps them out of such calls.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace Tools {

class StopSignals {
public:
    // Installs the handler and blocks the signals in the calling thread and
    // every thread it starts from here on.
    StopSignals()
    {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        if (::pipe2(pipeFds(), O_CLOEXEC) != 0) {
            // Then the signals keep their default: they end the program.
            std::perror("pipe2");
            pipeFds()[0] = pipeFds()[1] = -1;
            ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            return;
        }
        struct sigaction action {};
        action.sa_handler = &StopSignals::onSignal;
        sigemptyset(&action.sa_mask);
        // Other threads' interrupted calls go on as if nothing happened.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        ::pthread_sigmask(SIG_BLOCK, &signals, &m_waitMask);
        sigdelset(&m_waitMask, SIGINT);
        sigdelset(&m_waitMask, SIGTERM);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Sends SIGTERM to this process once standard input reaches its end.
    // The reader uses read(2), not stdio: a thread left inside fread on
    // stdin could hold the stream's lock while exit() flushes the streams.
    static void stopWhenStdinCloses()
    {
        std::thread([] {
            char buffer[256];
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            inputEndedFlag().store(true);
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    // Whether the stop came from standard input's end (closed, or never
    // open: "< /dev/null", a script without a terminal), which the program
    // tells, as the user may not know that it listens there.
    static bool inputEnded() { return inputEndedFlag().load(); }

    // Returns the stop signal once one arrives (at once when one arrived
    // since this object was made). Call it from the thread that made it.
    int wait() const
    {
        if (pipeFds()[0] < 0) {
            // No pipe: the signals' default ends the program.
            for (;;)
                ::pause();
        }
        for (;;) {
            pollfd ready{pipeFds()[0], POLLIN, 0};
            const int n = ::ppoll(&ready, 1, nullptr, &m_waitMask);
            if (n < 0 && errno != EINTR) {
                std::perror("ppoll");
                return SIGTERM;
            }
            if (n <= 0)
                continue;
            unsigned char signal = 0;
            if (::read(pipeFds()[0], &signal, 1) == 1)
                return signal;
        }
    }

private:
    static std::atomic<bool>& inputEndedFlag()
    {
        static std::atomic<bool> ended{false};
        return ended;
    }
    static int* pipeFds()
    {
        static int fds[2] = {-1, -1};
        return fds;
    }
    sigset_t m_waitMask {};

    // Only async-signal-safe calls: write(2), errno saved.
    static void onSignal(int number)
    {
        const int saved = errno;
        const unsigned char byte = static_cast<unsigned char>(number);
        if (pipeFds()[1] >= 0)
            (void)!::write(pipeFds()[1], &byte, 1);
        errno = saved;
    }
};

} // namespace Tools
