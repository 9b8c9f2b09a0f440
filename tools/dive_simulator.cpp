// A simulated CSP or RUZ dive computer behind a pseudo-terminal, for manual
// runs: prints the slave device path and answers until the input ends
// (Ctrl-D) or the process is interrupted.
//
//   dive_simulator [csp|ruz] [model-code]

#include "support/DiveSimulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
} // namespace

int main(int argc, char** argv)
{
    using TestSupport::DiveSimulator;
    const bool ruz = argc > 1 && std::strcmp(argv[1], "ruz") == 0;
    if (argc > 1 && !ruz && std::strcmp(argv[1], "csp") != 0) {
        std::cerr << "usage: " << argv[0] << " [csp|ruz] [model-code]\n";
        return 2;
    }
    const int code = argc > 2 ? std::atoi(argv[2]) : (ruz ? 12 : 28);

    DiveSimulator::Script script;
    const uint8_t serial[4] = {12, 34, 56, 78};
    if (ruz) {
        script.setRuzIdentity(static_cast<uint8_t>(code), 3, serial);
        DiveSimulator::Bytes profile(70);
        for (std::size_t i = 0; i < profile.size(); ++i)
            profile[i] = static_cast<uint8_t>(i);
        script.profiles.push_back(profile);
    } else {
        script.modelCode = static_cast<uint8_t>(code);
        script.setCspSerial(code >= 25 ? 36 : 35, serial);
    }

    DiveSimulator simulator(ruz ? DiveSimulator::Protocol::Ruz : DiveSimulator::Protocol::Csp,
                            script);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << simulator.slavePath() << std::endl;

    char c;
    while (!g_stop && ::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::cerr << simulator.requestCount() << " requests received\n";
    return 0;
}
