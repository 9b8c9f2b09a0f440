// Device faults at every message of a dive computer's sync, for the serial
// dive families on their end-to-end rig (the dive simulator behind a
// pseudo-terminal, the real device manager, engine, model class and log
// library). A clean reference sync lists the requests the simulator
// receives and what a clean sync leaves; then, for each fault kind and each
// request (the memory read sampled at its first, second, middle and last
// piece), a fresh rig whose device meets that fault at that request, a sync,
// and a second sync with the fault gone. The faults are the simulator's
// strikes: the answer refused, cut short, emptied of its data, not given
// however often asked (time-outs on the device's clock, moved on by the
// case, never waited for: the device's time jumps whenever its task waits
// on a line that carries nothing to it), and the device lost (its line
// gone). Every case is judged by the four rules of FaultMatrix.h; the clean
// sync itself by the second (fault "none").
//
// Every device holds five dives: one on its own, two that start in the same
// second, and two whose starts the device lost (its clock unset), which the
// decoders give the same made-up start. On the memory models the ring has
// gone round once: the second dive straddles its end. A dive computer's sync
// ends after its settings step (its settings cannot be written), and its
// dives stay in the library: the rules judge the load and the settings step.

#include "CaseRunner.h"
#include "JumpingClock.h"
#include "Sync/SerialDiveSyncRig.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "support/DiveSimulator.h"
#include "support/FirstGenDiveImage.h"
#include "support/MarloDiveImage.h"
#include "support/RuzProfiles.h"

#include "Tarvo/Storage/LogLibraryDetail.h"
#include "support/DiveRingImage.h"
#include "support/DiskFullAtEntry.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <optional>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace tests_FaultMatrix_test_dive_faults {
namespace {

using FaultMatrix::JumpingClock;
using FaultMatrix::Message;
using FaultMatrix::ReferenceSync;
using FaultMatrix::Snapshot;
using TestSupport::DiveSimulator;
using Strike = DiveSimulator::Strike;
using Bytes = std::vector<uint8_t>;
namespace Marlo = TestSupport::MarloDives;
namespace FirstGen = TestSupport::FirstGenDives;
namespace Ruz = TestSupport::RuzProfiles;

const std::string kAppKey = "AppKeyDf5Mm3Xx8";
const std::string kEmail = "dive.matrix@example.org";
const std::string kUserKey = "UserKeyDf2Qq7";
const uint8_t kSerialBytes[4] = {12, 34, 56, 78};

constexpr std::pair<Strike, const char*> kFaults[] = {{Strike::Refused, "refused"},
                                                      {Strike::Short, "short"},
                                                      {Strike::Nothing, "nothing"},
                                                      {Strike::Silent, "silent"},
                                                      {Strike::Lost, "lost"}};

std::string digest(const Bytes& bytes)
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

    bool open()
    {
        start();
        return !::testing::Test::HasFatalFailure() &&
               client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30));
    }

    int syncOnce() { return sync(); }

    // The device found again: its line taken off the listing until the
    // device is known lost, then a device of the same memory on a new line.
    bool replug()
    {
        auto* serial = dynamic_cast<Vuduzudad::SerialPortHost*>(
            Vuduzudad::PortManager::appInstance().getPortHost(Vuduzudad::PORT_TYPE_SERIAL));
        if (serial == nullptr)
            return false;
        const std::size_t connected = client.log.count("deviceConnected");
        const std::size_t lost = client.log.count("deviceDisconnected");
        serial->lister().setExtraPaths({});
        const std::size_t lostWanted = std::max(lost, connected);
        if (!client.log.waitFor("deviceDisconnected", lostWanted, std::chrono::seconds(30)))
            return false;
        const DiveSimulator::Script memory = sim->scriptNow();
        sim.reset();
        sim = std::make_unique<DiveSimulator>(m_family.protocol, memory);
        serial->lister().setExtraPaths({sim->slavePath()});
        return client.log.waitFor("deviceConnected", connected + 1, std::chrono::seconds(30));
    }

    std::shared_ptr<EndDevice> device() const { return engine->getCurrentDevice(); }

    using SerialDiveSyncRig::client;
    using SerialDiveSyncRig::sim;

private:
    DiveFamily m_family;
};

// The device's memory, the library's dives by their own key, and each stored
// dive's content (the load's work).
Snapshot snapshot(const DiveFamily& family, DiveRig& rig, std::size_t firstCall)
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

void referenceSync(const DiveFamily& family, ReferenceSync& ref)
{
    DiveRig rig(family);
    ASSERT_TRUE(rig.open());
    const std::size_t base = rig.sim->requestCount();
    std::vector<std::size_t> stepEnds;
    std::vector<std::pair<int, Snapshot>> afterSteps;
    std::mutex lock;
    const std::size_t firstCall = rig.client.log.calls().size();
    ref.before = snapshot(family, rig, firstCall);
    rig.client.onStepCompleted = [&](int step, int) {
        std::lock_guard<std::mutex> guard(lock);
        stepEnds.push_back(rig.sim->requestCount() - base);
        afterSteps.push_back({step, snapshot(family, rig, firstCall)});
    };
    rig.syncOnce();
    rig.client.onStepCompleted = nullptr;
    ref.clean = snapshot(family, rig, firstCall);
    FaultMatrix::learnWork(ref, afterSteps);
    // A sync reads a dive computer and never writes its memory; it stores
    // every dive the device holds, and its load says so.
    ref.declared.kept = {"memory"};
    ref.declared.written = {};
    for (const std::string& dive : ref.clean.libraryLogs)
        ref.declared.written.insert("dive " + dive);
    const std::vector<DiveSimulator::Request> received = rig.sim->requests();
    // Every dive the device holds is stored, each under a key of its own.
    ASSERT_EQ(ref.clean.libraryLogs.size(), family.dives) << FaultMatrix::joined(ref.clean.libraryLogs);
    const std::size_t againCall = rig.client.log.calls().size();
    rig.syncOnce();
    ref.cleanAgain = snapshot(family, rig, againCall);

    std::vector<std::size_t> memory;
    for (std::size_t i = base; i < received.size(); ++i) {
        Message m;
        m.number = i - base + 1;
        m.what = std::to_string(received[i].id);
        m.step = FaultMatrix::stepOf(m.number, stepEnds);
        m.request = m.shortable = m.emptiable = true;
        // The RUZ's last profile request is answered with no profile:
        // there is nothing to take away.
        const bool lastProfile = family.protocol == DiveSimulator::Protocol::Ruz &&
                                 (i + 1 == received.size() || received[i + 1].id != received[i].id);
        m.emptiable = !lastProfile;
        if (family.memoryRead != 0 && received[i].id == family.memoryRead)
            memory.push_back(ref.messages.size());
        ref.messages.push_back(m);
    }
    FaultMatrix::keepFourPieces(ref.messages, memory);
    std::printf("%s: reference sync of %zu requests, %zu pieces of the memory read, steps %s -> %d\n",
                family.name.c_str(), received.size() - base, memory.size(),
                FaultMatrix::joined(ref.clean.steps).c_str(), ref.clean.result);
    std::printf("%s: requests (number:id@step):%s\n", family.name.c_str(),
                FaultMatrix::messageList(ref.messages).c_str());
}

// A fresh rig of the family with the case's strike at request `m`; the
// device's clock jumps past the time-outs of the requests it leaves
// unanswered.
class DiveCase : public FaultMatrix::CaseRig {
public:
    DiveCase(const DiveFamily& family, Strike kind, const Message& m)
        : m_family(family), m_rig(family), m_kind(kind), m_message(m)
    {
    }
    bool open() { return m_rig.open(); }
    std::size_t calls() override { return m_rig.client.log.calls().size(); }
    Snapshot snapshot(std::size_t firstCall) override
    {
        return tests_FaultMatrix_test_dive_faults::snapshot(m_family, m_rig, firstCall);
    }
    void strike() override
    {
        if (m_kind != Strike::Lost) {
            // A strike can cost more time-outs than it counts (a half answer
            // that comes after the repeat takes the repeat's answer with it):
            // the time jumps whenever the task waits on a quiet line.
            if (auto device = m_rig.device())
                m_clock = std::make_unique<JumpingClock>(
                    *device, [sim = m_rig.sim.get()](uint64_t& stamp) { return sim->lineQuiet(stamp); });
        }
        m_rig.sim->strikeAt(m_message.number, m_kind);
    }
    int sync() override
    {
        const int result = m_rig.syncOnce();
        m_clock.reset();
        return result;
    }
    bool struck() override { return m_rig.sim->strikeApplied(); }
    void clear() override { m_rig.sim->strikeAt(0, Strike::None); }
    bool replug() override { return m_rig.replug(); }

private:
    const DiveFamily& m_family;
    DiveRig m_rig;
    Strike m_kind;
    Message m_message;
    std::unique_ptr<JumpingClock> m_clock;
};

void runMatrix(const DiveFamily& family)
{
    FaultMatrix::Matrix<Strike> matrix;
    matrix.family = family.name;
    matrix.medium = "line";
    matrix.kinds.assign(std::begin(kFaults), std::end(kFaults));
    matrix.lost = Strike::Lost;
    matrix.mayLoseDevice = {Strike::Silent};
    matrix.fits = [](Strike kind, const Message& m) {
        return kind != Strike::Nothing || m.emptiable;
    };
    matrix.every = family.every;
    matrix.reference = [&family](ReferenceSync& ref) { referenceSync(family, ref); };
    matrix.open = [&family](Strike kind, const Message& m) -> std::unique_ptr<FaultMatrix::CaseRig> {
        auto rig = std::make_unique<DiveCase>(family, kind, m);
        if (!rig->open())
            return nullptr;
        return rig;
    };
    // The memory is read as one image, and the profiles one after another
    // from the newest: a load that stored nothing read nothing it could
    // store.
    matrix.loadReadNothing = [](const ReferenceSync&, const Message& m, const Snapshot& before,
                                const Snapshot& after) {
        return m.step == 0 && after.libraryLogs == before.libraryLogs;
    };
    FaultMatrix::runMatrix(matrix);
}

// ---- the device content ----------------------------------------------------------

// Five dives: one of its own, two of one start, two whose start the device
// lost (month 13: the decoders make up the same start for both).
std::vector<Marlo::Dive> fiveDives(Marlo::Model model)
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
DiveFamily memoryFamily(const std::string& name, uint8_t code, std::function<Bytes()> image)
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

DiveFamily firstGenFamily(const std::string& key)
{
    const FirstGen::ModelInfo* model = FirstGen::findModel(key);
    return memoryFamily(key, model->code, [model] {
        return FirstGen::memoryImage(model->model, fiveDives(Marlo::Model::NuvexT), kSerialBytes);
    });
}

DiveFamily marloFamily(const std::string& key)
{
    const Marlo::ModelInfo* model = Marlo::findModel(key);
    return memoryFamily(model->name, model->code, [model] {
        return Marlo::memoryImage(model->model, fiveDives(model->model), kSerialBytes);
    });
}

DiveFamily ruzFamily()
{
    Ruz::Model model;
    model.dives = Ruz::standardDives(5);
    // Two series: a dive first in its series is no sign that none older is
    // on the device.
    const uint8_t numbers[] = {1, 2, 1, 2, 3};
    for (std::size_t i = 0; i < model.dives.size(); ++i)
        model.dives[i].number = numbers[i];
    Ruz::Dive& twin = model.dives[2];
    twin.year = model.dives[1].year, twin.month = model.dives[1].month, twin.day = model.dives[1].day;
    twin.hour = model.dives[1].hour, twin.minute = model.dives[1].minute;
    for (std::size_t k : {3, 4}) {
        model.dives[k].month = 13;
        model.dives[k].day = 2, model.dives[k].hour = 8, model.dives[k].minute = 0;
    }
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

// ---- content no load reads whole ---------------------------------------------------

using TestSupport::DiskFullAtEntry;

// The value the load step reported with its result: the logs it says it
// could not read.
int loadLeftOut(const std::vector<SyncTest::Call>& calls, std::size_t firstCall)
{
    for (std::size_t i = firstCall; i < calls.size(); ++i)
        if (calls[i].name == "transferStepCompleted" && calls[i].args.rfind("0|", 0) == 0)
            return std::stoi(calls[i].args.substr(calls[i].args.rfind('|') + 1));
    return -1;
}

// The dives the library holds without their log document.
std::size_t divesWithoutDocument(const std::string& serial)
{
    std::size_t n = 0;
    for (const auto& [key, entry] : Tarvo::LogLibrary::appInstance().getDeviceLogs(serial))
        n += key == "Log" && !entry.get_child_optional("ZmlFilename");
    return n;
}

// What a dive computer can hold that no load reads whole: a ring whose
// index does not check (nothing can be walked), a well-framed dive whose
// blocks do not decode (the others can), an index that counts more dives
// than the ring holds up to its newest (its damage, not dives left out); and
// a disk that fills up as the first dive is entered. Each is synced twice:
// the load says OK only when every dive is stored with its log document,
// never for content it cannot read whole, and counts as left out no more
// dives than the device holds unread; the dives that can be read are stored
// once, the memory is left as it was.
TEST(FaultMatrixContentDive, DeviceContentKeepsTheRules)
{
    const Marlo::ModelInfo* model = Marlo::findModel("SelvaXDevice");
    const auto payloads = [model] {
        std::vector<Bytes> out;
        for (const Marlo::Dive& dive : fiveDives(model->model))
            out.push_back(Marlo::diveBlocks(model->model, dive));
        return out;
    };
    const struct {
        const char* what;
        std::function<Bytes()> image;
        std::size_t readable;
        // The content is whole; the first sync meets a full disk.
        bool diskFull = false;
    } rows[] = {
        {"a ring whose index does not check",
         [&] {
             Bytes image = Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress,
                                                  payloads(), kSerialBytes);
             for (std::size_t i = 0; i < 10; ++i)
                 image[Marlo::kLogStart + i] ^= 0x5A;
             return image;
         },
         0},
        {"a well-framed dive that does not decode",
         [&] {
             std::vector<Bytes> dives = payloads();
             std::fill(dives[0].begin(), dives[0].end(), uint8_t(0xEE));
             return Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress, dives,
                                           kSerialBytes);
         },
         4},
        {"an index that counts 200 dives",
         [&] {
             Bytes image = Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress,
                                                  payloads(), kSerialBytes);
             image[Marlo::kLogStart + 2] = 200;
             image[Marlo::kLogStart + 3] = 0;
             const uint16_t sum = TestSupport::DiveRingImage::indexChecksum(&image[Marlo::kLogStart], Marlo::kLogStart);
             image[Marlo::kLogStart + 8] = uint8_t(sum);
             image[Marlo::kLogStart + 9] = uint8_t(sum >> 8);
             return image;
         },
         5},
        {"the disk full as the first dive is entered",
         [&] {
             return Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress, payloads(),
                                           kSerialBytes);
         },
         5, true},
    };
    FaultMatrix::Summary summary;
    for (const auto& row : rows) {
        DiveFamily family = memoryFamily(model->name, model->code, row.image);
        FaultMatrix::Record record({"Dive content", "content", 0, row.what, 0});
        DiveRig rig(family);
        if (!rig.open()) {
            record.notJudged(0, "the rig did not start");
            summary.add(std::move(record));
            continue;
        }
        const Snapshot before = snapshot(family, rig, rig.client.log.calls().size());
        for (int sync = 1; sync <= 2; ++sync) {
            const std::size_t firstCall = rig.client.log.calls().size();
            std::optional<DiskFullAtEntry> full;
            if (row.diskFull && sync == 1)
                full.emplace();
            rig.syncOnce();
            full.reset();
            const Snapshot after = snapshot(family, rig, firstCall);
            const std::string head = "sync " + std::to_string(sync) + ": ";
            const std::size_t undocumented = divesWithoutDocument(family.serial);
            record.expect(after.stores.at("memory") == before.stores.at("memory"), 1,
                          head + "the device's memory changed");
            const bool whole = row.diskFull && sync == 2;
            record.expect(FaultMatrix::stepResult(after, 0) != 0 || (whole && undocumented == 0), 2,
                          head + "the load reported OK with a dive it could not read or store whole: " +
                              FaultMatrix::joined(after.steps) + ", " + std::to_string(undocumented) +
                              " dives without their log document");
            // With the disk full the dives after the first cannot be stored.
            if (!row.diskFull || sync == 2) {
                const int leftOut = loadLeftOut(rig.client.log.calls(), firstCall);
                record.expect(leftOut <= int(family.dives - row.readable), 2,
                              head + "the load says " + std::to_string(leftOut) + " dives could not be read, " +
                                  std::to_string(family.dives - row.readable) + " cannot be");
                record.expect(after.libraryLogs.size() == row.readable, 3,
                              head + "the library holds " + FaultMatrix::joined(after.libraryLogs) + ", " +
                                  std::to_string(row.readable) + " dives can be read");
            }
            if (whole)
                record.expect(undocumented == 0 && FaultMatrix::stepResult(after, 0) == 0, 4,
                              head + std::to_string(undocumented) + " dives are still without their log document, "
                                     "the load reported " + FaultMatrix::joined(after.steps));
        }
        summary.add(std::move(record));
    }
    summary.print();
    EXPECT_EQ(summary.failedCases(), 0u) << "see the table above";
}

TEST(DeviceFaultMatrix, DiveSelva)
{
    runMatrix(firstGenFamily("Selva"));
}

TEST(DeviceFaultMatrix, DiveNerith)
{
    runMatrix(firstGenFamily("Nerith"));
}

TEST(DeviceFaultMatrix, DiveKestrum3)
{
    runMatrix(firstGenFamily("Kestrum3"));
}

TEST(DeviceFaultMatrix, DiveSelvaX)
{
    runMatrix(marloFamily("SelvaXDevice"));
}

TEST(DeviceFaultMatrix, DiveUlvo)
{
    runMatrix(marloFamily("UlvoDevice"));
}

TEST(DeviceFaultMatrix, DiveRuz)
{
    runMatrix(ruzFamily());
}

} // namespace
} // namespace tests_FaultMatrix_test_dive_faults
