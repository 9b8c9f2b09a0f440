// A load that fails part-way, end to end on the simulated wrist computers:
// a device that refuses one of the reads of its load (a settings part, its
// log book, its log memory, a walk over its logs that never ends), or answers
// it emptied (its log memory read as zero bytes), fails the
// load step, but the steps that do not need what it refused still run: the
// moves an earlier sync left pending go up, the satellite file goes down,
// and settings read whole still sync. With the fault gone the next sync
// stores and sends every log once and reports every step OK.

#include "CorvaneSyncRig.h"
#include "support/MirelSyncRig.h"

#include "Tarvo/Tasks/DizPathTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>


namespace tests_Sync_test_load_faults {
namespace {

using boost::property_tree::ptree;
using TestSupport::DizSimulator;
using TestSupport::StandInReply;

// A first sync whose uploads the web service refuses: the device's logs are
// stored and wait. Then `arrange` adds a new log and sets the fault, and the
// sync under test runs; then the fault is cleared and a last sync mends.
struct FaultRun {
    std::vector<std::string> faulty;
    std::vector<std::string> mended;
};

template <class Rig>
FaultRun runWithFault(Rig& rig, std::size_t pending, const std::function<void(Rig&)>& arrange,
                           const std::function<void(Rig&)>& clear)
{
    FaultRun run;
    EXPECT_NO_FATAL_FAILURE(rig.start());
    EXPECT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.engine->downloadSgee(), 0);
    for (std::size_t i = 0; i < pending; ++i)
        rig.moves.script(StandInReply::text(500, ""));
    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.moves.heldCount(), 0u);

    arrange(rig);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    run.faulty = rig.steps();

    clear(rig);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    run.mended = rig.steps();
    return run;
}

// Every log of the device once in the library, sent once.
template <class Rig>
void expectEveryLogSentOnce(Rig& rig, std::size_t logs)
{
    std::size_t stored = 0;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        ++stored;
        EXPECT_FALSE(log.template get<std::string>("PVSyncTime", "").empty())
            << log.template get<std::string>("LogTime", "");
    }
    EXPECT_EQ(stored, logs);
    EXPECT_EQ(rig.moves.heldCount(), logs);
}

DizSimulator::Fault refused(int id, int subId)
{
    DizSimulator::Fault fault;
    fault.id = id;
    fault.subId = subId;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    return fault;
}

// The `nth` answer of that class and sub-id that holds more than erased
// memory (0xFF) keeps what echoes its request (the address and length of a
// memory read) and zeroes the rest.
DizSimulator::Fault emptiedAnswer(int id, int subId, int nth)
{
    DizSimulator::Fault fault;
    fault.id = id;
    fault.subId = subId;
    auto seen = std::make_shared<int>(0);
    fault.rewrite = [seen, nth](const DizPacket&, const std::vector<uint8_t>& data) {
        const auto body = data.begin() + std::ptrdiff_t(std::min<std::size_t>(8, data.size()));
        if (std::all_of(body, data.end(), [](uint8_t b) { return b == 0xFF; }) || ++*seen != nth)
            return data;
        std::vector<uint8_t> out = data;
        std::fill(out.begin() + (body - data.begin()), out.end(), uint8_t(0));
        return out;
    };
    return fault;
}

TEST(SyncLoadFaults, MirelRefusedReadsFailTheLoadAndTheOtherStepsRun)
{
    using namespace MirelFullSyncTest;
    struct Case {
        const char* name;
        DizSimulator::Fault fault;
        // The steps of the sync with the fault: the pending three and the
        // new log go up where the moves could be read.
        std::vector<std::string> steps;
        // The samples of the new log.
        uint32_t samples = 20;
    };
    const int custom = DIZ_MSG_ID_APP_CUSTOM;
    const std::vector<Case> cases = {
        // The settings record and the points were read and still sync; no
        // area is written without the list, and the satellite file needs it
        // too.
        {"area list", refused(custom, Task::DIZ::kSubIdGetBinaryAreas), {"0|0|0", "1|2|0", "2|0|4", "3|2|4"}},
        // The settings were read whole and still sync; the new log waits,
        // and with it unknown the load and the moves step say one is left out.
        {"log book", refused(Task::DIZ::kDizMsgIdMarkupPath, Task::DIZ::kSubIdPathGet),
         {"0|2|1", "1|0|0", "2|2|3", "3|0|3"}},
        // A piece of the new move's memory (after its first) answered whole
        // but emptied: those bytes are not the move, and a move cut short by
        // them must not be stored.
        {"move memory read holding nothing", emptiedAnswer(custom, 23, 2), {"0|2|1", "1|0|0", "2|2|3", "3|0|3"},
         150},
    };
    const ptree point = TestSupport::MirelFamilyScript::point("Cairn", "2016-02-01T10:00:00", 61.0, 24.0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MirelSyncRig rig;
        rig.mirel->setAreas(kSyncAreas);
        rig.mirel->setPois({point});
        int erasesAtFault = -1;
        int erasesAfterFault = -1;
        const FaultRun run = runWithFault<MirelSyncRig>(
            rig, 3,
            [&](MirelSyncRig& r) {
                r.book->addExercises(1, "2016-03-20T08:00:00", c.samples);
                r.sim->addFault(c.fault);
                erasesAtFault = r.mirel->eraseCount();
            },
            [&](MirelSyncRig& r) {
                erasesAfterFault = r.mirel->eraseCount();
                r.sim->clearFaults();
            });
        EXPECT_EQ(run.faulty, c.steps);
        // A settings step that failed on the areas alone still wrote the
        // points, which do not need the area list: the device's were erased
        // once for the write, and not more.
        if (c.steps[1] != "1|0|0") {
            EXPECT_EQ(erasesAfterFault, erasesAtFault + 1);
        }
        EXPECT_EQ(run.mended[0], "0|0|0");
        EXPECT_EQ(run.mended[1], "1|0|0");
        EXPECT_EQ(run.mended[3].substr(0, 4), "3|0|");
        expectEveryLogSentOnce(rig, 4);
    }
}

TEST(SyncLoadFaults, FirstGenerationRefusedLogReadsFailTheLoadAndTheOtherStepsRun)
{
    using namespace CorvaneFullSyncTest;
    struct Case {
        const char* name;
        std::function<void(CorvaneSyncRig&)> fault;
        std::function<void(CorvaneSyncRig&)> clear;
        // A new log on the device: its memory is read. Without one the walk
        // that looks for it is the whole load of the logs.
        bool newLog;
    };
    const std::vector<Case> cases = {
        {"log memory read",
         [](CorvaneSyncRig& r) { r.family->setRawReadFault([](uint32_t, uint32_t) { return true; }); },
         [](CorvaneSyncRig& r) { r.family->setRawReadFault(nullptr); }, true},
        // The log memory answered whole but emptied: its bytes are not the
        // memory, and a log cut short by them must not be stored.
        {"log memory read holding nothing",
         [](CorvaneSyncRig& r) { r.sim->addFault(emptiedAnswer(DIZ_MSG_ID_APP_CUSTOM, 23, 2)); },
         [](CorvaneSyncRig& r) { r.sim->clearFaults(); }, true},
        {"endless walk", [](CorvaneSyncRig& r) { r.family->setEndlessRing(3000); },
         [](CorvaneSyncRig& r) { r.family->setEndlessRing(0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneSyncRig rig;
        const FaultRun run = runWithFault<CorvaneSyncRig>(
            rig, 3,
            [&c](CorvaneSyncRig& r) {
                if (c.newLog) {
                    std::vector<std::string> times;
                    r.family->setExercises(SyncTest::pmemExercises(PMemTest::kHeader20, 4, 20, times));
                }
                c.fault(r);
            },
            c.clear);
        // The settings were read whole and sync; the pending three go up.
        // The device's logs were not had, so one counts as left out and the
        // moves step does not say OK.
        EXPECT_EQ(run.faulty, (std::vector<std::string>{"0|2|1", "1|0|0", "2|2|3", "3|0|3"}));
        const std::string mendedMoves = c.newLog ? "1" : "0";
        EXPECT_EQ(run.mended,
                  (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + mendedMoves, "3|0|" + mendedMoves}));
        expectEveryLogSentOnce(rig, c.newLog ? 4 : 3);
    }
}

} // namespace
} // namespace tests_Sync_test_load_faults
