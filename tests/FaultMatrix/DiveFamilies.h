#pragma once

// The serial dive families the fault runners share: what each device holds
// (its simulator script, the serial it is filed under, its dives), the end
// to end rig around the dive simulator with a device that can be plugged in
// again, and the snapshot of what a sync left.

#include "CaseRunner.h"
#include "Sync/SerialDiveSyncRig.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "support/DiveSimulator.h"
#include "support/FirstGenDiveImage.h"
#include "support/MarloDiveImage.h"
#include "support/RuzProfiles.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace DiveMatrix {

using FaultMatrix::Snapshot;
using TestSupport::DiveSimulator;
using Bytes = std::vector<uint8_t>;
namespace Marlo = TestSupport::MarloDives;
namespace FirstGen = TestSupport::FirstGenDives;
namespace Ruz = TestSupport::RuzProfiles;

inline const std::string kAppKey = "AppKeyDf5Mm3Xx8";
inline const std::string kEmail = "dive.matrix@example.org";
inline const std::string kUserKey = "UserKeyDf2Qq7";
inline const uint8_t kSerialBytes[4] = {12, 34, 56, 78};

inline std::string digest(const Bytes& bytes)
{
    return std::to_string(bytes.size()) + ":" +
           std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
}

// What the device holds: its script, the serial number it is filed under,
// and how many dives of their own it holds.
struct DiveFamily {
    std::string name;
    DiveSimulator::Protocol protocol = DiveSimulator::Protocol::Csp;
    std::function<DiveSimulator::Script()> script;
    std::string serial;
    std::size_t dives = 0;
    // The requests of the memory read (only four of its pieces are struck).
    uint8_t memoryRead = 0;
    std::size_t every = 1;
    // The one devices-mapping entry kept, when not all of them.
    std::string mapOnly;
};

// The serial dive rig, with a device that can be plugged in again.
class DiveRig : public SyncTest::SerialDiveSyncRig {
public:
    DiveRig(const DiveFamily& family) : m_family(family)
    {
        sim = std::make_unique<DiveSimulator>(family.protocol, family.script());
        useUser(kAppKey, kEmail, kUserKey);
        // The entries' turn-around rests are recorded, not slept.
        recordLinePauses();
        if (!family.mapOnly.empty())
            mapOnly(family.mapOnly);
    }
    ~DiveRig() { tearDown(); }

    // How long the rig waits for the device to be found or lost. Discovery
    // finds it at its first listing, in a tenth of a second, and within a
    // second under the address sanitizer on a machine loaded three times
    // over; the bound only says when to give up, so it is the one the
    // loaded rigs give a whole sync (the Veko and Corvane rigs' 120 s), and
    // a slow machine is not taken for a device that is never found.
    static constexpr std::chrono::seconds kFoundLimit{120};

    bool open()
    {
        start();
        return !::testing::Test::HasFatalFailure() && client.log.waitFor("deviceConnected", 1, kFoundLimit);
    }

    // Why a wait for the device ran out: whether the device was asked
    // anything at all (its line was never listed or opened) or was asked
    // and never taken (its identification or its adoption failed).
    std::string notFound() const
    {
        return "no device within " + std::to_string(kFoundLimit.count()) + " s; the device had received " +
               std::to_string(sim ? sim->requestCount() : 0) + " requests";
    }

    int syncOnce() { return sync(); }

    // The device found again: its line taken off the listing until the
    // device is known lost, then a device of the same memory on a new line.
    bool replug() { return replug(sim->scriptNow()); }

    // The same with a device that holds `memory` when it comes back (what
    // was done to it while it was off the cable).
    bool replug(const DiveSimulator::Script& memory)
    {
        auto* serial = dynamic_cast<Vuduzudad::SerialPortHost*>(
            Vuduzudad::PortManager::appInstance().getPortHost(Vuduzudad::PORT_TYPE_SERIAL));
        if (serial == nullptr)
            return false;
        const std::size_t connected = client.log.count("deviceConnected");
        const std::size_t lost = client.log.count("deviceDisconnected");
        serial->lister().setExtraPaths({});
        const std::size_t lostWanted = std::max(lost, connected);
        if (!client.log.waitFor("deviceDisconnected", lostWanted, kFoundLimit))
            return false;
        sim.reset();
        sim = std::make_unique<DiveSimulator>(m_family.protocol, memory);
        serial->lister().setExtraPaths({sim->slavePath()});
        return client.log.waitFor("deviceConnected", connected + 1, kFoundLimit);
    }

    std::shared_ptr<EndDevice> device() const { return engine->getCurrentDevice(); }

    // The program ends and starts again on the same data folder, its data
    // folder first made what `whileDown` leaves (say, what a kill left);
    // the device, holding what it holds, is found again.
    bool restart(const std::function<void()>& whileDown = {})
    {
        const DiveSimulator::Script memory = sim->scriptNow();
        tearDown();
        if (whileDown)
            whileDown();
        sim = std::make_unique<DiveSimulator>(m_family.protocol, memory);
        client.log.clear();
        return open();
    }

    using SerialDiveSyncRig::client;
    using SerialDiveSyncRig::data;
    using SerialDiveSyncRig::dir;
    using SerialDiveSyncRig::sim;

private:
    DiveFamily m_family;
};

// The device's memory, the library's dives by their own key, and each stored
// dive's content (the load's work).
inline Snapshot snapshot(const DiveFamily& family, DiveRig& rig, std::size_t firstCall)
{
    Snapshot s;
    s.stores["memory"] = digest(rig.sim->scriptNow().eeprom);
    auto& library = Tarvo::LogLibrary::appInstance();
    for (const auto& [key, entry] : library.getDeviceLogs(family.serial)) {
        if (key != "Log")
            continue;
        // A dive is known by its own key: the one its entry holds, else the
        // entry's (a start with the dive's checksum); never its start alone.
        const std::string time = entry.get<std::string>("LogTime", "");
        const std::string id = entry.get<std::string>("DiveKey", time);
        s.libraryLogs.insert(id);
        boost::property_tree::ptree log;
        std::string content = "(unreadable)";
        if (library.loadLog(family.serial, time, log)) {
            std::ostringstream out;
            boost::property_tree::write_xml(out, log);
            const std::string text = out.str();
            content = digest(Bytes(text.begin(), text.end()));
        }
        s.stores["dive " + id] = content;
        s.storeStep["dive " + id] = 0;
    }
    FaultMatrix::readReport(rig.client.log.calls(), firstCall, s);
    return s;
}

// ---- the device content ----------------------------------------------------------

// Five dives: one of its own, two of one start, two whose start the device
// lost (month 13: the decoders make up the same start for both).
inline std::vector<Marlo::Dive> fiveDives(Marlo::Model model)
{
    std::vector<Marlo::Dive> dives = Marlo::standardDives(model, 5);
    Marlo::Dive& twin = dives[2];
    twin.year = dives[1].year, twin.month = dives[1].month, twin.day = dives[1].day;
    twin.hour = dives[1].hour, twin.minute = dives[1].minute, twin.second = dives[1].second;
    for (std::size_t k : {3, 4}) {
        dives[k].month = 13;
        dives[k].day = 2, dives[k].hour = 8, dives[k].minute = 0, dives[k].second = 0;
    }
    return dives;
}

// A CSP model of `code` whose memory `image` gives (the serial number at the
// model's place, the ring round once), read whole in CSP memory reads.
inline DiveFamily memoryFamily(const std::string& name, uint8_t code, std::function<Bytes()> image)
{
    DiveFamily family;
    family.name = name;
    family.script = [code, image] {
        DiveSimulator::Script script;
        script.modelCode = code;
        script.eeprom = image();
        return script;
    };
    family.serial = "12345678";
    family.dives = 5;
    family.memoryRead = 5;
    family.every = 2;
    return family;
}

inline DiveFamily firstGenFamily(const std::string& key)
{
    const FirstGen::ModelInfo* model = FirstGen::findModel(key);
    return memoryFamily(key, model->code, [model] {
        return FirstGen::memoryImage(model->model, fiveDives(Marlo::Model::NuvexT), kSerialBytes);
    });
}

inline DiveFamily marloFamily(const std::string& key)
{
    const Marlo::ModelInfo* model = Marlo::findModel(key);
    return memoryFamily(model->name, model->code, [model] {
        return Marlo::memoryImage(model->model, fiveDives(model->model), kSerialBytes);
    });
}

// Five RUZ dives in two series (a dive first in its series is no sign that
// none older is on the device): one of its own, two of one start, two
// whose start the device lost.
inline std::vector<Ruz::Dive> ruzDives()
{
    std::vector<Ruz::Dive> dives = Ruz::standardDives(5);
    const uint8_t numbers[] = {1, 2, 1, 2, 3};
    for (std::size_t i = 0; i < dives.size(); ++i)
        dives[i].number = numbers[i];
    Ruz::Dive& twin = dives[2];
    twin.year = dives[1].year, twin.month = dives[1].month, twin.day = dives[1].day;
    twin.hour = dives[1].hour, twin.minute = dives[1].minute;
    for (std::size_t k : {3, 4}) {
        dives[k].month = 13;
        dives[k].day = 2, dives[k].hour = 8, dives[k].minute = 0;
    }
    return dives;
}

inline DiveFamily ruzFamily()
{
    Ruz::Model model;
    model.dives = ruzDives();
    DiveFamily family;
    family.name = "RUZ";
    family.protocol = DiveSimulator::Protocol::Ruz;
    family.script = [model] { return Ruz::script(model); };
    family.serial = Ruz::serialText(model);
    family.dives = 5;
    // The shipped document's serial entries before it would each wait out a
    // probe on this line; the sync, not the matching, is judged here.
    family.mapOnly = "RUZ";
    return family;
}

} // namespace DiveMatrix
