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
    Snapshot clean;
    // After a second clean sync.
    Snapshot cleanAgain;
    std::vector<Message> messages;
    // The first message of the load proper (after the run-time flag).
    std::size_t firstLoad = 0;
};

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
};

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

    const bool deviceLost = kind == matrix.lost;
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
    if (matrix.lossReported && deviceLost && m.step <= 1 && !m.runTimeFlag) {
        // The device step the link went in says it lost the device.
        const int result = stepResult(after, m.step);
        record.expect(result == 4, 2,
                      "the " + matrix.medium + " went in step " + std::to_string(m.step) + ", which reported " +
                          std::to_string(result) + " (" + joined(after.steps) + ")");
    }
    checkStepsStandAlone(record, after, ref.clean, deviceLost, matrix.loadReadNothing(ref, m, before, after));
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
        for (std::size_t index : sampleCases(numbers, matrix.every)) {
            bool applicable = true;
            Record record = runCase(matrix, ref, kind, fault, ref.messages[index], applicable);
            if (!applicable) {
                ++notApplicable;
                continue;
            }
            summary.add(std::move(record));
        }
    }
    // The reference said which answers a fault can change; a case whose
    // answer turned out otherwise is left out and counted here.
    std::printf("%s: %zu cases left out, their answer held nothing the fault could change\n", matrix.family.c_str(),
                notApplicable);
    summary.print();
    EXPECT_EQ(summary.failedCases(), 0u) << "see the table above";
}

} // namespace FaultMatrix
