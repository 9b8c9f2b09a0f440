// Device faults at every message of a full sync, for each wrist and pod
// family on its full-sync rig. A clean reference sync lists the messages the
// simulator receives and the state a clean sync leaves; then, for each fault
// kind and each message (the big raw reads sampled at their first, second,
// middle and last piece), a fresh rig whose device meets that fault at that
// message, a sync, and a second sync with the fault gone. The faults: the
// answer refused (error flag), a short answer, an answer that decodes to
// nothing (a count of 0, memory that holds no record, a markup root without
// content), no answer however often asked (time-outs on the device's clock,
// moved on by the case, never waited for), and the device lost (the link
// closed). Every case is judged by the four rules of FaultMatrix.h, and the
// clean sync itself by the second (fault "none"); the test prints the table
// and fails when any case failed. The "twins" families hold two logs that
// start in the same second.

#include "CaseRunner.h"
#include "DizFaults.h"
#include "JumpingClock.h"
#include "Sync/BrekkoSyncRig.h"
#include "Sync/CorvaneSyncRig.h"
#include "Sync/VekoSyncRig.h"
#include "Sync/ZaltorSyncRig.h"
#include "support/MirelSyncRig.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace tests_FaultMatrix_test_device_faults {
namespace {

using FaultMatrix::contentKey;
using FaultMatrix::DeviceFault;
using FaultMatrix::isAck;
using FaultMatrix::JumpingClock;
using FaultMatrix::Message;
using FaultMatrix::ReferenceSync;
using FaultMatrix::Snapshot;
using Bytes = std::vector<uint8_t>;
using ptree = boost::property_tree::ptree;

enum class LoadPart { Logs, Other, Either };

// A family on its rig: how to make and ready a rig, what its stores and
// marks hold, which messages make up its one big raw read, and the CI
// sample's stride.
template <class Rig>
struct Family {
    std::string name;
    std::function<std::unique_ptr<Rig>()> make;
    std::function<void(Rig&)> prepare;
    std::function<void(Rig&, Snapshot&)> state;
    bool (*isBigRead)(const DizPacket&) = nullptr;
    std::size_t every = 1;
    // What a clean sync returns (a dive computer's ends at its save).
    int cleanResult = 0;
    // What the rig declares a clean sync leaves (the logs it holds, the
    // stores it writes).
    std::function<void(Rig&, FaultMatrix::Declared&)> declare;
    // What of the load a message of the load step serves: its logs, the
    // rest (settings and points the settings step merges), or either.
    LoadPart (*partOf)(const Message&) = nullptr;
    // The device marks every log synced with one command: its marks need
    // every log read.
    bool marksAllAtOnce = false;
    // Called once the reference sync ended (what its state learnt is fixed).
    std::function<void()> referenceDone;
};

// Which work of the clean sync needs message `m`: the work of m's own
// step; besides, the logs need the load's log reads, the settings step's
// stores the load's other reads (the merge starts from what the device
// holds), and marks given all at once every log read.
template <class Rig>
bool workNeeds(const Family<Rig>& family, const std::string& item, int step, const Message& m)
{
    const auto part = [&] { return family.partOf ? family.partOf(m) : LoadPart::Either; };
    if ((item == "logs" || item == "marks") && m.step == 0 && step == 0)
        return part() != LoadPart::Other;
    if (m.step == step)
        return true;
    if (m.step != 0)
        return false;
    if (item == "marks" && family.marksAllAtOnce)
        return part() != LoadPart::Other;
    if (item.rfind("store ", 0) == 0 && step == 1)
        return part() != LoadPart::Logs;
    return false;
}

// The library's logs by start time (or device file name) and those
// recorded as uploaded; each stored log's document is a store of the load
// (a log cut short is not the log), named by its start and, among the logs
// of one start, by the order of their contents (which twin the library
// enters first is no work of the sync).
template <class Rig>
void libraryState(Rig& rig, Snapshot& s)
{
    std::map<std::string, std::vector<std::string>> documents;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        const std::string time = log.template get<std::string>("LogTime", "");
        std::string id = time;
        if (id.empty())
            id = log.template get<std::string>("DeviceFilename", "");
        s.libraryLogs.insert(id.substr(0, 19));
        if (log.get_child_optional("PVSyncTime"))
            s.libraryUploaded.insert(id.substr(0, 19));
        ptree document;
        std::string content = "(unreadable)";
        if (Tarvo::LogLibrary::appInstance().loadLog(rig.account.serial, time, document)) {
            std::ostringstream out;
            boost::property_tree::write_xml(out, document);
            const std::string text = out.str();
            content = contentKey(Bytes(text.begin(), text.end()));
        }
        documents[id.substr(0, 19)].push_back(content);
    }
    for (auto& [start, contents] : documents) {
        std::sort(contents.begin(), contents.end());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string name = "log " + start + (i == 0 ? std::string() : " #" + std::to_string(i + 1));
            s.stores[name] = contents[i];
            s.storeStep[name] = 0;
        }
    }
}

// The points the web holds for the device, by name and place.
void webPoints(const SyncTest::DeviceSyncRig& rig, Snapshot& s)
{
    const std::string& serial = rig.account.serial;
    if (!rig.store.isRegistered(serial))
        return;
    const nlohmann::json points = rig.store.document(serial).value("Waypoints", nlohmann::json::array());
    for (const auto& point : points) {
        char place[64];
        std::snprintf(place, sizeof place, " %.5f %.5f", point.value("Latitude", 0.0), point.value("Longitude", 0.0));
        s.webContent.insert("point " + point.value("Name", std::string()) + place);
    }
}

void webMoves(const TestSupport::MoveStore& moves, Snapshot& s)
{
    for (const auto& move : moves.received())
        if (move.status == 200)
            s.webMoves.insert(move.document.value("LocalStartTime", std::string()).substr(0, 19));
}

// Offers the satellite file of the day the run began in place of today's:
// every rig of a run that goes past midnight writes the same file as the
// reference sync did.
template <class Rig>
void offerRunDayFile(Rig& rig)
{
    static const std::tm day = [] {
        const std::time_t now = std::time(nullptr);
        std::tm out{};
        gmtime_r(&now, &out);
        return out;
    }();
    rig.satellite.offer(TestSupport::SatelliteResources::File::Gps,
                        TestSupport::SatelliteResources::predictionFile(
                            uint16_t(day.tm_year + 1900), uint8_t(day.tm_mon + 1), uint8_t(day.tm_mday), 4096, 3));
}

// The start times of `times` as the snapshots name logs.
std::multiset<std::string> logsOf(const std::vector<std::string>& times)
{
    std::multiset<std::string> out;
    for (const std::string& time : times)
        out.insert(time.substr(0, 19));
    return out;
}

// A whole clean sync of a wrist or a pod: every log the device holds stored,
// sent to the web and marked synced, every step OK.
void wholeSync(const std::vector<std::string>& times, FaultMatrix::Declared& d)
{
    d.libraryLogs = d.webMoves = d.deviceMarked = logsOf(times);
    d.steps = std::vector<std::string>{"0|0", "1|0", "2|0", "3|0"};
    d.result = 0;
}

template <class Rig>
Snapshot snapshot(const Family<Rig>& family, Rig& rig, std::size_t firstCall)
{
    Snapshot s;
    libraryState(rig, s);
    family.state(rig, s);
    FaultMatrix::readReport(rig.client.log.calls(), firstCall, s);
    return s;
}

template <class Rig>
void referenceSync(const Family<Rig>& family, ReferenceSync& ref)
{
    std::unique_ptr<Rig> rig = family.make();
    ASSERT_NO_FATAL_FAILURE(family.prepare(*rig));
    const std::size_t base = rig->sim->messageCount();
    ASSERT_EQ(base, rig->sim->received().size());
    std::vector<std::size_t> stepEnds;
    std::vector<std::pair<int, Snapshot>> afterSteps;
    std::mutex lock;
    const std::size_t firstCall = rig->client.log.calls().size();
    ref.before = snapshot(family, *rig, firstCall);
    rig->client.onStepCompleted = [&](int step, int) {
        std::lock_guard<std::mutex> guard(lock);
        stepEnds.push_back(rig->sim->messageCount() - base);
        afterSteps.push_back({step, snapshot(family, *rig, firstCall)});
    };
    FaultMatrix::AnswerLog answers(*rig->sim, base);
    ASSERT_EQ(rig->sync(), family.cleanResult) << SyncTest::readFile(rig->data / "vaskelapp.log");
    rig->client.onStepCompleted = nullptr;
    rig->sim->clearFaults();
    ref.clean = snapshot(family, *rig, firstCall);
    // What the sync did after its last step (a mark, a reset flag) is that
    // step's work.
    if (!afterSteps.empty())
        afterSteps.push_back({afterSteps.back().first, ref.clean});
    if (family.referenceDone)
        family.referenceDone();
    FaultMatrix::learnWork(ref, afterSteps);
    if (family.declare)
        family.declare(*rig, ref.declared);
    const std::vector<DizPacket> received = rig->sim->received();
    const std::size_t againCall = rig->client.log.calls().size();
    rig->sync();
    ref.cleanAgain = snapshot(family, *rig, againCall);
    std::vector<std::size_t> big;
    for (std::size_t i = base; i < received.size(); ++i) {
        Message m = answers.message(received[i], i - base + 1);
        m.step = FaultMatrix::stepOf(m.number, stepEnds);
        if (ref.firstLoad == 0 && m.request && !m.runTimeFlag)
            ref.firstLoad = m.number;
        if (family.isBigRead && family.isBigRead(received[i]))
            big.push_back(ref.messages.size());
        ref.messages.push_back(m);
    }
    // Of the big read only its first, second, middle and last piece.
    FaultMatrix::keepFourPieces(ref.messages, big);
    std::printf("%s: reference sync of %zu messages, %zu pieces of the big read, steps %s\n", family.name.c_str(),
                received.size() - base, big.size(), FaultMatrix::joined(ref.clean.steps).c_str());
    std::printf("%s: messages (number:class/sub-id@step):%s\n", family.name.c_str(),
                FaultMatrix::messageList(ref.messages).c_str());
}

// A fresh rig of the family with the case's fault: the device refuses,
// cuts, empties or leaves unanswered message `m` (time-outs on the device's
// clock, moved on by the case), or the link closes there.
template <class Rig>
class DeviceCase : public FaultMatrix::CaseRig {
public:
    DeviceCase(const Family<Rig>& family, std::unique_ptr<Rig> rig, DeviceFault kind, const Message& m)
        : m_family(family), m_rig(std::move(rig)), m_kind(kind), m_message(m)
    {
    }
    std::size_t calls() override { return m_rig->client.log.calls().size(); }
    Snapshot snapshot(std::size_t firstCall) override
    {
        return tests_FaultMatrix_test_device_faults::snapshot(m_family, *m_rig, firstCall);
    }
    void strike() override
    {
        if (m_kind == DeviceFault::Silent) {
            if (auto device = m_rig->engine->getCurrentDevice())
                m_clock = std::make_unique<JumpingClock>(*device,
                                                         [sim = m_rig->sim.get()] { return sim->faultedRequests(); });
        }
        if (m_kind == DeviceFault::Lost) {
            m_rig->sim->setDisconnectAfter(m_message.number);
            m_applied->store(true);
        } else {
            m_rig->sim->setFaultAt(m_message.number, FaultMatrix::faultOf(m_kind, m_applied));
        }
    }
    int sync() override
    {
        const int result = m_rig->sync();
        m_clock.reset();
        return result;
    }
    bool struck() override { return m_applied->load(); }
    void clear() override
    {
        m_rig->sim->setFaultAt(0, {});
        m_rig->sim->clearFaults();
        m_rig->sim->setDisconnectAfter(0);
    }
    bool replug() override { return m_rig->replug() && m_rig->connected(2); }

private:
    const Family<Rig>& m_family;
    std::unique_ptr<Rig> m_rig;
    DeviceFault m_kind;
    Message m_message;
    std::shared_ptr<std::atomic<bool>> m_applied = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<JumpingClock> m_clock;
};

template <class Rig>
void runMatrix(const Family<Rig>& family)
{
    FaultMatrix::Matrix<DeviceFault> matrix;
    matrix.family = family.name;
    matrix.medium = "link";
    for (DeviceFault kind : FaultMatrix::kFaults)
        matrix.kinds.push_back({kind, FaultMatrix::faultName(kind)});
    matrix.lost = DeviceFault::Lost;
    matrix.every = family.every;
    matrix.reference = [&family](ReferenceSync& ref) { referenceSync(family, ref); };
    matrix.fits = FaultMatrix::faultFits;
    matrix.needs = [&family](const std::string& item, int step, const Message& m) {
        return workNeeds(family, item, step, m);
    };
    matrix.mayLoseDevice = {DeviceFault::Silent};
    matrix.open = [&family](DeviceFault kind, const Message& m) -> std::unique_ptr<FaultMatrix::CaseRig> {
        std::unique_ptr<Rig> rig = family.make();
        family.prepare(*rig);
        if (::testing::Test::HasFatalFailure())
            return nullptr;
        return std::make_unique<DeviceCase<Rig>>(family, std::move(rig), kind, m);
    };
    // Before its first request the load has read nothing.
    matrix.loadReadNothing = [](const ReferenceSync& ref, const Message& m, const Snapshot&, const Snapshot&) {
        return m.step == 0 && m.number <= ref.firstLoad;
    };
    FaultMatrix::runMatrix(matrix);
}

// ---- Mirel ----------------------------------------------------------------------

// What a Mirel device holds: its settings as last written whole, its points
// of interest (erased, or written whole), its binary areas by the digest it
// reports, and the log-book entries marked synced.
void mirelState(MirelFullSyncTest::MirelSyncRig& rig, Snapshot& s)
{
    auto& markup = rig.mirel->markup();
    const auto settings = markup.write(DIZ_MSG_ID_SETTINGS, 1);
    s.stores["settings"] = settings.complete ? contentKey(settings.message) : "as made";
    // Erased by 11/4; written by a whole 11/37 message the device took after
    // the last erase.
    std::string points = "as made";
    bool lastPieceAfterErase = false;
    for (const DizPacket& p : rig.sim->requests()) {
        if (p.header.id != DIZ_MSG_ID_APP_CUSTOM)
            continue;
        if (p.header.subId == 4) {
            points = "erased";
            lastPieceAfterErase = false;
        } else if (p.header.subId == 37 && p.header.dataSize >= 6 && (p.data[4] | p.data[5]) != 0) {
            lastPieceAfterErase = true;
        }
    }
    const auto written = markup.write(DIZ_MSG_ID_APP_CUSTOM, 37);
    if (lastPieceAfterErase && written.complete)
        points = "written " + contentKey(written.message);
    s.stores["points"] = points;
    s.storeStep["points"] = 1;
    for (const char* area : {"Waypoints", "GpsSGEE"})
        s.stores[std::string("area ") + area] = rig.mirel->areaDigest(area);
    s.storeStep["area GpsSGEE"] = 3;
    for (const auto& entry : rig.book->entries()) {
        s.deviceLogs.insert(entry.time.substr(0, 19));
        if (entry.synced.value_or(false))
            s.deviceMarked.insert(entry.time.substr(0, 19));
    }
    webMoves(rig.moves, s);
    webPoints(rig, s);
}

// The Mirel's load: its settings (17/0), the points' count and records
// (11/2, 11/36, 11/33) for the settings step; the log book (18/0) and the
// moves' raw reads for the logs.
LoadPart mirelPart(const Message& m)
{
    if (m.what == "18/0" || m.what == "11/23")
        return LoadPart::Logs;
    if (m.what == "17/0" || m.what == "11/2" || m.what == "11/36" || m.what == "11/33")
        return LoadPart::Other;
    return LoadPart::Either;
}

bool isMirelLogRead(const DizPacket& p)
{
    return p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == 23 && !isAck(p);
}

// `twins`: a fourth move starts in the same second as the second one (its
// own samples): two logs the library must keep apart.
Family<MirelFullSyncTest::MirelSyncRig> mirelFamily(bool twins)
{
    using MirelFullSyncTest::MirelSyncRig;
    Family<MirelSyncRig> family;
    family.name = twins ? "Mirel twins" : "Mirel";
    family.make = [twins] {
        MirelSyncRig::Setup setup;
        setup.exercises = 3;
        setup.samples = 150;
        auto rig = std::make_unique<MirelSyncRig>(setup);
        offerRunDayFile(*rig);
        if (twins) {
            const std::string time = rig->exerciseTimes[1];
            rig->book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 90));
            rig->exerciseTimes.push_back(time);
        }
        return rig;
    };
    family.prepare = [](MirelSyncRig& rig) {
        rig.mirel->setAreas({{"Waypoints", 200000, 16384}, {"GpsSGEE", 300000, 16 * 1024}});
        // Points on both sides: one the device made, one it holds from the
        // web, and one only the web holds.
        rig.mirel->setPois(
            {TestSupport::MirelFamilyScript::point("Harbour view", "2026-05-01T10:00:00", 60.5, 25.0, 0),
             TestSupport::MirelFamilyScript::point("Old mill", "2026-05-03T12:30:00", 60.5, 25.0, 1)});
        rig.store.registerDevice(MirelFullSyncTest::kEmail,
                                 nlohmann::json{{"SerialNumber", MirelFullSyncTest::kSerial},
                                                {"Model", "Mirel"},
                                                {"Settings", nlohmann::json::object()},
                                                {"Waypoints", nlohmann::json::array({{{"Name", "Harbour view"},
                                                                                      {"Latitude", 60.5},
                                                                                      {"Longitude", 25.0},
                                                                                      {"Type", 5},
                                                                                      {"CreationLocalTime",
                                                                                       "2026-05-01T10:00:00"}},
                                                                                     {{"Name", "Ferry pier"},
                                                                                      {"Latitude", 60.3},
                                                                                      {"Longitude", 25.1},
                                                                                      {"Type", 5},
                                                                                      {"CreationLocalTime",
                                                                                       "2026-07-01T07:00:00"}}})}});
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
    };
    family.state = mirelState;
    family.partOf = mirelPart;
    // The points of both sides end on both; the satellite file is written.
    family.declare = [](MirelSyncRig& rig, FaultMatrix::Declared& d) {
        wholeSync(rig.exerciseTimes, d);
        d.webContent = {"point Harbour view 60.50000 25.00000", "point Old mill 60.50000 25.00000",
                        "point Ferry pier 60.30000 25.10000"};
        d.written = {"points", "area GpsSGEE"};
    };
    // The twin is a move of its own on the web: a clean sync says OK.
    family.isBigRead = isMirelLogRead;
    family.every = 4;
    return family;
}

// A store cut by a lost device passes rule 1 only when the next sync writes
// it whole; a store the sync had no business writing never does.
TEST(FaultMatrixRules, AStoreCutByALostDeviceIsJudgedByTheNextSync)
{
    Snapshot before, after, clean, mended;
    before.stores = {{"points", "old"}, {"settings", "kept"}};
    clean.stores = {{"points", "new"}, {"settings", "kept"}};
    after.stores = {{"points", "erased"}, {"settings", "kept"}};
    const struct {
        const char* what;
        std::string afterSettings;
        std::string mendedPoints;
        bool lost;
        bool passes;
    } rows[] = {
        {"cut, mended next time", "kept", "new", true, true},
        {"cut, left erased next time", "kept", "erased", true, false},
        {"cut without a lost device", "kept", "new", false, false},
        {"a store the sync does not write changed", "changed", "new", true, false},
    };
    for (const auto& row : rows) {
        after.stores["settings"] = row.afterSettings;
        mended.stores = {{"points", row.mendedPoints}, {"settings", "kept"}};
        FaultMatrix::Record record({"rig", "lost", 1, "11/4", 1});
        FaultMatrix::checkNothingLost(record, before, after, clean, row.lost ? &mended : nullptr);
        EXPECT_EQ(record.failures().empty(), row.passes) << row.what;
    }
}

// Work the fault leaves alone is judged by what it did, not by the step's
// report: a load a point read ended before the moves fails, and so does a
// case never struck or never judged.
TEST(FaultMatrixRules, WorkTheFaultLeavesAloneIsDoneAsCleanly)
{
    Snapshot before, clean;
    before.stores = {{"points", "old"}, {"satellite", "old"}};
    std::vector<std::pair<int, Snapshot>> afterSteps(4);
    for (int step = 0; step < 4; ++step) {
        Snapshot& s = afterSteps[std::size_t(step)].second;
        afterSteps[std::size_t(step)].first = step;
        s.stores = before.stores;
        s.libraryLogs = {"t1", "t2"};
        if (step >= 1)
            s.stores["points"] = "new";
        if (step >= 2)
            s.webMoves = s.deviceMarked = {"t1", "t2"};
        if (step >= 3)
            s.stores["satellite"] = "new";
    }
    clean = afterSteps.back().second;
    const auto work = FaultMatrix::workSteps(before, afterSteps);
    EXPECT_EQ(work, (std::map<std::string, int>{
                        {"logs", 0}, {"marks", 2}, {"moves", 2}, {"store points", 1}, {"store satellite", 3}}));

    // The fault struck a points read of the load: only the points store
    // needs it.
    const auto needs = [](const std::string& item, int) { return item == "store points"; };
    const struct {
        const char* what;
        std::function<void(Snapshot&)> change;
        bool passes;
    } rows[] = {
        {"all done", [](Snapshot&) {}, true},
        {"the load ended before the logs", [](Snapshot& s) { s.libraryLogs = {}; s.webMoves = s.deviceMarked = {}; },
         false},
        {"a log the points read kept out of the library",
         [](Snapshot& s) { s.libraryLogs = s.webMoves = s.deviceMarked = {"t1"}; }, false},
        {"the points store left as it was (it needs the faulted read)",
         [](Snapshot& s) { s.stores["points"] = "old"; }, true},
        {"the satellite file not written", [](Snapshot& s) { s.stores["satellite"] = "old"; }, false},
        {"moves not sent", [](Snapshot& s) { s.webMoves = {"t1"}; }, false},
        {"a stored twin unmarked while its twin is lost",
         [](Snapshot& s) { s.libraryLogs = {"t1", "t2"}; s.deviceMarked = {"t1"}; }, false},
    };
    for (const auto& row : rows) {
        Snapshot after = clean;
        row.change(after);
        FaultMatrix::Record record({"rig", "refused", 6, "11/36", 0});
        FaultMatrix::checkWorkDone(record, after, clean, work, needs);
        EXPECT_EQ(record.failures().empty(), row.passes) << row.what;
    }

    // Twins, the fault at a log read (which the logs need): one of two logs
    // of one start kept out; no move is owed for it, and the stored one
    // cannot be marked without telling the device the lost one is synced.
    Snapshot twins = clean, twinsClean = clean;
    twinsClean.libraryLogs = twinsClean.webMoves = twinsClean.deviceMarked = {"t1", "t2", "t2"};
    twins.libraryLogs = twins.webMoves = {"t1", "t2"};
    twins.deviceMarked = {"t1"};
    FaultMatrix::Record twinRecord({"rig", "refused", 14, "11/23", 0});
    FaultMatrix::checkWorkDone(twinRecord, twins, twinsClean, work,
                               [](const std::string& item, int) { return item == "logs"; });
    EXPECT_TRUE(twinRecord.failures().empty());

    // A case not judged counts as failed, unless it is listed open.
    FaultMatrix::Summary summary;
    FaultMatrix::Record unjudged({"rig", "short", 3, "11/2", 0});
    unjudged.notJudged(0, "the fault never struck");
    summary.add(unjudged);
    EXPECT_EQ(summary.failedCases(), 1u);
}

TEST(DeviceFaultMatrix, Mirel)
{
    runMatrix(mirelFamily(false));
}

TEST(DeviceFaultMatrix, MirelTwins)
{
    runMatrix(mirelFamily(true));
}

// ---- First generation and the pod ---------------------------------------------

// The memory ranges a clean sync writes raw (11/22), merged where they
// touch, learnt from the reference sync as it goes (its snapshot at each
// step's end holds the ranges written so far) and fixed once it ended: each
// is a store of its own.
struct WrittenMemory {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool learnt = false;

    void add(TestSupport::DravikFamilyScript& family, Snapshot& s)
    {
        if (!learnt) {
            ranges.clear();
            std::vector<TestSupport::DravikFamilyScript::RawWrite> writes = family.rawWrites();
            std::sort(writes.begin(), writes.end(),
                      [](const auto& a, const auto& b) { return a.address < b.address; });
            for (const auto& w : writes) {
                if (!ranges.empty() && w.address <= ranges.back().first + ranges.back().second)
                    ranges.back().second =
                        std::max(ranges.back().second, w.address + w.length - ranges.back().first);
                else
                    ranges.push_back({w.address, w.length});
            }
        }
        for (const auto& [address, length] : ranges)
            s.stores["memory " + std::to_string(address) + "+" + std::to_string(length)] =
                contentKey(family.pmemRange(address, length));
    }
};

// The load of the first generation and the pod: settings (11/0) and
// waypoints (11/2 count, 11/3 each) for the settings step; the rest reads
// or marks logs.
LoadPart firstGenPart(const Message& m)
{
    for (const char* other : {"11/0", "11/2", "11/3"})
        if (m.what == other)
            return LoadPart::Other;
    return LoadPart::Logs;
}

// The first generation's records, the older firmware's images and the
// device's log marks (one command marks every log the device holds).
void corvaneModelState(const TestSupport::CorvaneModel& model, const std::vector<std::string>& exerciseTimes,
                       Snapshot& s)
{
    s.stores["settings"] = contentKey(model.settings());
    s.storeStep["settings"] = 1;
    Bytes waypoints;
    for (const Bytes& record : model.waypoints())
        waypoints.insert(waypoints.end(), record.begin(), record.end());
    s.stores["waypoints"] = contentKey(waypoints);
    s.storeStep["waypoints"] = 1;
    s.stores["custom modes image"] =
        contentKey(model.customModeImage()) + (model.customModesValidated() ? " valid" : "");
    s.stores["satellite image"] = contentKey(model.sgeeImage()) + (model.sgeeActivated() ? " active" : "");
    for (const std::string& time : exerciseTimes)
        s.deviceLogs.insert(time.substr(0, 19));
    if (model.markLogsSyncedCount() > 0)
        for (const std::string& time : exerciseTimes)
            s.deviceMarked.insert(time.substr(0, 19));
}

bool isCorvaneLogMemoryRead(const DizPacket& p)
{
    if (p.header.id != DIZ_MSG_ID_APP_CUSTOM || p.header.subId != 23 || isAck(p) || p.header.dataSize < 4)
        return false;
    const uint32_t address = uint32_t(p.data[0]) | (uint32_t(p.data[1]) << 8) | (uint32_t(p.data[2]) << 16) |
                             (uint32_t(p.data[3]) << 24);
    return address >= TestSupport::DravikFamilyScript::kLogAreaStart;
}

bool isExtFlashRead(const DizPacket& p) { return p.header.id == DIZ_MSG_ID_EXT_FLASH && !isAck(p); }

// A fourth exercise on the device starting when the second does, with its
// own samples: two logs the library must keep apart.
std::vector<TestSupport::DravikFamilyScript::Exercise> withTwin(const PMemTest::HeaderLayout& layout,
                                                                std::vector<std::string>& times)
{
    auto exercises = SyncTest::pmemExercises(layout, 3, 20, times);
    exercises.push_back(SyncTest::pmemExercise(layout, 2, 35));
    times.push_back(SyncTest::exerciseTime(2));
    return exercises;
}

Family<CorvaneFullSyncTest::CorvaneSyncRig> corvaneFamily(const std::string& name, bool legacy, uint8_t minor,
                                                          std::size_t every, bool twins = false)
{
    using CorvaneFullSyncTest::CorvaneSyncRig;
    Family<CorvaneSyncRig> family;
    family.name = name;
    family.make = [legacy, minor, twins] {
        CorvaneFullSyncTest::CorvaneSetup setup;
        setup.legacy = legacy;
        setup.minor = minor;
        auto rig = std::make_unique<CorvaneSyncRig>(setup);
        offerRunDayFile(*rig);
        if (twins)
            rig->family->setExercises(withTwin(PMemTest::kHeader20, rig->exerciseTimes));
        return rig;
    };
    family.prepare = [](CorvaneSyncRig& rig) {
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
    };
    auto memory = std::make_shared<WrittenMemory>();
    family.referenceDone = [memory] { memory->learnt = true; };
    family.state = [memory](CorvaneSyncRig& rig, Snapshot& s) {
        corvaneModelState(*rig.model, rig.exerciseTimes, s);
        memory->add(*rig.family, s);
        webMoves(rig.moves, s);
        webPoints(rig, s);
    };
    family.isBigRead = legacy ? isExtFlashRead : isCorvaneLogMemoryRead;
    family.every = every;
    family.declare = [](CorvaneSyncRig& rig, FaultMatrix::Declared& d) { wholeSync(rig.exerciseTimes, d); };
    family.marksAllAtOnce = true;
    family.partOf = firstGenPart;
    return family;
}

TEST(DeviceFaultMatrix, Corvane20)
{
    runMatrix(corvaneFamily("Corvane 2.0", false, 8, 8));
}

TEST(DeviceFaultMatrix, Corvane20Twins)
{
    runMatrix(corvaneFamily("Corvane 2.0 twins", false, 8, 8, true));
}

TEST(DeviceFaultMatrix, Corvane18)
{
    runMatrix(corvaneFamily("Corvane 1.8", true, 8, 8));
}

TEST(DeviceFaultMatrix, Corvane15)
{
    runMatrix(corvaneFamily("Corvane 1.5", true, 5, 8));
}

Family<VekoFullSyncTest::VekoSyncRig> vekoFamily(bool twins)
{
    using VekoFullSyncTest::VekoSyncRig;
    Family<VekoSyncRig> family;
    family.name = twins ? "Veko twins" : "Veko";
    family.make = [twins] {
        auto rig = std::make_unique<VekoSyncRig>();
        offerRunDayFile(*rig);
        if (twins)
            rig->pod->setExercises(withTwin(PMemTest::kHeader18, rig->exerciseTimes));
        return rig;
    };
    family.prepare = [](VekoSyncRig& rig) {
        rig.sim->setRecording(true);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
    };
    auto memory = std::make_shared<WrittenMemory>();
    family.referenceDone = [memory] { memory->learnt = true; };
    family.state = [memory](VekoSyncRig& rig, Snapshot& s) {
        corvaneModelState(rig.pod->model(), rig.exerciseTimes, s);
        memory->add(rig.pod->family(), s);
        webMoves(rig.moves, s);
    };
    family.isBigRead = isExtFlashRead;
    family.every = 8;
    // The pod's logs are not marked synced on the pod.
    family.declare = [](VekoSyncRig& rig, FaultMatrix::Declared& d) {
        wholeSync(rig.exerciseTimes, d);
        d.deviceMarked = std::multiset<std::string>{};
    };
    family.partOf = firstGenPart;
    return family;
}

TEST(DeviceFaultMatrix, Veko)
{
    runMatrix(vekoFamily(false));
}

TEST(DeviceFaultMatrix, VekoTwins)
{
    runMatrix(vekoFamily(true));
}

// ---- Zaltor -------------------------------------------------------------------------

Family<ZaltorSyncTest::ZaltorSyncRig> zaltorFamily()
{
    using ZaltorSyncTest::ZaltorSyncRig;
    Family<ZaltorSyncRig> family;
    family.name = "Zaltor";
    family.make = [] { return std::make_unique<ZaltorSyncRig>(); };
    family.prepare = [](ZaltorSyncRig& rig) {
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    };
    // The device's log files, and its settings as last written whole.
    family.state = [](ZaltorSyncRig& rig, Snapshot& s) {
        for (const ZaltorSyncTest::ModelLog& log : rig.logs) {
            s.deviceLogs.insert(log.time);
            const std::string path = log.directory + "/" + log.name;
            s.stores["file " + path] = rig.model->hasFile(path) ? contentKey(rig.model->file(path)) : "(absent)";
        }
        const auto settings = rig.model->writtenSettings();
        s.stores["settings"] = settings.complete ? contentKey(settings.message) : "as made";
    };
    family.cleanResult = 2;
    family.every = 4;
    // Every dive stored; the sync ends at the settings it cannot save.
    family.declare = [](ZaltorSyncRig& rig, FaultMatrix::Declared& d) {
        std::vector<std::string> times;
        for (const ZaltorSyncTest::ModelLog& log : rig.logs)
            times.push_back(log.time);
        d.libraryLogs = logsOf(times);
        d.result = 2;
    };
    return family;
}

TEST(DeviceFaultMatrix, Zaltor)
{
    runMatrix(zaltorFamily());
}

// ---- Brekko -------------------------------------------------------------------------

// The belt keeps no logs, settings or areas: its sync writes its run-time
// flag and reads nothing, so what is judged is what the sync says of that.
Family<BrekkoSyncTest::BrekkoSyncRig> brekkoFamily()
{
    using BrekkoSyncTest::BrekkoSyncRig;
    Family<BrekkoSyncRig> family;
    family.name = "Brekko";
    family.make = [] {
        auto rig = std::make_unique<BrekkoSyncRig>();
        offerRunDayFile(*rig);
        return rig;
    };
    family.prepare = [](BrekkoSyncRig& rig) {
        rig.sim->setRecording(true);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    };
    family.state = [](BrekkoSyncRig& rig, Snapshot& s) {
        s.stores["run-time flag"] = std::to_string(rig.identity->runTimeFlag());
        webPoints(rig, s);
    };
    // A load that reads nothing ends the sync.
    family.cleanResult = 2;
    family.declare = [](BrekkoSyncRig&, FaultMatrix::Declared& d) {
        d.libraryLogs = std::multiset<std::string>{};
        d.result = 2;
    };
    return family;
}

TEST(DeviceFaultMatrix, Brekko)
{
    runMatrix(brekkoFamily());
}

} // namespace
} // namespace tests_FaultMatrix_test_device_faults
