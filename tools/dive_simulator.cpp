// A simulated CSP or RUZ dive computer behind a pseudo-terminal, for manual
// runs: prints the slave device path and answers until the input ends
// (Ctrl-D) or the process is interrupted.
//
//   dive_simulator [csp|ruz] [model-code]
//   dive_simulator --model KEY [--dives N] [--pace]
//
// --model plays a Marlo-upgrade dive computer of that class key
// ("UlvoDevice", "RimoXDevice", "SelvaXDevice" or "NuvexTDevice"): its
// identity answer, and a memory whose log ring holds N dives (default 3)
// with the model's own log headers, cycling through its header versions.
// The second line of output then reads "model NAME serial SERIAL dives N"
// (scripts/run reads the serial). --pace paces the line at 115200 baud 8N1
// (11520 bytes a second over both directions), as the cable would.
//
// The 32 KiB models "Rimo", "Selva", "Nuvex", "Nerith" and "Kestrum3" play
// the same way with their own headers (N at most 30); --pace then paces the
// line at their 9600 baud (960 bytes a second).
// --model RUZDevice plays an RUZ dive computer (a Kestrum, N profiles);
// --pace then paces its line at 2400 baud with parity (11 bits a byte).

#include "StopSignals.h"
#include "support/DiveSimulator.h"
#include "support/FirstGenDiveImage.h"
#include "support/MarloDiveImage.h"
#include "support/RuzProfiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {
int usage(const char* program)
{
    std::cerr << "usage: " << program << " [csp|ruz] [model-code]\n"
              << "       " << program << " --model KEY [--dives N] [--pace]\n"
              << "  KEY: UlvoDevice, RimoXDevice, SelvaXDevice, NuvexTDevice,\n"
              << "       Rimo, Selva, Nuvex, Nerith, Kestrum3 or RUZDevice\n";
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    using TestSupport::DiveSimulator;
    namespace Marlo = TestSupport::MarloDives;
    // Each model answers with a serial of its own (its model code last), so
    // that runs of different models are different devices of the library.
    uint8_t serial[4] = {12, 34, 56, 78};
    const auto serialOf = [&serial](int code) { serial[3] = static_cast<uint8_t>(code % 100); };

    DiveSimulator::Script script;
    bool ruz = false;
    bool pace = false;
    namespace FirstGen = TestSupport::FirstGenDives;
    const Marlo::ModelInfo* model = nullptr;
    const FirstGen::ModelInfo* firstGen = nullptr;
    const char* modelName = nullptr;
    std::size_t paceRate = DiveSimulator::kRate115200;
    bool ruzModel = false;
    TestSupport::RuzProfiles::Model ruzDives;
    int dives = 3;
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--model" && i + 1 < argc && std::strcmp(argv[i + 1], "RUZDevice") == 0) {
                ruzModel = true;
                ++i;
            } else if (arg == "--model" && i + 1 < argc) {
                model = Marlo::findModel(argv[++i]);
                firstGen = FirstGen::findModel(argv[i]);
                if (!model && !firstGen) {
                    std::cerr << argv[0] << ": unknown model '" << argv[i] << "'\n";
                    return usage(argv[0]);
                }
            } else if (arg == "--dives" && i + 1 < argc) {
                dives = std::atoi(argv[++i]);
                if (dives < 0 || dives > 60)
                    return usage(argv[0]);
            } else if (arg == "--pace") {
                pace = true;
            } else {
                return usage(argv[0]);
            }
        }
        if (ruzModel) {
            ruz = true;
            ruzDives.code = 12;
            ruzDives.dives = TestSupport::RuzProfiles::standardDives(dives);
            script = TestSupport::RuzProfiles::script(ruzDives);
            paceRate = TestSupport::RuzProfiles::kRate2400;
        } else if (model) {
            script.modelCode = model->code;
            serialOf(model->code);
            script.eeprom = Marlo::memoryImage(model->model, Marlo::standardDives(model->model, dives), serial);
            modelName = model->name;
        } else if (firstGen) {
            if (dives > 30)
                return usage(argv[0]);
            script.modelCode = firstGen->code;
            serialOf(firstGen->code);
            script.eeprom =
                FirstGen::memoryImage(firstGen->model, FirstGen::standardDives(firstGen->model, dives), serial);
            modelName = firstGen->name;
            paceRate = FirstGen::kRate9600;
        } else {
            return usage(argv[0]);
        }
    } else {
        ruz = argc > 1 && std::strcmp(argv[1], "ruz") == 0;
        if (argc > 1 && !ruz && std::strcmp(argv[1], "csp") != 0)
            return usage(argv[0]);
        const int code = argc > 2 ? std::atoi(argv[2]) : (ruz ? 12 : 28);
        serialOf(code);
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
    }

    // "kill N" unplugs the simulated computer: whichever of the simulator's
    // threads the signal reaches, the wait below ends and the line closes.
    const Tools::StopSignals stop;
    DiveSimulator simulator(ruz ? DiveSimulator::Protocol::Ruz : DiveSimulator::Protocol::Csp, script);
    if (pace)
        simulator.setThrottle(paceRate);
    std::cout << simulator.slavePath() << std::endl;
    if (ruzModel)
        std::cout << "model Kestrum serial " << TestSupport::RuzProfiles::serialText(ruzDives) << " dives " << dives
                  << std::endl;
    if (modelName) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d", serial[0], serial[1], serial[2], serial[3]);
        std::cout << "model " << modelName << " serial " << text << " dives " << dives << std::endl;
    }

    Tools::StopSignals::stopWhenStdinCloses();
    stop.wait();
    // Unplugged at once: a host in the middle of a read must see the line
    // go, not have it served to the end while the counts wait for quiet.
    simulator.unplug();
    std::cerr << simulator.requestCount() << " requests received, " << simulator.bytesMoved()
              << " bytes moved\n";
    return 0;
}
