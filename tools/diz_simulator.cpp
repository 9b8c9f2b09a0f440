// Runs the DIZ device simulator for manual sessions: it listens on 127.0.0.1
// at a free port, prints the port, plays a scripted wrist computer (identity,
// alive test, clock, battery, memories; every other request gets an empty
// acknowledgement) and runs until interrupted or until standard input closes.
// With --dravik it also plays the wrist family's log memory: two exercises in
// its PMEM ring (slice, record and raw-memory commands) and an external flash
// whose FAT volume holds them as "CVPMEM.DAT".
//
// With --update-mode it also acts out a firmware update: SYSTEM / RESET and
// UPDATE_MODE are acknowledged and the link closed behind the answer; after
// UPDATE_MODE the device answers as "BSL" (same serial) and takes an upload
// (FIRMWARE / UPLOAD_START with the image's 32-byte header, then the pieces);
// a reset after a complete upload installs the image, and the device answers
// as the application again with the version the image's header carries.
//
// The first line of output is "port N"; scripts/run reads it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/DravikFamilyScript.h"
#include "support/PMemRecordPacker.h"
#include "support/UpdateModeWrist.h"
#include "StopSignals.h"

namespace {
constexpr std::chrono::milliseconds kReportInterval{50};

// A short exercise: descriptors, header (the "2.0" layout) and a minute of
// samples.
TestSupport::DravikFamilyScript::Exercise exercise(uint8_t day)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(kHeader20, 2014, 5, day, 10, 0, 0);
    header.u32(kHeader20.logItemCount, 60);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < 60; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
    return records;
}
} // namespace

int main(int argc, char** argv)
{
    using TestSupport::DizSimulator;
    DizSimulator::Stack stack = DizSimulator::Stack::UsbFrame;
    bool dravik = false;
    bool updateMode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dravik") {
            dravik = true;
        } else if (arg == "--update-mode") {
            updateMode = true;
        } else if (arg == "--serial") {
            stack = DizSimulator::Stack::SerialFrameCrc32;
        } else if (arg == "--usb") {
            stack = DizSimulator::Stack::UsbFrame;
        } else {
            std::fprintf(stderr, "usage: %s [--usb | --serial] [--dravik] [--update-mode]\n"
                                 "  --usb     stack \"UsbFrame\", \"DIZ\" (default)\n"
                                 "  --serial  stack \"SerialFrame\", \"CRC32Protocol\", \"DIZ\"\n"
                                 "  --dravik  the wrist family's log memory with two exercises\n"
                                 "  --update-mode  update mode, firmware upload and restart\n",
                         argv[0]);
            return 2;
        }
    }

    const Tools::StopSignals stop;

    DizSimulator simulator(stack);
    const TestSupport::DizDeviceScript::Identity identity;
    TestSupport::DizDeviceScript script(simulator, identity);
    std::unique_ptr<TestSupport::DravikFamilyScript> family;
    if (dravik) {
        using TestSupport::DravikFamilyScript;
        family = std::make_unique<DravikFamilyScript>(simulator);
        family->setExercises({exercise(1), exercise(2)});
        // A log area of 1.3 MiB: the memory up to the ring and its slices.
        family->setExtFlash(DravikFamilyScript::fatImage(
            0x150000, "CVPMEM.DAT", family->pmemPrefix(DravikFamilyScript::kLogAreaStart + 4096)));
    }
    // ---- update mode ----
    std::unique_ptr<TestSupport::UpdateModeWrist> firmware;
    if (updateMode) {
        DizSimulator::Fault restarting;
        restarting.id = DIZ_MSG_ID_SYSTEM;
        restarting.closeAfterReply = true;
        simulator.addFault(restarting);
        firmware = std::make_unique<TestSupport::UpdateModeWrist>(
            simulator, DizVersion(identity.software[0], identity.software[1],
                                  uint16_t(identity.software[2] | identity.software[3] << 8)));
        simulator.setResponder(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE,
                               [&script, identity](const DizPacket&) {
                                   TestSupport::DizDeviceScript::Identity bsl = identity;
                                   bsl.name = "BSL";
                                   std::copy(bsl.bootloader, bsl.bootloader + 4, bsl.software);
                                   script.setIdentity(bsl);
                                   std::printf("restarting into the boot loader (\"BSL\")\n");
                                   return std::optional<DizSimulator::Reply>(DizSimulator::Reply());
                               });
        firmware->setResetObserver([&script, &firmware, identity]() {
            const DizVersion version = firmware->applicationVersion();
            TestSupport::DizDeviceScript::Identity application = identity;
            application.software[0] = version.major;
            application.software[1] = version.minor;
            application.software[2] = uint8_t(version.build & 0xFF);
            application.software[3] = uint8_t(version.build >> 8);
            script.setIdentity(application);
            const auto uploads = firmware->uploads();
            std::printf("restarting as the application, software %u.%u.%u (%zu uploads, %zu bytes in the last)\n",
                        unsigned(version.major), unsigned(version.minor), unsigned(version.build),
                        uploads.size(), uploads.empty() ? std::size_t(0) : uploads.back().data().size());
        });
    }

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
