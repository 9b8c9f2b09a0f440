#pragma once

// What the unplug tests share: a reference sync's cuts, the run of one fresh
// rig per cut (link closed at the sync's n-th message, the device plugged in
// again and found, a second sync run to its end), and the check of the
// exercises a finished sync leaves. The rigs are the full-sync rigs of the
// devices (start, connected, sync, replug, the simulator, the library, the
// stand-in's moves).

#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace UnplugTest {

// The step|result pairs of the transferStepCompleted calls in `log`, from
// its `from`-th call on.
inline std::vector<std::string> stepResults(const SyncTest::CallLog& log, std::size_t from = 0)
{
    std::vector<std::string> out;
    const std::vector<SyncTest::Call> calls = log.calls();
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i].name == "transferStepCompleted")
            out.push_back(calls[i].args.substr(0, calls[i].args.rfind('|')));
    return out;
}

// What a sync cut at its `cut`-th message reported. Until `rig`'s sync
// reports its steps, the simulator's message count (from now) at its last
// step report is kept. A cut at message n lets the first n messages through
// whole: a cut before that count lost a message the steps needed, and such
// a sync must not report what a whole one (`whole`) reports. A cut at or
// after it (the run-time flag at the end, or no message lost at all) may.
template <class Rig>
class CutReport {
public:
    explicit CutReport(Rig& rig)
        : m_rig(rig), m_base(rig.sim->messageCount()), m_firstCall(rig.client.log.calls().size())
    {
        rig.client.onStepCompleted = [this](int, int) { m_atLastStep.store(m_rig.sim->messageCount() - m_base); };
    }
    ~CutReport() { m_rig.client.onStepCompleted = nullptr; }
    CutReport(const CutReport&) = delete;
    CutReport& operator=(const CutReport&) = delete;

    void expectNotWhole(std::size_t cut, const std::vector<std::string>& whole) const
    {
        const std::vector<std::string> reported = stepResults(m_rig.client.log, m_firstCall);
        if (cut < m_atLastStep.load()) {
            EXPECT_NE(reported, whole) << "cut at " << cut << ": a sync cut short reported every step as a whole "
                                       << "sync does";
        }
    }

private:
    Rig& m_rig;
    const std::size_t m_base;
    const std::size_t m_firstCall;
    std::atomic<std::size_t> m_atLastStep{0};
};

// TARVO_UNPLUG_STEP=k tries every k-th cut only (a quicker look).
inline std::size_t cutStep()
{
    std::size_t step = 1;
    if (const char* text = std::getenv("TARVO_UNPLUG_STEP"))
        step = std::max(1L, std::strtol(text, nullptr, 10));
    return step;
}

// The library holds every exercise once with its ZML file, each synced to
// the web service (`perLog` checks more of each entry), and the web service
// every move once; no log XML or temporary file is left.
template <class Rig>
void expectExercisesOnce(Rig& rig,
                         const std::function<void(const boost::property_tree::ptree& log, const std::string& time)>&
                             perLog = {})
{
    std::vector<std::string> times;
    const boost::property_tree::ptree logs = rig.libraryLogs();
    for (const auto& entry : logs) {
        if (entry.first != "Log")
            continue;
        const boost::property_tree::ptree& log = entry.second;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_TRUE(!zml.empty() && std::filesystem::is_regular_file(rig.data / zml)) << times.back();
        EXPECT_TRUE(log.get_child_optional("PVSyncTime")) << times.back();
        if (perLog)
            perLog(log, times.back());
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_EQ(rig.moves.heldCount(), rig.exerciseTimes.size());
    std::size_t accepted = 0;
    for (const auto& move : rig.moves.received())
        accepted += move.status == 200;
    EXPECT_EQ(accepted, rig.exerciseTimes.size()) << "a move went up twice";
    EXPECT_EQ(rig.leftovers(), std::vector<std::string>());
}

// The cuts of the reference sync that `rig` has ready to run: every message
// outside the one big read (`isBigRead`, more than `minPieces` pieces of a
// task that starts over whole), and inside it its first, second, middle
// and last piece, in order. `check(rig)` then looks at what the reference
// sync left.
template <class Rig, class Check>
void referenceCuts(Rig& rig, bool (*isBigRead)(const DizPacket&), std::size_t minPieces, Check check,
                   std::vector<std::size_t>& cuts)
{
    const std::size_t before = rig.sim->received().size();
    ASSERT_EQ(before, rig.sim->messageCount());
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    const std::vector<DizPacket> received = rig.sim->received();
    std::vector<std::size_t> pieces;
    for (std::size_t i = before; i < received.size(); ++i) {
        const std::size_t n = i - before + 1;
        if (isBigRead(received[i]))
            pieces.push_back(n);
        else
            cuts.push_back(n);
    }
    ASSERT_GT(pieces.size(), minPieces);
    for (std::size_t at : {std::size_t(0), std::size_t(1), pieces.size() / 2, pieces.size() - 1})
        cuts.push_back(pieces[at]);
    std::sort(cuts.begin(), cuts.end());
    ASSERT_NO_FATAL_FAILURE(check(rig));
    std::printf("reference sync: %zu messages, %zu pieces of the big read, %zu cuts\n", received.size() - before,
                pieces.size(), cuts.size());
}

// What a wrist device's whole sync reports: every step OK.
inline const std::vector<std::string> kWholeSync = {"0|0", "1|0", "2|0", "3|0"};

// For every cut (every cutStep()-th): a fresh rig made from `setup` and
// readied by `prepare`, whose simulator closes the link at the sync's n-th
// message; the sync ends without reporting every step OK (unless the cut
// came after its last step), the `device` is lost and found again, and after
// `beforeSecond(rig)` a second sync ends well and `check(rig, n)` holds.
// Stops at the first cut that fails: one cut's report is enough to read.
template <class Rig, class Prepare, class BeforeSecond, class Check>
void syncAfterEachCut(const typename Rig::Setup& setup, const std::vector<std::size_t>& cuts, const char* device,
                      Prepare prepare, BeforeSecond beforeSecond, Check check)
{
    const std::size_t step = cutStep();
    for (std::size_t i = 0; i < cuts.size(); i += step) {
        const std::size_t n = cuts[i];
        Rig rig(setup);
        ASSERT_NO_FATAL_FAILURE(prepare(rig));
        rig.sim->setDisconnectAfter(n);

        {
            CutReport<Rig> report(rig);
            const int first = rig.sync();
            ASSERT_NE(first, -1) << "cut at " << n << ": the sync never ended";
            report.expectNotWhole(n, kWholeSync);
        }
        ASSERT_TRUE(rig.replug()) << "cut at " << n << ": the " << device << " was not lost";
        ASSERT_TRUE(rig.connected(2)) << "cut at " << n << ": the " << device << " was not found again\n"
                                      << SyncTest::readFile(rig.data / "vaskelapp.log");
        beforeSecond(rig);
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << "cut at " << n << "\n" << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(stepResults(rig.client.log), kWholeSync) << "cut at " << n;
        ASSERT_NO_FATAL_FAILURE(check(rig, n));
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace UnplugTest
