#pragma once

// The case runner of the device matrices: a clean reference sync, then for
// each fault kind and each message (or request) of the reference, one fresh
// rig whose device meets that fault there, the faulted sync, the device
// found again when it was lost, a second sync with the fault gone, and the
// four rules over what each left; the per-family table at the end. A matrix
// gives the runner its family's rig behind CaseRig and says which faults fit
// which message; how the device is struck is the rig's business.

#include "FaultMatrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace FaultMatrix {

// One message of the reference sync.
struct Message {
    std::size_t number = 0; // from 1, counted from the sync's start
    std::string what;
    int step = 0;
    bool request = false;
    bool runTimeFlag = false;
    // The answer held data to cut (short) or to take away (nothing).
    bool shortable = false;
    bool emptiable = false;
};

struct ReferenceSync {
    // Before the first sync, and after it.
    Snapshot before;
    Snapshot clean;
    // After a second clean sync.
    Snapshot cleanAgain;
    std::vector<Message> messages;
    // The first message of the load proper (after the run-time flag).
    std::size_t firstLoad = 0;
    // The clean sync's work, each item tied to its step (workSteps).
    std::map<std::string, int> work;
    // What the rig declares a clean sync leaves.
    Declared declared;
};

// Learns the reference's work from the state at each step's end, and ties
// each store no snapshot tied yet to the step that wrote it.
inline void learnWork(ReferenceSync& ref, const std::vector<std::pair<int, Snapshot>>& afterSteps)
{
    ref.work = workSteps(ref.before, afterSteps);
    for (const auto& [item, step] : ref.work)
        if (item.rfind("store ", 0) == 0)
            ref.clean.storeStep.emplace(item.substr(6), step);
    std::string list;
    for (const auto& [item, step] : ref.work)
        list += " " + item + "@" + std::to_string(step);
    std::printf("work of the clean sync:%s\n", list.c_str());
}

// The step message `number` belongs to, given the message count at each
// step's end (the steps after the last one reported count as step 3).
inline int stepOf(std::size_t number, const std::vector<std::size_t>& stepEnds)
{
    int step = 0;
    while (std::size_t(step) < stepEnds.size() && number > stepEnds[std::size_t(step)])
        ++step;
    return std::min(step, 3);
}

// Of the big read (`big`, indexes into `messages`) only its first, second,
// middle and last piece stay: the pieces between are alike.
inline void keepFourPieces(std::vector<Message>& messages, const std::vector<std::size_t>& big)
{
    if (big.size() <= 4)
        return;
    const std::set<std::size_t> keep = {big[0], big[1], big[big.size() / 2], big.back()};
    std::vector<Message> kept;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (std::find(big.begin(), big.end(), i) == big.end() || keep.count(i) != 0)
            kept.push_back(messages[i]);
    messages = kept;
}

// " number:what@step" for each message.
inline std::string messageList(const std::vector<Message>& messages)
{
    std::string list;
    for (const Message& m : messages)
        list += " " + std::to_string(m.number) + ":" + m.what + "@" + std::to_string(m.step);
    return list;
}

// The sync's report from the client's calls after `firstCall`: each step's
// result, the return value, and whether the device was lost.
template <class Calls>
void readReport(const Calls& calls, std::size_t firstCall, Snapshot& s)
{
    for (std::size_t i = firstCall; i < calls.size(); ++i) {
        if (calls[i].name == "transferStepCompleted")
            s.steps.push_back(calls[i].args.substr(0, calls[i].args.rfind('|')));
        else if (calls[i].name == "deviceDisconnected")
            s.lost = true;
        else if (calls[i].name == "syncDone")
            s.result = std::stoi(calls[i].args);
    }
}

// A fresh rig of one case, started, with the device able to meet the case's
// fault.
class CaseRig {
public:
    virtual ~CaseRig() = default;
    // The client's calls so far: where a snapshot of the next sync begins.
    virtual std::size_t calls() = 0;
    virtual Snapshot snapshot(std::size_t firstCall) = 0;
    // Puts the case's fault in place at its message.
    virtual void strike() = 0;
    // One sync; -1 when it never ended.
    virtual int sync() = 0;
    // The fault met an answer it could change.
    virtual bool struck() = 0;
    // Takes the fault away.
    virtual void clear() = 0;
    // The device found again after it was lost.
    virtual bool replug() = 0;
};

template <class Kind>
struct Matrix {
    std::string family;
    // What the device was lost through, as the rules name it ("link").
    std::string medium;
    std::vector<std::pair<Kind, const char*>> kinds;
    Kind lost{};
    // A device step the device was lost in reports it lost (4).
    bool lossReported = true;
    // The CI sample's stride.
    std::size_t every = 1;
    // Fills the reference (gtest assertions allowed).
    std::function<void(ReferenceSync&)> reference;
    // Whether a fault of the kind can strike the message; unset, every one.
    std::function<bool(Kind, const Message&)> fits;
    // A fresh rig for the case, null when it did not start.
    std::function<std::unique_ptr<CaseRig>(Kind, const Message&)> open;
    // The faulted sync's load read nothing (the sync may end early).
    std::function<bool(const ReferenceSync&, const Message&, const Snapshot& before, const Snapshot& after)>
        loadReadNothing;
    // Whether an item of the clean sync's work (ReferenceSync::work), tied
    // to `step`, needs message `m`; unset, the work of m's own step does.
    std::function<bool(const std::string& item, int step, const Message& m)> needs;
    // Kinds of fault the program may take for a lost device (a device that
    // answers nothing): a sync that says so is judged as one the device was
    // lost in.
    std::vector<Kind> mayLoseDevice;
};

// The CI sample of one fault kind out of the messages it fits (`numbers`,
// indexes into `messages` with their steps): the first and last message of
// each step, every `every`-th, and the first of each kind of message the
// others leave out, so that every kind of message meets every fault kind.
// Every one when TARVO_FAULT_MATRIX=full.
inline std::vector<std::size_t> coveringSample(const std::vector<Message>& messages,
                                               const std::vector<std::pair<std::size_t, int>>& numbers,
                                               std::size_t every)
{
    std::vector<std::size_t> out = sampleCases(numbers, every);
    std::set<std::string> kinds;
    for (std::size_t index : out)
        kinds.insert(messages[index].what);
    for (const auto& [index, step] : numbers)
        if (kinds.insert(messages[index].what).second)
            out.push_back(index);
    std::sort(out.begin(), out.end());
    return out;
}

// One case: a fresh rig, the fault at message `m`, the faulted sync, the
// device found again when it was lost, the second sync, the rules. A sync
// that never ended is counted whether or not its fault struck.
template <class Kind>
Record runCase(const Matrix<Kind>& matrix, const ReferenceSync& ref, Kind kind, const char* fault, const Message& m,
               bool& applicable)
{
    Record record({matrix.family, fault, m.number, m.what, m.step});
    std::unique_ptr<CaseRig> rig = matrix.open(kind, m);
    if (!rig) {
        record.fail(4, "the rig did not start");
        return record;
    }
    const Snapshot before = rig->snapshot(rig->calls());
    rig->strike();
    std::size_t firstCall = rig->calls();
    const int first = rig->sync();
    if (first == -1) {
        applicable = true;
        record.fail(3, "the faulted sync never ended");
        for (int rule : {1, 2, 4})
            record.notJudged(rule, "the faulted sync never ended");
        return record;
    }
    applicable = rig->struck();
    rig->clear();
    const Snapshot after = rig->snapshot(firstCall);
    if (!applicable)
        return record;

    const bool deviceLost =
        kind == matrix.lost ||
        (after.lost && std::find(matrix.mayLoseDevice.begin(), matrix.mayLoseDevice.end(), kind) !=
                           matrix.mayLoseDevice.end());
    if ((deviceLost || after.lost) && !rig->replug()) {
        record.fail(4, "the device was not found again after the faulted sync");
        return record;
    }
    firstCall = rig->calls();
    if (rig->sync() == -1) {
        record.fail(4, "the next sync never ended");
        return record;
    }
    const Snapshot mended = rig->snapshot(firstCall);

    checkNothingLost(record, before, after, ref.clean, deviceLost ? &mended : nullptr);
    checkTruth(record, after, ref.clean);
    if (matrix.lossReported && deviceLost && (m.step <= 1 || m.step == 3) && !m.runTimeFlag) {
        // The device step the link went in (the load, the settings' save or
        // the satellite file's) says it lost the device.
        const int result = stepResult(after, m.step);
        record.expect(result == 4, 2,
                      "the " + matrix.medium + " went in step " + std::to_string(m.step) + ", which reported " +
                          std::to_string(result) + " (" + joined(after.steps) + ")");
    }
    const bool readNothing = matrix.loadReadNothing(ref, m, before, after);
    checkStepsStandAlone(record, after, ref.clean, deviceLost, readNothing);
    if (!deviceLost && !readNothing && !after.lost)
        checkWorkDone(record, after, ref.clean, ref.work, [&](const std::string& item, int step) {
            return matrix.needs ? matrix.needs(item, step, m) : m.step == step;
        });
    checkMended(record, mended, ref.clean, ref.cleanAgain);
    return record;
}

// The whole matrix of one family: the reference, the cases of the sample
// (or all), the table; fails when a case outside the open list failed.
template <class Kind>
void runMatrix(const Matrix<Kind>& matrix)
{
    ReferenceSync ref;
    ASSERT_NO_FATAL_FAILURE(matrix.reference(ref));
    Summary summary;
    // A clean sync tells the truth too (fault kind "none").
    if (faultChosen("none")) {
        Record clean({matrix.family, "none", 0, "clean sync", 0});
        checkDeclared(clean, ref.before, ref.clean, ref.declared);
        checkTruth(clean, ref.clean, ref.clean);
        checkTruth(clean, ref.cleanAgain, ref.clean);
        summary.add(std::move(clean));
    }
    std::size_t notApplicable = 0;
    for (const auto& [kind, fault] : matrix.kinds) {
        if (!faultChosen(fault))
            continue;
        std::vector<std::pair<std::size_t, int>> numbers;
        for (std::size_t i = 0; i < ref.messages.size(); ++i) {
            const Message& m = ref.messages[i];
            if ((!matrix.fits || matrix.fits(kind, m)) && atChosen(m.number))
                numbers.push_back({i, m.step});
        }
        for (std::size_t index : coveringSample(ref.messages, numbers, matrix.every)) {
            bool applicable = true;
            Record record = runCase(matrix, ref, kind, fault, ref.messages[index], applicable);
            if (!applicable) {
                // The reference said the fault could change this answer: a
                // case whose fault met nothing to change is not judged.
                ++notApplicable;
                record.notJudged(0, "the fault never struck (the message was not the reference's, or held "
                                    "nothing it could change)");
            }
            summary.add(std::move(record));
        }
    }
    std::printf("%s: %zu cases whose fault never struck\n", matrix.family.c_str(), notApplicable);
    summary.print();
    EXPECT_EQ(summary.failedCases(), 0u) << "see the table above";
}

} // namespace FaultMatrix
