// Runs the DIZ device simulator for manual sessions: it listens on 127.0.0.1
// at a free port, prints the port, answers every request with an empty
// acknowledgement and runs until interrupted or until standard input closes.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "support/DizSimulator.h"

int main(int argc, char** argv)
{
    using TestSupport::DizSimulator;
    DizSimulator::Stack stack = DizSimulator::Stack::UsbFrame;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serial") {
            stack = DizSimulator::Stack::SerialFrameCrc32;
        } else if (arg == "--usb") {
            stack = DizSimulator::Stack::UsbFrame;
        } else {
            std::fprintf(stderr, "usage: %s [--usb | --serial]\n"
                                 "  --usb     stack \"UsbFrame\", \"DIZ\" (default)\n"
                                 "  --serial  stack \"SerialFrame\", \"CRC32Protocol\", \"DIZ\"\n",
                         argv[0]);
            return 2;
        }
    }

    // Block the stop signals before any thread starts so that only sigwait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DizSimulator simulator(stack);
    std::printf("port %u\n", static_cast<unsigned>(simulator.port()));
    std::fflush(stdout);

    // Standard input closing also ends the run, so a parent process can stop
    // the simulator by closing the pipe.
    std::thread stdinWatch([] {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
        kill(getpid(), SIGTERM);
    });
    stdinWatch.detach();

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("stopped, %zu messages received\n", simulator.received().size());
    return 0;
}
