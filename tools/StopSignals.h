#pragma once

// How the manual-run programs end: SIGINT, SIGTERM, or standard input
// closing (so a parent process can stop one by closing the pipe).

#include <cstdio>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace Tools {

class StopSignals {
public:
    // Blocks the stop signals in the calling thread; construct it before any
    // thread starts so that only wait() below receives them.
    StopSignals()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }

    // Sends SIGTERM to this process once standard input reaches its end.
    static void stopWhenStdinCloses()
    {
        std::thread([] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }

    // Returns the stop signal once one arrives.
    int wait() const
    {
        int signal = 0;
        sigwait(&m_signals, &signal);
        return signal;
    }

private:
    sigset_t m_signals;
};

} // namespace Tools
