// Runs the DIZ device simulator for manual sessions: it listens on 127.0.0.1
// at a free port, prints the port, plays a scripted wrist computer (identity,
// alive test, clock, battery, memories; every other request gets an empty
// acknowledgement) and runs until interrupted or until standard input closes.
//
// The first line of output is "port N"; scripts/run reads it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "StopSignals.h"

namespace {
constexpr std::chrono::milliseconds kReportInterval{50};
}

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

    const Tools::StopSignals stop;

    DizSimulator simulator(stack);
    const TestSupport::DizDeviceScript::Identity identity;
    TestSupport::DizDeviceScript script(simulator, identity);
    std::printf("port %u\n", static_cast<unsigned>(simulator.port()));
    std::printf("simulating \"%s\", serial %s, software %u.%u.%u\n", identity.name.c_str(),
                identity.serial.c_str(), unsigned(identity.software[0]), unsigned(identity.software[1]),
                unsigned(identity.software[2] | (identity.software[3] << 8)));
    std::fflush(stdout);

    Tools::StopSignals::stopWhenStdinCloses();

    // Shows what the host does: connections and each request by name.
    std::atomic<bool> stopping{false};
    std::thread reporter([&simulator, &stopping] {
        bool wasConnected = false;
        std::size_t shown = 0;
        while (!stopping.load()) {
            // A host connects before it sends anything.
            const bool isConnected = simulator.connected();
            if (isConnected && !wasConnected)
                std::printf("host connected\n");
            const std::vector<DizPacket> received = simulator.received();
            for (; shown < received.size(); ++shown) {
                const DizHeader& header = received[shown].header;
                if ((header.flags & DIZ_FLAG_ACK) == 0 && header.errorFlags == 0)
                    std::printf("request %s\n", dizMessageName(header.id, header.subId).c_str());
            }
            if (!isConnected && wasConnected)
                std::printf("host disconnected\n");
            wasConnected = isConnected;
            std::fflush(stdout);
            std::this_thread::sleep_for(kReportInterval);
        }
    });

    stop.wait();
    stopping.store(true);
    reporter.join();
    std::printf("stopped, %zu messages received\n", simulator.received().size());
    return 0;
}
