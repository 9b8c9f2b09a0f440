// Faults that last: the same fault at every sync, three syncs in a row, then
// gone. A device fault strikes the first request of one class and sub-id in
// each sync (wherever it falls: a later sync asks less than the first); a
// web fault the first request of one kind. While it lasts every sync must
// lose nothing, tell the truth and let the steps it does not touch run
// whole: the logs stored are uploaded and every store the faulted request
// does not feed is written at every sync. The sync after it is gone must
// leave what a clean sync leaves.
//
// The CI sample runs each fault kind once per family at a request class that
// turns with the family, so that every kind meets every step across the
// families and every family every step; TARVO_FAULT_MATRIX=full runs every
// kind at every request class (web: at every request kind).

#include "FaultMatrix/DiveFamilies.h"
#include "FaultMatrix/HistoryEngine.h"
#include "FaultMatrix/JumpingClock.h"

#include <gtest/gtest.h>

namespace tests_FaultMatrix_test_lasting_faults {
using namespace FaultMatrix;

namespace {

constexpr int kLasting = 3;

// Rules 1 to 3 over one sync of a lasting device fault at a request of
// `step` that feeds the stores `fed`: `before` what the sync found, `clean`
// what a clean sync leaves.
std::vector<Failure> judgeDeviceSync(const Family& family, DeviceFault kind, int step, bool loadReadNothing,
                                     const std::set<std::string>& fed, const View& before, const View& after, const View& clean)
{
    std::vector<Failure> out;
    const bool lost = kind == DeviceFault::Lost || after.steps.empty() ||
                      std::any_of(after.steps.begin(), after.steps.end(),
                                  [](const std::string& s) { return s.size() > 2 && s.substr(s.size() - 2) == "|4"; });
    // 1: the device's stores as they were or whole (a store a lost device
    // cut is judged by the sync after the fault), the web's and the
    // library's kept.
    if (!lost)
        for (const auto& [store, content] : after.device) {
            const auto was = before.device.find(store);
            const auto whole = clean.device.find(store);
            if ((was == before.device.end() || was->second != content) &&
                (whole == clean.device.end() || whole->second != content))
                out.push_back({1, "device store " + store + " is neither as it was nor whole: " + shortText(content)});
        }
    for (const auto& [store, items] : before.web) {
        const auto kept = clean.web.find(store);
        const auto now = after.web.find(store);
        for (const std::string& item : items)
            if (kept != clean.web.end() && kept->second.count(item) &&
                (now == after.web.end() || !now->second.count(item)))
                out.push_back({1, "web store " + store + " lost " + item});
    }
    if (!contains(after.library, before.library))
        out.push_back({1, "logs left the library: " + listText(before.library) + " -> " + listText(after.library)});
    pointsAndMarks(family, after, 1, out);

    // 2: an OK tells the whole work done.
    if (stepOk(after, 0) && !contains(after.library, after.deviceLogs))
        out.push_back({2, "load OK, the library holds " + listText(after.library) + " of " +
                              listText(after.deviceLogs)});
    if (stepOk(after, 1))
        notAsClean(after, clean, 2, "settings step OK, ", out);
    if (stepOk(after, 2) && !contains(after.webMoves, after.library))
        out.push_back({2, "moves OK, the web holds " + listText(after.webMoves) + " of the library's " +
                              listText(after.library)});
    if (after.result == 0 && after.steps != clean.steps)
        out.push_back({2, "sync OK with steps " + listText(after.steps)});
    truthOfMarks(after, out);

    // 3: only a lost device or a load that read nothing ends the sync; the
    // web is whole, so every log the library holds goes up, and a fault
    // outside the settings step keeps no device store from being written.
    if (lost || (step == 0 && loadReadNothing))
        return out;
    for (const std::string& s : clean.steps) {
        const std::string name = s.substr(0, s.find('|'));
        if (std::none_of(after.steps.begin(), after.steps.end(),
                         [&](const std::string& a) { return a.substr(0, a.find('|')) == name; }))
            out.push_back({3, "step " + name + " never ran; the sync reported " + listText(after.steps)});
    }
    if (stepOk(clean, 2) && !contains(after.webMoves, after.library))
        out.push_back({3, "logs stored but not uploaded: the web holds " + listText(after.webMoves) +
                              ", the library " + listText(after.library)});
    if (step == 1)
        return out;
    std::vector<Failure> heldBack;
    notAsClean(after, clean, 3, "", heldBack);
    for (const Failure& f : heldBack) {
        // "device store <name> ..." or "web store <name> ...".
        const bool web = f.text.rfind("web store ", 0) == 0;
        const std::string rest = f.text.substr(web ? 10 : 13);
        const std::string store = (web ? "web " : "") + rest.substr(0, rest.find(' '));
        if (!fed.count(store))
            out.push_back({3, "a fault outside the settings step held back " + f.text});
    }
    return out;
}

// The cases that fail outside the open list (open_histories.txt, by
// "<family>: <case>"); the Ledger's table still counts every failing case.
struct OpenCount {
    std::size_t failing = 0;
    void add(const std::string& family, const std::string& name, const std::vector<Failure>& failures)
    {
        const std::string full = family + ": " + name;
        const bool open = isOpenHistory(full);
        if (!failures.empty() && (!open || strictMatrix()))
            ++failing;
        if (!failures.empty() && open)
            std::printf("OPEN %s\n", full.c_str());
        if (failures.empty() && open)
            std::printf("MENDED %s (take it off the open list)\n", full.c_str());
    }
};

// Arms the fault before each of three syncs, judges each, then one sync
// without it. Returns the failures, or a reason the case cannot be judged.
template <class Fault, class Judge>
std::vector<Failure> runLasting(const RigFamily& f, Session& session, Fault& fault, const View& clean, Judge judge,
                                std::string& notJudged)
{
    std::vector<Failure> failures;
    SyncTest::DeviceSyncRig& rig = f.rig(session);
    View before = session.view();
    bool everStruck = false;
    for (int i = 1; i <= kLasting; ++i) {
        fault.resetStruck();
        fault.arm();
        const int result = session.sync();
        fault.disarm();
        const View after = session.view();
        if (result == -1) {
            stopStuckSync(rig);
            failures.push_back({3, "sync " + std::to_string(i) + " never ended"});
            return failures;
        }
        everStruck = everStruck || fault.struck();
        for (Failure failure : judge(before, after, clean)) {
            failure.text = "sync " + std::to_string(i) + " " + listText(after.steps) + ": " + failure.text;
            failures.push_back(failure);
        }
        if (!findAgain(rig, fault.tookDevice())) {
            failures.push_back({4, "the device was not found again after sync " + std::to_string(i)});
            return failures;
        }
        before = after;
    }
    if (!everStruck) {
        notJudged = "the fault met no answer it could change";
        return {};
    }
    if (session.sync() == -1) {
        stopStuckSync(rig);
        failures.push_back({4, "the sync after the fault never ended"});
        return failures;
    }
    for (Failure failure : judgeMended(f.family, session.view(), clean)) {
        failure.text = "after the fault: " + failure.text;
        failures.push_back(failure);
    }
    return failures;
}

// Which of `count` choices the CI sample takes for kind `k` of family `fi`.
bool sampled(std::size_t choice, std::size_t count, std::size_t k, std::size_t fi)
{
    return fullMatrix() || choice == (k + fi) % count;
}

void lastingDeviceFaults(std::size_t fi)
{
    const RigFamily f = rigFamilies()[fi];
    Reference web;
    ASSERT_NO_FATAL_FAILURE(referenceRun(f.family, web));
    DeviceReference ref;
    ASSERT_NO_FATAL_FAILURE(deviceReference(f, ref));
    Ledger ledger;
    OpenCount open;
    std::size_t k = 0;
    for (DeviceFault kind : kFaults) {
        const std::size_t index = k++;
        if (!faultChosen(faultName(kind)))
            continue;
        // The classes the kind fits, and of them one per step in the sample
        // (the step turning with kind and family).
        std::map<int, std::vector<const RequestClass*>> byStep;
        for (const RequestClass& rc : ref.classes)
            if (faultFits(kind, rc.message))
                byStep[rc.step].push_back(&rc);
        std::vector<int> steps;
        for (const auto& [step, list] : byStep)
            steps.push_back(step);
        for (std::size_t s = 0; s < steps.size(); ++s) {
            const auto& list = byStep[steps[s]];
            for (std::size_t c = 0; c < list.size(); ++c) {
                const RequestClass& rc = *list[c];
                const std::string name = std::string(faultName(kind)) + " lasting at " + rc.what() + " (step " +
                                         std::to_string(rc.step) + ")";
                const bool turn = sampled(s, steps.size(), index, fi) && (fullMatrix() || c == (index + fi) % list.size());
                if (!turn && !isSampleRow(f.family.name, name))
                    continue;
                std::unique_ptr<Session> session = f.family.open();
                if (!session) {
                    ledger.record(f.family.name, faultName(kind), name, {}, "the rig did not start");
                    continue;
                }
                LastingDeviceFault fault(f.rig(*session), kind, rc.id, rc.subId);
                const bool readNothing = rc.step == 0 && rc.first <= ref.firstLoad;
                const auto feeds = f.deviceFeeds.find(rc.what());
                const std::set<std::string> fed = feeds == f.deviceFeeds.end() ? std::set<std::string>() : feeds->second;
                std::string notJudged;
                const auto failures = runLasting(
                    f, *session, fault, web.clean,
                    [&](const View& before, const View& after, const View& clean) {
                        return judgeDeviceSync(f.family, kind, rc.step, readNothing, fed, before, after, clean);
                    },
                    notJudged);
                if (notJudged.empty())
                    ledger.record(f.family.name, faultName(kind), name, failures);
                if (notJudged.empty())
                    open.add(f.family.name, name, failures);
                else
                    std::printf("%s: %s left out: %s\n", f.family.name.c_str(), name.c_str(), notJudged.c_str());
            }
        }
    }
    std::printf("lasting device faults\n%s\n", ledger.table().c_str());
    EXPECT_EQ(open.failing, 0u);
    EXPECT_EQ(ledger.notJudgedCases(), 0u);
}

void lastingWebFaults(std::size_t fi)
{
    const RigFamily f = rigFamilies()[fi];
    Reference ref;
    ASSERT_NO_FATAL_FAILURE(referenceRun(f.family, ref));
    // The request kinds of the clean sync, each once.
    std::vector<std::size_t> kinds;
    std::set<std::string> seen;
    for (std::size_t j = 0; j < ref.keys.size(); ++j)
        if (seen.insert(ref.keys[j]).second)
            kinds.push_back(j);
    Ledger ledger;
    OpenCount open;
    const std::vector<WebFault>& faults = everyWebFault();
    for (std::size_t k = 0; k < faults.size(); ++k) {
        if (!faultChosen(nameOf(faults[k])))
            continue;
        for (std::size_t j = 0; j < kinds.size(); ++j) {
            // The sample: each kind at one request kind, turning with the
            // family, spread over the sync.
            WebCase c{faults[k], kinds[j], ref.keys[kinds[j]], {}};
            if (c.fault == WebFault::MissingMember) {
                const std::vector<std::string> members = membersOf(ref.bodies[kinds[j]]);
                if (members.empty())
                    continue;
                c.member = members[(k + fi) % members.size()];
            }
            const std::string name = "lasting " + c.name();
            if (!fullMatrix() && j != (k * kinds.size() / faults.size() + fi * 3) % kinds.size() &&
                !isSampleRow(f.family.name, name))
                continue;
            std::unique_ptr<Session> session = f.family.open();
            if (!session) {
                ledger.record(f.family.name, nameOf(c.fault), name, {}, "the rig did not start");
                continue;
            }
            LastingWebFault fault(*session, c);
            std::string notJudged;
            const auto failures = runLasting(
                f, *session, fault, ref.clean,
                [&](const View& before, const View& after, const View& clean) {
                    return judgeFaulted(f.family, c, before, after, clean);
                },
                notJudged);
            if (notJudged.empty())
                ledger.record(f.family.name, nameOf(c.fault), name, failures);
            if (notJudged.empty())
                open.add(f.family.name, name, failures);
            else
                std::printf("%s: %s left out: %s\n", f.family.name.c_str(), name.c_str(), notJudged.c_str());
        }
    }
    std::printf("lasting web faults\n%s\n", ledger.table().c_str());
    EXPECT_EQ(open.failing, 0u);
    EXPECT_EQ(ledger.notJudgedCases(), 0u);
}

// ---- the serial dive families --------------------------------------------------
// A dive computer's sync reads the device and stores its dives; its memory
// is never written, and the sync ends after its settings step. The lasting
// fault strikes one request of one id at every sync, counted among the
// requests of that id: the first, and for an id a sync sends more often the
// middle one and the last (the memory read's first, middle and last piece;
// the profile list cut after its first dive, in its middle, at its end).

using DiveMatrix::DiveFamily;
using DiveMatrix::DiveRig;
using DiveStrike = TestSupport::DiveSimulator::Strike;

constexpr std::pair<DiveStrike, const char*> kDiveFaults[] = {{DiveStrike::Refused, "refused"},
                                                              {DiveStrike::Short, "short"},
                                                              {DiveStrike::Nothing, "nothing"},
                                                              {DiveStrike::Silent, "silent"},
                                                              {DiveStrike::Lost, "lost"}};

// The requests of a clean sync the faults strike, by id and count among
// that id's requests, with the step each fell in; the clean sync's
// snapshot.
struct DiveReference {
    struct RequestClass {
        uint8_t id = 0;
        std::size_t nth = 1;
        int step = 0;
    };
    std::vector<RequestClass> classes;
    Snapshot clean;
};

void diveReference(const DiveFamily& family, DiveReference& ref)
{
    DiveRig rig(family);
    ASSERT_TRUE(rig.open());
    const std::size_t base = rig.sim->requestCount();
    std::vector<std::size_t> stepEnds;
    std::mutex lock;
    rig.client.onStepCompleted = [&](int, int) {
        std::lock_guard<std::mutex> guard(lock);
        stepEnds.push_back(rig.sim->requestCount() - base);
    };
    const std::size_t firstCall = rig.client.log.calls().size();
    rig.syncOnce();
    rig.client.onStepCompleted = nullptr;
    ref.clean = DiveMatrix::snapshot(family, rig, firstCall);
    ASSERT_EQ(ref.clean.libraryLogs.size(), family.dives) << joined(ref.clean.libraryLogs);
    const auto received = rig.sim->requests();
    std::map<uint8_t, std::vector<std::size_t>> byId;
    for (std::size_t i = base; i < received.size(); ++i)
        byId[received[i].id].push_back(i - base + 1);
    for (const auto& [id, numbers] : byId) {
        std::set<std::size_t> chosen = {1};
        if (numbers.size() > 2)
            chosen.insert({(numbers.size() + 1) / 2, numbers.size()});
        for (std::size_t nth : chosen)
            ref.classes.push_back({id, nth, stepOf(numbers[nth - 1], stepEnds)});
    }
}

// Rules 1 to 3 over one sync of a lasting fault at a request of `step`.
std::vector<Failure> judgeDiveSync(int step, const Snapshot& before, const Snapshot& after, const Snapshot& clean)
{
    std::vector<Failure> out;
    const bool lost = after.lost || after.steps.empty() ||
                      std::any_of(after.steps.begin(), after.steps.end(),
                                  [](const std::string& s) { return s.size() > 2 && s.substr(s.size() - 2) == "|4"; });
    // 1: the device's memory as it was, every dive the library held still
    // there and as it was.
    if (after.stores.at("memory") != before.stores.at("memory"))
        out.push_back({1, "the device's memory changed"});
    if (!contains(after.libraryLogs, before.libraryLogs))
        out.push_back({1, "dives left the library: " + joined(before.libraryLogs) + " -> " +
                              joined(after.libraryLogs)});
    for (const auto& [store, content] : before.stores) {
        const auto now = after.stores.find(store);
        if (store != "memory" && now != after.stores.end() && now->second != content)
            out.push_back({1, store + " changed in the library"});
    }
    // 2: a load that says OK stored every dive; a dive computer's sync is
    // never OK (its settings cannot be written).
    if (stepResult(after, 0) == 0 && !contains(after.libraryLogs, clean.libraryLogs))
        out.push_back({2, "load OK, the library holds " + joined(after.libraryLogs) + " of " +
                              joined(clean.libraryLogs)});
    if (after.result == 0 && clean.result != 0)
        out.push_back({2, "sync OK with steps " + joined(after.steps)});
    // 3: only a lost device or a load that read nothing ends the sync.
    const bool readNothing = step == 0 && stepResult(after, 0) != 0 && after.libraryLogs == before.libraryLogs;
    if (lost || readNothing)
        return out;
    for (const std::string& s : clean.steps) {
        const std::string name = s.substr(0, s.find('|'));
        if (std::none_of(after.steps.begin(), after.steps.end(),
                         [&](const std::string& a) { return a.substr(0, a.find('|')) == name; }))
            out.push_back({3, "step " + name + " never ran; the sync reported " + joined(after.steps)});
    }
    return out;
}

// Rule 4: the sync after the fault leaves what a clean sync leaves.
std::vector<Failure> judgeDiveMended(const Snapshot& after, const Snapshot& clean)
{
    std::vector<Failure> out;
    if (after.steps != clean.steps)
        out.push_back({4, "steps " + joined(after.steps) + ", a clean sync's " + joined(clean.steps)});
    if (after.libraryLogs != clean.libraryLogs)
        out.push_back({4, "the library holds " + joined(after.libraryLogs) + ", a clean sync leaves " +
                              joined(clean.libraryLogs)});
    for (const auto& [store, content] : clean.stores) {
        const auto now = after.stores.find(store);
        if (store != "memory" && (now == after.stores.end() || now->second != content))
            out.push_back({4, store + (now == after.stores.end() ? " is missing" : " differs from a clean sync's")});
    }
    return out;
}

// Three syncs with the fault at the class's request, each judged, then one
// without it.
std::vector<Failure> runLastingDive(const DiveFamily& family, DiveStrike kind, const DiveReference::RequestClass& rc,
                                    const Snapshot& clean, std::string& notJudged)
{
    std::vector<Failure> failures;
    DiveRig rig(family);
    if (!rig.open()) {
        notJudged = "the rig did not start: " + rig.notFound();
        return {};
    }
    Snapshot before = DiveMatrix::snapshot(family, rig, rig.client.log.calls().size());
    bool everStruck = false;
    for (int i = 1; i <= kLasting; ++i) {
        std::unique_ptr<JumpingClock> clock;
        // The device's time jumps whenever its task waits on a quiet line:
        // a request left unanswered costs its time-outs, not their time.
        if (kind != DiveStrike::Lost)
            if (auto device = rig.device())
                clock = std::make_unique<JumpingClock>(
                    *device, [sim = rig.sim.get()](uint64_t& stamp) { return sim->lineQuiet(stamp); });
        rig.sim->strikeFirstOf(rc.id, kind, rc.nth);
        const std::size_t firstCall = rig.client.log.calls().size();
        const int result = rig.syncOnce();
        clock.reset();
        everStruck = everStruck || rig.sim->strikeApplied();
        const bool lostByStrike = rig.sim->lostByStrike();
        rig.sim->strikeAt(0, DiveStrike::None);
        if (result == -1) {
            failures.push_back({3, "sync " + std::to_string(i) + " never ended"});
            return failures;
        }
        const Snapshot after = DiveMatrix::snapshot(family, rig, firstCall);
        for (Failure failure : judgeDiveSync(rc.step, before, after, clean)) {
            failure.text = "sync " + std::to_string(i) + " " + joined(after.steps) + ": " + failure.text;
            failures.push_back(failure);
        }
        if ((lostByStrike || after.lost) && !rig.replug()) {
            failures.push_back(
                {4, "the device was not found again after sync " + std::to_string(i) + ": " + rig.notFound()});
            return failures;
        }
        before = after;
    }
    if (!everStruck) {
        notJudged = "the fault met no answer it could change";
        return {};
    }
    const std::size_t firstCall = rig.client.log.calls().size();
    if (rig.syncOnce() == -1) {
        failures.push_back({4, "the sync after the fault never ended"});
        return failures;
    }
    for (Failure failure : judgeDiveMended(DiveMatrix::snapshot(family, rig, firstCall), clean)) {
        failure.text = "after the fault: " + failure.text;
        failures.push_back(failure);
    }
    return failures;
}

void lastingDiveFaults(const DiveFamily& family, std::size_t fi)
{
    DiveReference ref;
    ASSERT_NO_FATAL_FAILURE(diveReference(family, ref));
    Ledger ledger;
    OpenCount open;
    std::size_t k = 0;
    for (const auto& [kind, kindName] : kDiveFaults) {
        const std::size_t index = k++;
        if (!faultChosen(kindName))
            continue;
        for (std::size_t c = 0; c < ref.classes.size(); ++c) {
            const DiveReference::RequestClass& rc = ref.classes[c];
            const std::string name = std::string(kindName) + " lasting at request " + std::to_string(rc.id) +
                                     " #" + std::to_string(rc.nth) + " (step " + std::to_string(rc.step) + ")";
            // The sample: each kind at one request, turning with kind and
            // family.
            if (!fullMatrix() && c != (index + fi) % ref.classes.size() && !isSampleRow(family.name, name))
                continue;
            std::string notJudged;
            const auto failures = runLastingDive(family, kind, rc, ref.clean, notJudged);
            if (notJudged.empty()) {
                ledger.record(family.name, kindName, name, failures);
                open.add(family.name, name, failures);
            } else {
                std::printf("%s: %s left out: %s\n", family.name.c_str(), name.c_str(), notJudged.c_str());
            }
            for (const Failure& f : failures)
                std::printf("%s: %s: rule %d: %s\n", family.name.c_str(), name.c_str(), f.rule, f.text.c_str());
        }
    }
    std::printf("lasting dive faults\n%s\n", ledger.table().c_str());
    EXPECT_EQ(open.failing, 0u);
}

TEST(LastingFaults, DiveRuz) { lastingDiveFaults(DiveMatrix::ruzFamily(), 0); }
TEST(LastingFaults, DiveSelvaX) { lastingDiveFaults(DiveMatrix::marloFamily("SelvaXDevice"), 1); }
TEST(LastingFaults, DiveSelva) { lastingDiveFaults(DiveMatrix::firstGenFamily("Selva"), 2); }

TEST(LastingFaults, Mirel) { lastingDeviceFaults(0); }
TEST(LastingFaults, Corvane) { lastingDeviceFaults(1); }
TEST(LastingFaults, Corvane18) { lastingDeviceFaults(2); }
TEST(LastingFaults, Corvane15) { lastingDeviceFaults(3); }
TEST(LastingFaults, Veko) { lastingDeviceFaults(4); }
TEST(LastingFaults, Zaltor) { lastingDeviceFaults(5); }
TEST(LastingWebFaults, Mirel) { lastingWebFaults(0); }
TEST(LastingWebFaults, Corvane) { lastingWebFaults(1); }
TEST(LastingWebFaults, Corvane18) { lastingWebFaults(2); }
TEST(LastingWebFaults, Corvane15) { lastingWebFaults(3); }
TEST(LastingWebFaults, Veko) { lastingWebFaults(4); }
TEST(LastingWebFaults, Zaltor) { lastingWebFaults(5); }

} // namespace
} // namespace tests_FaultMatrix_test_lasting_faults
