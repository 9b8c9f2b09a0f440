#pragma once

// How the manual-run programs end: SIGINT, SIGTERM, or standard input
// closing (so a parent process can stop one by closing the pipe).
//
// The signals are caught by a handler that writes one byte into a pipe, and
// wait() reads that pipe. Whichever thread the kernel hands a signal to
// (a program's peers start threads of their own, some before this object
// exists, and those do not have the signals blocked), the handler runs there
// and the waiting thread wakes at once. A flag read by one thread, or
// sigwait in one thread with the signals blocked only in the threads made
// after it, leaves a signal delivered elsewhere unnoticed.

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Tools {

class StopSignals {
public:
    // Installs the handlers; one object per program, made before it waits.
    StopSignals()
    {
        if (::pipe2(pipeFds(), O_CLOEXEC) != 0) {
            // Then the signals keep their default: they end the program.
            std::perror("pipe2");
            pipeFds()[0] = pipeFds()[1] = -1;
            return;
        }
        struct sigaction action {};
        action.sa_handler = &StopSignals::onSignal;
        sigemptyset(&action.sa_mask);
        // Other threads' interrupted calls go on as if nothing happened.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // A signal blocked in this thread would still reach the others; it
        // must not stay blocked in the threads made from here on either.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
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
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    // Returns the stop signal once one arrives (at once when one arrived
    // since this object was made).
    int wait() const
    {
        unsigned char signal = 0;
        for (;;) {
            const ssize_t n = ::read(pipeFds()[0], &signal, 1);
            if (n == 1)
                return signal;
            if (n < 0 && errno == EINTR)
                continue;
            // No pipe: the signals' default ends the program.
            ::pause();
        }
    }

private:
    static int* pipeFds()
    {
        static int fds[2] = {-1, -1};
        return fds;
    }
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
