#pragma once

// What every fault matrix of the program shares: a case (family, fault kind,
// where the fault struck and what was there), the state a sync leaves
// (snapshots), the four rule checks over snapshots, the per-case record of
// rule failures, and the summary table. A matrix runs a clean reference
// sync, then one fresh rig per case with the fault in place, then a second
// sync with the fault gone, and judges every case by the rules instead of
// stopping at its first failure; the gtest test fails when any case failed.
//
// The rules:
//  1 nothing lost: every store ends as it was or as a clean sync leaves it;
//    no log leaves the library, no move or web store loses content;
//  2 results tell the truth: a step reports OK only when its work is done;
//    the device marks as synced only logs the library holds; the library
//    records as uploaded only moves the web holds;
//  3 steps stand alone: only a lost device or a load that read nothing ends
//    the sync early;
//  4 the next sync mends: with the fault gone it leaves what a clean sync
//    leaves and reports what a clean sync reports.
//
// TARVO_FAULT_MATRIX=full runs every case; without it each matrix runs its
// fixed sample (sampleCases). TARVO_FAULT_MATRIX_FAULTS narrows the run to
// some kinds of fault (faultChosen), TARVO_FAULT_MATRIX_AT to some message or
// request numbers (atChosen).

#include "OpenFaults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace FaultMatrix {

// One fault put on a sync: the device (or service) family, the kind of
// fault, the number of the message (or request) it struck, counted from 1
// in the reference sync, and what that message was.
struct Case {
    std::string family;
    std::string fault;
    std::size_t at = 0;
    std::string what;
    // The step the message belongs to in the reference sync (0..3).
    int step = 0;

    std::string name() const
    {
        std::ostringstream out;
        out << family << " / " << fault << " at message " << at << " (" << what << ", step " << step << ")";
        return out.str();
    }
};

// What a sync left: named stores (device and web content, each as a text
// that is equal exactly when the content is), the library's logs and the
// web's moves by what identifies them (a log twice is there twice), the
// logs the library records as uploaded, the logs the device holds marked
// synced, and the sync's own report.
struct Snapshot {
    std::map<std::string, std::string> stores;
    // The step whose work each store is (stores absent here are judged by
    // rules 1 and 4 only).
    std::map<std::string, int> storeStep;
    std::multiset<std::string> libraryLogs;
    std::multiset<std::string> libraryUploaded;
    std::multiset<std::string> webMoves;
    // What the web holds for the device besides moves (points, routes,
    // rules), by what identifies each.
    std::multiset<std::string> webContent;
    std::multiset<std::string> deviceMarked;
    // The logs the device holds, by the same identities as the library's.
    std::multiset<std::string> deviceLogs;
    // "step|result" of each step report, in order, and the return value.
    std::vector<std::string> steps;
    int result = 0;
    // The device was reported lost during the sync.
    bool lost = false;
};

inline std::string joined(const std::multiset<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return "{" + out + "}";
}

inline std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : " ") + item;
    return "[" + out + "]";
}

// Items of `want` missing from `have` (counted: a twice-held item must be
// there twice).
inline std::multiset<std::string> missing(const std::multiset<std::string>& want,
                                          const std::multiset<std::string>& have)
{
    std::multiset<std::string> out;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::inserter(out, out.end()));
    return out;
}

// The result a step reported, or -1 when it reported none.
inline int stepResult(const Snapshot& s, int step)
{
    const std::string prefix = std::to_string(step) + "|";
    for (const std::string& report : s.steps)
        if (report.rfind(prefix, 0) == 0)
            return std::stoi(report.substr(prefix.size()));
    return -1;
}

inline std::string shortText(const std::string& text, std::size_t limit = 60)
{
    return text.size() <= limit ? text : text.substr(0, limit) + "...(" + std::to_string(text.size()) + ")";
}

// The rule failures of one case, and the rules it could not judge.
class Record {
public:
    explicit Record(Case c) : m_case(std::move(c)) {}

    void fail(int rule, const std::string& seen) { m_failures.push_back({rule, seen}); }
    void expect(bool holds, int rule, const std::string& seen)
    {
        if (!holds)
            fail(rule, seen);
    }
    void notJudged(int rule, const std::string& why) { m_notJudged.push_back({rule, why}); }

    const Case& which() const { return m_case; }
    const std::vector<std::pair<int, std::string>>& failures() const { return m_failures; }
    const std::vector<std::pair<int, std::string>>& unjudged() const { return m_notJudged; }

private:
    Case m_case;
    std::vector<std::pair<int, std::string>> m_failures;
    std::vector<std::pair<int, std::string>> m_notJudged;
};

// Rule 1 over the state before the faulted sync, after it, and after a
// clean sync. A device pulled out while a store is being written leaves
// that store part written, and no program can keep it whole then: such a
// store (one the clean sync writes, with the device lost) is judged by
// what the next sync leaves (`mended`), which must be the whole content,
// so content kept nowhere else still shows as lost.
inline void checkNothingLost(Record& record, const Snapshot& before, const Snapshot& after, const Snapshot& clean,
                             const Snapshot* mendedAfterLoss = nullptr)
{
    for (const auto& [name, was] : before.stores) {
        const auto now = after.stores.find(name);
        const std::string is = now == after.stores.end() ? std::string("(absent)") : now->second;
        const auto whole = clean.stores.find(name);
        const bool asClean = whole != clean.stores.end() && whole->second == is;
        if (mendedAfterLoss != nullptr && is != was && !asClean && whole != clean.stores.end() &&
            whole->second != was) {
            const auto next = mendedAfterLoss->stores.find(name);
            record.expect(next != mendedAfterLoss->stores.end() && next->second == whole->second, 1,
                          "store " + name + " was cut by the lost device (" + shortText(is) +
                              ") and the next sync left " +
                              shortText(next == mendedAfterLoss->stores.end() ? std::string("(absent)")
                                                                                 : next->second) +
                              ", a clean sync leaves " + shortText(whole->second));
            continue;
        }
        record.expect(is == was || asClean, 1,
                      "store " + name + " holds " + shortText(is) + ", was " + shortText(was) +
                          (whole != clean.stores.end() ? ", a clean sync leaves " + shortText(whole->second) : ""));
    }
    const auto lostLogs = missing(before.libraryLogs, after.libraryLogs);
    record.expect(lostLogs.empty(), 1, "logs left the library: " + joined(lostLogs));
    const auto lostMoves = missing(before.webMoves, after.webMoves);
    record.expect(lostMoves.empty(), 1, "moves left the web: " + joined(lostMoves));
    const auto lostContent = missing(before.webContent, after.webContent);
    record.expect(lostContent.empty(), 1, "left the web: " + joined(lostContent));
}

// Rule 2 over a sync's state and report, against a clean sync's.
inline void checkTruth(Record& record, const Snapshot& after, const Snapshot& clean)
{
    if (stepResult(after, 0) == 0) {
        std::multiset<std::string> held = clean.libraryLogs;
        held.insert(after.deviceLogs.begin(), after.deviceLogs.end());
        std::multiset<std::string> want;
        for (const std::string& log : held)
            if (want.count(log) < std::max(clean.libraryLogs.count(log), after.deviceLogs.count(log)))
                want.insert(log);
        const auto unstored = missing(want, after.libraryLogs);
        record.expect(unstored.empty(), 2, "the load reported OK with logs not stored: " + joined(unstored));
    }
    for (const auto& [name, step] : clean.storeStep) {
        if (stepResult(after, step) != 0 || stepResult(clean, step) != 0)
            continue;
        const auto now = after.stores.find(name);
        const std::string is = now == after.stores.end() ? std::string("(absent)") : now->second;
        record.expect(is == clean.stores.at(name), 2,
                      "step " + std::to_string(step) + " reported OK with store " + name + " holding " +
                          shortText(is) + ", a clean sync leaves " + shortText(clean.stores.at(name)));
    }
    if (stepResult(after, 2) == 0 && stepResult(clean, 2) == 0) {
        // Every stored log a clean sync uploads must be uploaded.
        std::multiset<std::string> due;
        std::set_intersection(after.libraryLogs.begin(), after.libraryLogs.end(), clean.libraryUploaded.begin(),
                              clean.libraryUploaded.end(), std::inserter(due, due.end()));
        const auto notUp = missing(due, after.libraryUploaded);
        record.expect(notUp.empty(), 2, "the moves step reported OK with logs not uploaded: " + joined(notUp));
        // A log the load could not read is a move not sent all the same.
        const auto notSent = missing(after.deviceLogs, after.webMoves);
        record.expect(notSent.empty(), 2,
                      "the moves step reported OK with logs of the device the web lacks: " + joined(notSent));
    }
    const auto markedNotStored = missing(after.deviceMarked, after.libraryLogs);
    record.expect(markedNotStored.empty(), 2,
                  "the device was told synced for logs the library lacks: " + joined(markedNotStored));
    const auto upNotHeld = missing(after.libraryUploaded, after.webMoves);
    record.expect(upNotHeld.empty(), 2,
                  "the library records as uploaded moves the web lacks: " + joined(upNotHeld));
}

// Rule 3: a sync that met a fault other than a lost device reports every
// step a clean sync reports, unless its load read nothing (`loadReadNothing`).
inline void checkStepsStandAlone(Record& record, const Snapshot& after, const Snapshot& clean, bool deviceLost,
                                 bool loadReadNothing)
{
    if (deviceLost || loadReadNothing)
        return;
    if (after.lost) {
        record.notJudged(3, "the device was reported lost in a sync whose fault was no loss: an early end may be "
                            "the loss's");
        return;
    }
    for (int step = 0; step < 4; ++step) {
        if (stepResult(clean, step) < 0)
            continue;
        record.expect(stepResult(after, step) >= 0, 3,
                      "step " + std::to_string(step) + " never ran; the sync reported " + joined(after.steps));
    }
}

// Rule 4: the sync after the faulted one leaves and reports what a clean
// sync does: the first clean sync (`clean`) or the one after it
// (`cleanAgain`), which differ where a clean sync leaves something for the
// next (a move the web refused is not offered again).
inline void checkMended(Record& record, const Snapshot& second, const Snapshot& clean, const Snapshot& cleanAgain)
{
    const auto either = [&](auto field) {
        return field(second) == field(clean) || field(second) == field(cleanAgain);
    };
    const auto report = [](const Snapshot& s) {
        return joined(s.steps) + " -> " + std::to_string(s.result);
    };
    record.expect(either(report), 4,
                  "the next sync reported " + report(second) + ", a clean sync " + report(clean) +
                      (report(cleanAgain) != report(clean) ? " or " + report(cleanAgain) : ""));
    record.expect(either([](const Snapshot& s) { return s.libraryLogs; }), 4,
                  "the library holds " + joined(second.libraryLogs) + ", a clean sync leaves " +
                      joined(clean.libraryLogs));
    record.expect(either([](const Snapshot& s) { return s.libraryUploaded; }), 4,
                  "the library records uploaded " + joined(second.libraryUploaded) + ", a clean sync " +
                      joined(clean.libraryUploaded));
    record.expect(either([](const Snapshot& s) { return s.webMoves; }), 4,
                  "the web holds moves " + joined(second.webMoves) + ", a clean sync leaves " +
                      joined(clean.webMoves));
    record.expect(either([](const Snapshot& s) { return s.webContent; }), 4,
                  "the web holds " + joined(second.webContent) + ", a clean sync leaves " +
                      joined(clean.webContent));
    record.expect(either([](const Snapshot& s) { return s.deviceMarked; }), 4,
                  "the device holds marked " + joined(second.deviceMarked) + ", a clean sync leaves " +
                      joined(clean.deviceMarked));
    for (const auto& [name, whole] : clean.stores) {
        const auto text = [&name = name](const Snapshot& s) {
            const auto found = s.stores.find(name);
            return found == s.stores.end() ? std::string("(absent)") : found->second;
        };
        record.expect(either(text), 4,
                      "store " + name + " holds " + shortText(text(second)) + ", a clean sync leaves " +
                          shortText(whole));
    }
}

// The work of a sync, each item named: "logs" (the library's logs),
// "moves" (the moves the web received), "marks" (the logs the device holds
// marked synced) and "store <name>" for each store; each tied to the step
// whose work it is. A reference sync learns the ties from what it held at
// the end of each step (`afterSteps`, step number and state): an item
// belongs to the last step that changed it; one no step changed is no work.
inline std::map<std::string, int> workSteps(const Snapshot& before,
                                            const std::vector<std::pair<int, Snapshot>>& afterSteps)
{
    std::map<std::string, int> out;
    const Snapshot* last = &before;
    for (const auto& [step, s] : afterSteps) {
        if (s.libraryLogs != last->libraryLogs)
            out["logs"] = step;
        if (s.webMoves != last->webMoves)
            out["moves"] = step;
        if (s.deviceMarked != last->deviceMarked)
            out["marks"] = step;
        for (const auto& [name, content] : s.stores) {
            const auto was = last->stores.find(name);
            if (was == last->stores.end() || was->second != content)
                out["store " + name] = step;
        }
        last = &s;
    }
    return out;
}

// Multiset intersection.
inline std::multiset<std::string> common(const std::multiset<std::string>& a, const std::multiset<std::string>& b)
{
    std::multiset<std::string> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Rule 3 judged by work: each item of `work` (see workSteps) that the fault
// leaves alone (`needs` says it does not need the faulted message) is done
// as the clean sync does it. Moves and marks are owed only for the logs the
// library holds: a log the fault kept from the library has no move to send.
// A mark names a log by its start, so none is owed for a start some of whose
// logs the library lacks: marking it would tell the device a lost one is
// synced.
inline void checkWorkDone(Record& record, const Snapshot& after, const Snapshot& clean,
                          const std::map<std::string, int>& work,
                          const std::function<bool(const std::string& item, int step)>& needs)
{
    for (const auto& [item, step] : work) {
        if (needs(item, step))
            continue;
        const std::string head = item + " (step " + std::to_string(step) + "), which the fault does not touch, ";
        if (item == "logs") {
            const auto lacking = missing(clean.libraryLogs, after.libraryLogs);
            record.expect(lacking.empty(), 3, head + "lacks logs " + joined(lacking));
        } else if (item == "moves") {
            const auto lacking = missing(common(clean.webMoves, after.libraryLogs), after.webMoves);
            record.expect(lacking.empty(), 3, head + "lacks moves " + joined(lacking));
        } else if (item == "marks") {
            std::multiset<std::string> owed;
            for (const std::string& log : common(clean.deviceMarked, after.libraryLogs))
                if (after.libraryLogs.count(log) >= clean.libraryLogs.count(log))
                    owed.insert(log);
            const auto lacking = missing(owed, after.deviceMarked);
            record.expect(lacking.empty(), 3, head + "lacks marks of stored logs " + joined(lacking));
        } else if (item.rfind("store ", 0) == 0) {
            const std::string name = item.substr(6);
            const auto now = after.stores.find(name);
            const auto whole = clean.stores.find(name);
            if (whole == clean.stores.end())
                continue;
            const std::string is = now == after.stores.end() ? std::string("(absent)") : now->second;
            record.expect(is == whole->second, 3,
                          head + "holds " + shortText(is) + ", a clean sync leaves " + shortText(whole->second));
        }
    }
}

// What a family's rig declares a clean sync leaves, judged on the clean sync
// itself rather than against its own snapshot: the library's logs, the
// moves, the marks (each exactly, when declared), what the web holds
// besides (each item at least), the stores the sync writes (changed from
// before) and those it must leave as they were, and the report.
struct Declared {
    std::optional<std::multiset<std::string>> libraryLogs;
    std::optional<std::multiset<std::string>> webMoves;
    std::optional<std::multiset<std::string>> deviceMarked;
    std::set<std::string> webContent;
    std::set<std::string> written;
    std::set<std::string> kept;
    // A store's content must end with this text (a state the device shows,
    // as "active" or "valid").
    std::map<std::string, std::string> endsWith;
    std::optional<std::vector<std::string>> steps;
    std::optional<int> result;
};

inline void checkDeclared(Record& record, const Snapshot& before, const Snapshot& clean, const Declared& d)
{
    const auto exact = [&record](const char* what, const std::optional<std::multiset<std::string>>& want,
                                 const std::multiset<std::string>& is) {
        if (want)
            record.expect(is == *want, 2, std::string(what) + " " + joined(is) + ", the rig declares " + joined(*want));
    };
    exact("the library holds", d.libraryLogs, clean.libraryLogs);
    exact("the web holds moves", d.webMoves, clean.webMoves);
    exact("the device holds marked", d.deviceMarked, clean.deviceMarked);
    for (const std::string& item : d.webContent)
        record.expect(clean.webContent.count(item) != 0, 2,
                      "the web lacks " + item + " after a clean sync: " + joined(clean.webContent));
    const auto text = [](const Snapshot& s, const std::string& name) {
        const auto found = s.stores.find(name);
        return found == s.stores.end() ? std::string("(absent)") : found->second;
    };
    for (const std::string& name : d.written)
        record.expect(text(clean, name) != text(before, name), 2,
                      "a clean sync left store " + name + " as it was: " + shortText(text(clean, name)));
    for (const std::string& name : d.kept)
        record.expect(text(clean, name) == text(before, name), 1,
                      "a clean sync changed store " + name + ": " + shortText(text(before, name)) + " -> " +
                          shortText(text(clean, name)));
    for (const auto& [name, end] : d.endsWith) {
        const std::string is = text(clean, name);
        record.expect(is.size() >= end.size() && is.compare(is.size() - end.size(), end.size(), end) == 0, 2,
                      "after a clean sync store " + name + " holds " + shortText(is) + ", not \"" + end + "\"");
    }
    if (d.steps)
        record.expect(clean.steps == *d.steps, 2,
                      "a clean sync reported " + joined(clean.steps) + ", the rig declares " + joined(*d.steps));
    if (d.result)
        record.expect(clean.result == *d.result, 2,
                      "a clean sync returned " + std::to_string(clean.result) + ", the rig declares " +
                          std::to_string(*d.result));
}

// The cases a matrix runs out of all its message numbers `all` (in order,
// each with its step): every one when TARVO_FAULT_MATRIX=full, else every
// `every`-th plus the first and last message of each step.
inline bool fullMatrix()
{
    const char* mode = std::getenv("TARVO_FAULT_MATRIX");
    return mode != nullptr && std::string(mode) == "full";
}

// TARVO_FAULT_MATRIX_FAULTS=a,b runs only the fault kinds named (ctest
// runs each kind as an entry of its own); unset, all.
inline bool faultChosen(const std::string& fault)
{
    const char* chosen = std::getenv("TARVO_FAULT_MATRIX_FAULTS");
    if (chosen == nullptr || *chosen == '\0')
        return true;
    const std::string list = std::string(",") + chosen + ",";
    return list.find("," + fault + ",") != std::string::npos;
}

// TARVO_FAULT_MATRIX_AT=k,l runs only the cases at those message (or
// request) numbers, whatever the sample: one case looked at by hand.
inline bool atChosen(std::size_t at)
{
    const char* chosen = std::getenv("TARVO_FAULT_MATRIX_AT");
    if (chosen == nullptr || *chosen == '\0')
        return true;
    const std::string list = std::string(",") + chosen + ",";
    return list.find("," + std::to_string(at) + ",") != std::string::npos;
}

inline std::vector<std::size_t> sampleCases(const std::vector<std::pair<std::size_t, int>>& all, std::size_t every)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool firstOfStep = i == 0 || all[i - 1].second != all[i].second;
        const bool lastOfStep = i + 1 == all.size() || all[i + 1].second != all[i].second;
        if (fullMatrix() || every <= 1 || i % every == 0 || firstOfStep || lastOfStep
            || std::getenv("TARVO_FAULT_MATRIX_AT") != nullptr)
            out.push_back(all[i].first);
    }
    return out;
}

// Every case's record, kept for the table. Thread-safe.
class Summary {
public:
    void add(Record record)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_records.push_back(std::move(record));
    }

    // Failing cases, and cases not judged, outside the open list (all of
    // them when strict): a case the checks could not judge never passes.
    std::size_t failedCases() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const Record& r : m_records)
            n += (!r.failures().empty() || !r.unjudged().empty()) && (strictMatrix() || !isOpenFault(r.which().name()));
        return n;
    }

    // Family x fault: cases run, cases failed, failures per rule, cases
    // with a rule not judged; then the first `named` failing cases in full
    // and every rule not judged.
    void print(std::FILE* out = stdout, std::size_t named = 12) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (const char* text = std::getenv("TARVO_FAULT_MATRIX_NAMED"))
            named = std::strtoul(text, nullptr, 10);
        struct Row {
            std::size_t cases = 0, failed = 0, open = 0, notJudged = 0;
            std::size_t rule[5] = {0, 0, 0, 0, 0};
        };
        std::map<std::pair<std::string, std::string>, Row> rows;
        for (const Record& r : m_records) {
            Row& row = rows[{r.which().family, r.which().fault}];
            ++row.cases;
            row.failed += !r.failures().empty();
            row.open += (!r.failures().empty() || !r.unjudged().empty()) && isOpenFault(r.which().name());
            row.notJudged += !r.unjudged().empty();
            std::set<int> rules;
            for (const auto& f : r.failures())
                rules.insert(f.first);
            for (int rule : rules)
                ++row.rule[rule];
        }
        std::fprintf(out, "\nfault matrix: cases failing a rule, by family and fault\n");
        std::fprintf(out, "%-18s %-8s %6s %6s %6s %6s %6s %6s %6s %9s\n", "family", "fault", "cases", "failed",
                     "open", "rule1", "rule2", "rule3", "rule4", "notjudged");
        for (const auto& [key, row] : rows)
            std::fprintf(out, "%-18s %-8s %6zu %6zu %6zu %6zu %6zu %6zu %6zu %9zu\n", key.first.c_str(),
                         key.second.c_str(), row.cases, row.failed, row.open, row.rule[1], row.rule[2],
                         row.rule[3], row.rule[4], row.notJudged);
        std::size_t shown = 0;
        for (const Record& r : m_records) {
            if (r.failures().empty())
                continue;
            if (shown++ == named) {
                std::fprintf(out, "... and more failing cases\n");
                break;
            }
            std::fprintf(out, "%s %s\n", isOpenFault(r.which().name()) ? "OPEN" : "FAILED",
                         r.which().name().c_str());
            for (const auto& [rule, seen] : r.failures())
                std::fprintf(out, "    rule %d: %s\n", rule, seen.c_str());
        }
        for (const Record& r : m_records)
            if (r.failures().empty() && r.unjudged().empty() && isOpenFault(r.which().name()))
                std::fprintf(out, "MENDED %s (take it off the open list)\n", r.which().name().c_str());
        for (const Record& r : m_records)
            for (const auto& [rule, why] : r.unjudged())
                std::fprintf(out, "%s %s: %s: %s\n", isOpenFault(r.which().name()) ? "OPEN, NOT JUDGED" : "NOT JUDGED",
                             r.which().name().c_str(),
                             rule == 0 ? "the case" : ("rule " + std::to_string(rule)).c_str(), why.c_str());
        std::fflush(out);
    }

private:
    mutable std::mutex m_lock;
    std::vector<Record> m_records;
};

} // namespace FaultMatrix
