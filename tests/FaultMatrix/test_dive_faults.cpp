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
#include "DiveFamilies.h"
#include "JumpingClock.h"
#include "Sync/SerialDiveSyncRig.h"
#include "Tarvo/Device/Logging/ZML/ZML.h"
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

#include <algorithm>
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
using namespace DiveMatrix;

constexpr std::pair<Strike, const char*> kFaults[] = {{Strike::Refused, "refused"},
                                                      {Strike::Short, "short"},
                                                      {Strike::Nothing, "nothing"},
                                                      {Strike::Silent, "silent"},
                                                      {Strike::Lost, "lost"}};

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
        return DiveMatrix::snapshot(m_family, m_rig, firstCall);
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

// Every name the log document of the dive of `start` may take, held by a
// directory: its document cannot be written, and nothing else is kept from
// the disk. Gone with the object.
class DocumentRefused {
public:
    DocumentRefused(const std::filesystem::path& directory, const std::string& serial, std::string start)
    {
        std::replace(start.begin(), start.end(), ':', '_');
        for (int n = 0; n < Logging::ZML::kMaxNameTries; ++n) {
            const std::filesystem::path path = directory / (serial + "-" + start + "-" + std::to_string(n) + ".zml");
            std::filesystem::create_directories(path);
            m_paths.push_back(path);
        }
    }
    ~DocumentRefused()
    {
        std::error_code ec;
        for (const auto& path : m_paths)
            std::filesystem::remove(path, ec);
    }
    DocumentRefused(const DocumentRefused&) = delete;
    DocumentRefused& operator=(const DocumentRefused&) = delete;

private:
    std::vector<std::filesystem::path> m_paths;
};

// What a dive computer can hold that no load reads whole: a ring whose
// index does not check (nothing can be walked), a well-framed dive whose
// blocks do not decode (the others can), an RUZ profile that comes whole
// but does not decode, an index that counts more dives than the ring holds
// up to its newest (its damage, not dives left out); and the storage that
// fails under a whole content: a disk that fills up as the first dive is
// entered, and a dive whose log document alone cannot be written. Each is
// synced twice on one connection: the load says OK only when every dive is
// stored with its log document, never for content it cannot read whole,
// and counts as left out no more dives than the device holds unread; the
// dives that can be read are stored once, the memory is left as it was.
TEST(FaultMatrixContentDive, DeviceContentKeepsTheRules)
{
    const Marlo::ModelInfo* model = Marlo::findModel("SelvaXDevice");
    const auto payloads = [model] {
        std::vector<Bytes> out;
        for (const Marlo::Dive& dive : fiveDives(model->model))
            out.push_back(Marlo::diveBlocks(model->model, dive));
        return out;
    };
    const auto selvaX = [model](std::function<Bytes()> image) {
        return [model, image] { return memoryFamily(model->name, model->code, image); };
    };
    const auto wholeRing = [&] {
        return Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress, payloads(),
                                      kSerialBytes);
    };
    enum class Storage { Whole, DiskFull, DocumentRefused };
    const struct {
        const char* what;
        std::function<DiveFamily()> family;
        std::size_t readable;
        // How the first sync's storage fails under a whole content; the
        // document refused is that of the dive of `documentOf`.
        Storage storage = Storage::Whole;
        std::string documentOf;
    } rows[] = {
        {"a ring whose index does not check",
         selvaX([&] {
             Bytes image = wholeRing();
             for (std::size_t i = 0; i < 10; ++i)
                 image[Marlo::kLogStart + i] ^= 0x5A;
             return image;
         }),
         0, Storage::Whole, ""},
        {"a well-framed dive that does not decode",
         selvaX([&] {
             std::vector<Bytes> dives = payloads();
             std::fill(dives[0].begin(), dives[0].end(), uint8_t(0xEE));
             return Marlo::straddlingImage(Marlo::kLogStart, Marlo::kLogSize, Marlo::kSerialAddress, dives,
                                           kSerialBytes);
         }),
         4, Storage::Whole, ""},
        {"an index that counts 200 dives",
         selvaX([&] {
             Bytes image = wholeRing();
             image[Marlo::kLogStart + 2] = 200;
             image[Marlo::kLogStart + 3] = 0;
             const uint16_t sum = TestSupport::DiveRingImage::indexChecksum(&image[Marlo::kLogStart], Marlo::kLogStart);
             image[Marlo::kLogStart + 8] = uint8_t(sum);
             image[Marlo::kLogStart + 9] = uint8_t(sum >> 8);
             return image;
         }),
         5, Storage::Whole, ""},
        {"the disk full as the first dive is entered", selvaX(wholeRing), 5, Storage::DiskFull, ""},
        {"a dive whose log document alone cannot be written", selvaX(wholeRing), 5, Storage::DocumentRefused,
         fiveDives(model->model)[0].dateTime()},
        {"an RUZ profile that comes whole but does not decode",
         [] {
             DiveFamily family = ruzFamily();
             family.script = [script = family.script] {
                 DiveSimulator::Script s = script();
                 // The third profile sent, last byte first: its end mark,
                 // the record's byte at its end part, is the sixth sent.
                 s.profiles[2][Ruz::kEndPart - 1] = 0x11;
                 return s;
             };
             return family;
         },
         4, Storage::Whole, ""},
        {"the disk full as the first RUZ dive is entered", ruzFamily, 5, Storage::DiskFull, ""},
        {"an RUZ dive whose log document alone cannot be written", ruzFamily, 5, Storage::DocumentRefused,
         ruzDives()[0].dateTime()},
    };
    FaultMatrix::Summary summary;
    for (const auto& row : rows) {
        const DiveFamily family = row.family();
        FaultMatrix::Record record({"Dive content", "content", 0, row.what, 0});
        DiveRig rig(family);
        if (!rig.open()) {
            record.notJudged(0, "the rig did not start: " + rig.notFound());
            summary.add(std::move(record));
            continue;
        }
        const Snapshot before = snapshot(family, rig, rig.client.log.calls().size());
        for (int sync = 1; sync <= 2; ++sync) {
            const std::size_t firstCall = rig.client.log.calls().size();
            std::optional<DiskFullAtEntry> full;
            std::optional<DocumentRefused> refused;
            if (row.storage == Storage::DiskFull && sync == 1)
                full.emplace();
            if (row.storage == Storage::DocumentRefused && sync == 1)
                refused.emplace(rig.data, family.serial, row.documentOf);
            rig.syncOnce();
            full.reset();
            refused.reset();
            const Snapshot after = snapshot(family, rig, firstCall);
            const std::string head = "sync " + std::to_string(sync) + ": ";
            const std::size_t undocumented = divesWithoutDocument(family.serial);
            record.expect(after.stores.at("memory") == before.stores.at("memory"), 1,
                          head + "the device's memory changed");
            const bool whole = row.storage != Storage::Whole && sync == 2;
            record.expect(FaultMatrix::stepResult(after, 0) != 0 || (whole && undocumented == 0), 2,
                          head + "the load reported OK with a dive it could not read or store whole: " +
                              FaultMatrix::joined(after.steps) + ", " + std::to_string(undocumented) +
                              " dives without their log document");
            // With the disk full the dives after the first cannot be stored.
            if (row.storage == Storage::Whole || sync == 2) {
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
