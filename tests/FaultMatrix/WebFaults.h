#pragma once

// Web faults at every request of a full sync, and the four rules a sync must
// keep whatever happens, judged in one place.
//
// A family (a wrist computer, a pod, a dive computer) is opened as a Session:
// a fresh rig with the device and web content of that family, started and
// connected. A reference run syncs twice without fault and records every
// request the sync makes to the stand-in and what a clean sync leaves. Each
// case then opens a fresh session, makes the stand-in fail request j of the
// sync in one way, syncs, removes the fault and syncs again. What each sync
// leaves is taken as a View (the device's stores, the web's, the library,
// the moves, the marks) and judged against the View before the sync and the
// clean one. A case the rules cannot judge (the faulted request was not the
// reference's j-th, or never came) is counted as "not judged", never passed.
//
// TARVO_FAULT_MATRIX=full runs every case; without it a fixed sample that
// keeps every fault kind and every request.

#include "FaultMatrix.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace FaultMatrix {

using nlohmann::json;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

// ---------------------------------------------------------------- faults

enum class WebFault {
    Status500,
    Status503,
    Status404,
    Unanswered,    // the connection closes without an answer
    WrongShape,    // an object where a list is read, a list where an object is
    Null,          // 200 and "null"
    EmptyBody,     // 200 and nothing
    CutJson,       // 200 and the first half of the real document
    MissingMember, // 200 and the real document without one member
};

inline const std::vector<WebFault>& everyWebFault()
{
    static const std::vector<WebFault> all = {WebFault::Status500, WebFault::Status503,  WebFault::Status404,
                                              WebFault::Unanswered, WebFault::WrongShape, WebFault::Null,
                                              WebFault::EmptyBody, WebFault::CutJson,    WebFault::MissingMember};
    return all;
}

inline const char* nameOf(WebFault fault)
{
    switch (fault) {
    case WebFault::Status500: return "500";
    case WebFault::Status503: return "503";
    case WebFault::Status404: return "404";
    case WebFault::Unanswered: return "unanswered";
    case WebFault::WrongShape: return "wrong shape";
    case WebFault::Null: return "null";
    case WebFault::EmptyBody: return "empty body";
    case WebFault::CutJson: return "cut JSON";
    case WebFault::MissingMember: return "no member";
    }
    return "?";
}

// What tells one request of a sync from another: method, path and the query
// members that change what is asked (never the credentials). Dates follow the
// day the matrix runs, so they are named by their shape: a case's name must
// be the same tomorrow for the open list to know it.
inline std::string requestKey(const RecordedRequest& request)
{
    static const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    std::string key = request.method + " " + request.path;
    for (const auto& [name, value] : request.query)
        if (name != "appkey" && name != "userkey" && name != "email" && name != "serial")
            key += (key.find('?') == std::string::npos ? "?" : "&") + name + "="
                + std::regex_replace(value, date, "<date>");
    return key;
}

// The members of a document at every depth, each by its path ("a/b": the
// member b of the object a, or of each object the list a holds; a list's
// objects are looked into as the list is).
inline void collectMembers(const json& node, const std::string& prefix, std::set<std::string>& names)
{
    if (node.is_array()) {
        for (const json& item : node)
            collectMembers(item, prefix, names);
        return;
    }
    if (!node.is_object())
        return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string path = prefix.empty() ? it.key() : prefix + "/" + it.key();
        names.insert(path);
        collectMembers(it.value(), path, names);
    }
}

inline std::vector<std::string> membersOf(const std::string& body)
{
    const json document = json::parse(body, nullptr, false);
    std::set<std::string> names;
    collectMembers(document, "", names);
    return std::vector<std::string>(names.begin(), names.end());
}

// How deep a member path lies (0: a member of the document itself).
inline std::size_t depthOf(const std::string& path)
{
    return std::size_t(std::count(path.begin(), path.end(), '/'));
}

// Takes the member at `path` away wherever it is.
inline void eraseMember(json& node, const std::string& path)
{
    if (node.is_array()) {
        for (json& item : node)
            eraseMember(item, path);
        return;
    }
    if (!node.is_object())
        return;
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
        node.erase(path);
        return;
    }
    const auto child = node.find(path.substr(0, slash));
    if (child != node.end())
        eraseMember(*child, path.substr(slash + 1));
}

struct WebCase {
    WebFault fault = WebFault::Status500;
    std::size_t request = 0; // the sync's request number, from 0
    std::string key;         // what that request was in the reference
    std::string member;      // for MissingMember

    std::string name() const
    {
        std::string text = std::string(nameOf(fault));
        if (!member.empty())
            text += " \"" + member + "\"";
        return text + " at request " + std::to_string(request) + " (" + key + ")";
    }
};

// The answer the case's fault gives in place of `routed`'s.
inline StandInReply faultyAnswer(const WebCase& c, const WebStandIn::RoutedAnswer& routed)
{
    switch (c.fault) {
    case WebFault::Status500: return StandInReply::text(500, "{\"Error\":\"internal\"}");
    case WebFault::Status503: return StandInReply::text(503, "{\"Error\":\"busy\"}");
    case WebFault::Status404: return StandInReply::text(404, "{\"Error\":\"not found\"}");
    case WebFault::Unanswered: {
        StandInReply reply;
        reply.mode = StandInReply::Mode::Close;
        return reply;
    }
    default: break;
    }
    StandInReply reply = routed();
    const json document = json::parse(reply.body, nullptr, false);
    switch (c.fault) {
    case WebFault::WrongShape:
        reply.body = document.is_object() ? "[]" : "{\"Error\":\"busy\"}";
        break;
    case WebFault::Null: reply.body = "null"; break;
    case WebFault::EmptyBody: reply.body.clear(); break;
    case WebFault::CutJson: reply.body = reply.body.substr(0, reply.body.size() / 2); break;
    case WebFault::MissingMember: {
        json changed = document;
        eraseMember(changed, c.member);
        reply.body = changed.dump();
        break;
    }
    default: break;
    }
    return reply;
}

// ---------------------------------------------------------------- views

// What a sync leaves, as the rules look at it. Device stores are compared
// whole, with the device's own marks left out (those are `pending`); web
// stores as sets of items.
struct View {
    int result = -1;
    std::vector<std::string> steps; // "step|result" of this sync, in order
    std::map<std::string, std::string> device;
    std::map<std::string, std::set<std::string>> web;
    // Points the device holds, and those it still marks made on it.
    std::set<std::string> devicePoints;
    std::set<std::string> pending;
    // Points the device still holds marked deleted on it (their deletion
    // has yet to reach the web).
    std::set<std::string> deleting;
    // Logs, each by its identity: the device's, the library's, those the
    // library records uploaded, the moves the web holds, and those the
    // device was told are synced.
    std::multiset<std::string> deviceLogs;
    std::multiset<std::string> library;
    std::multiset<std::string> uploaded;
    std::multiset<std::string> webMoves;
    std::multiset<std::string> marked;
};

// A rig of one family with its content, started and connected.
class Session {
public:
    virtual ~Session() = default;
    virtual WebStandIn& server() = 0;
    // Runs one sync; the View of what it left (before the first: `result`
    // -1 and no steps).
    virtual int sync() = 0;
    virtual View view() = 0;
    // The log file of the rig, for a failing case.
    virtual std::string logText() = 0;
};

struct Family {
    std::string name;
    std::function<std::unique_ptr<Session>()> open;
    // Device store -> the request paths (prefixes) its content comes from.
    // A store that none of a faulted request's paths feed must come out
    // as a clean sync leaves it.
    std::map<std::string, std::vector<std::string>> feeds;
    // Points the device made, and points deleted on the device.
    std::set<std::string> madeOnDevice;
    std::set<std::string> deletedOnDevice;
    // Firmware generations of one family (`variants` of them, this one
    // `variant`) make the same requests; only the user-device ones reach
    // what differs between them (their settings and stores). The sample
    // gives each generation every case of those, and of the other requests'
    // cases one in `variants` in turn, so that together they take each once.
    std::size_t variant = 0;
    std::size_t variants = 1;
};

// ---------------------------------------------------------------- rules

struct Failure {
    int rule = 0;
    std::string text;
};

template <class C>
std::string listText(const C& items)
{
    std::string text = "{";
    for (const auto& item : items)
        text += (text.size() > 1 ? ", " : "") + item;
    return text + "}";
}

template <class C>
bool contains(const C& big, const C& small)
{
    return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// The name of a web store's item (items are "<name> | <content>").
inline std::string itemName(const std::string& item)
{
    return item.substr(0, item.find(" | "));
}

// The items of `items` of the same name as `item`, for a failure's text.
inline std::string sameName(const std::set<std::string>& items, const std::string& item)
{
    std::string out;
    for (const std::string& other : items)
        if (itemName(other) == itemName(item))
            out += (out.empty() ? "" : "; ") + other;
    return out.empty() ? "nothing of that name" : out;
}

// Whether the web's points hold one of that name.
inline bool webHoldsPoint(const View& v, const std::string& name)
{
    const auto web = v.web.find("points");
    return web != v.web.end() && std::any_of(web->second.begin(), web->second.end(),
                                             [&](const std::string& item) { return itemName(item) == name; });
}

inline bool stepOk(const View& v, int step)
{
    const std::string ok = std::to_string(step) + "|0";
    return std::find(v.steps.begin(), v.steps.end(), ok) != v.steps.end();
}

// Rules that hold after any sync: points, and what the device and the
// library are told.
inline void pointsAndMarks(const Family& family, const View& v, int rule, std::vector<Failure>& out)
{
    for (const std::string& point : family.madeOnDevice) {
        const bool onWeb = webHoldsPoint(v, point);
        if (!onWeb && !v.pending.count(point))
            out.push_back({rule, "point \"" + point + "\" made on the device is neither on the web nor marked new"});
    }
    for (const std::string& point : family.deletedOnDevice) {
        const bool onWeb = webHoldsPoint(v, point);
        if (v.devicePoints.count(point) || (onWeb && !v.deleting.count(point)))
            out.push_back({rule, "point \"" + point + "\" deleted on the device is back " +
                                     (v.devicePoints.count(point) ? "on the device" : "on the web, unmarked")});
    }
}

inline void truthOfMarks(const View& v, std::vector<Failure>& out)
{
    for (const std::string& log : v.marked)
        if (v.marked.count(log) > v.library.count(log))
            out.push_back({2, "the device was told log " + log + " is synced, the library holds it " +
                                  std::to_string(v.library.count(log)) + " time(s)"});
    for (const std::string& log : v.uploaded)
        if (v.uploaded.count(log) > v.webMoves.count(log))
            out.push_back({2, "log " + log + " recorded as uploaded, the web holds it " +
                                  std::to_string(v.webMoves.count(log)) + " time(s)"});
}

inline bool touches(const std::vector<std::string>& paths, const std::string& key)
{
    const std::string path = key.substr(key.find(' ') + 1);
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
}

// Members whose absence the web gives a meaning of its own, with the device
// stores (of every family) that the meaning reaches: a custom-mode group
// without "IsVisible" is shown; a custom mode without its lap, limits,
// hardware, displays or rule lists has none, and a display without a row
// or views shows none there (the modes the web sends whole leave them out
// as well). A document without such a member is another whole one, not a
// short one, so those stores may end as it says; every other rule holds,
// and the next sync must mend.
inline std::set<std::string> storesAnAbsenceReaches(const WebCase& c)
{
    static const std::set<std::string> modes = {"custom modes", "custom mode image", "CustomModes"};
    static const std::set<std::string> modesAndRules = {"custom modes", "custom mode image", "CustomModes",
                                                        "rules", "Apps"};
    static const std::map<std::string, std::set<std::string>> meaningful = {
        {"Settings/CustomModeGroups/IsVisible", modes},
        {"Settings/CustomModes/AutoLap", modes},
        {"Settings/CustomModes/HRLimits", modes},
        {"Settings/CustomModes/UseHW", modes},
        {"Settings/CustomModes/UseHW/HRBelt", modes},
        {"Settings/CustomModes/Displays", modes},
        {"Settings/CustomModes/Displays/Row1", modes},
        {"Settings/CustomModes/Displays/Row2", modes},
        {"Settings/CustomModes/Displays/Views", modes},
        {"Settings/CustomModes/DisplayedRuleURIs", modesAndRules},
        {"Settings/CustomModes/LoggedRuleURIs", modesAndRules}};
    const auto it = meaningful.find(c.member);
    return c.fault == WebFault::MissingMember && it != meaningful.end() ? it->second : std::set<std::string>();
}

// Each device and web store of `v` that is not as a clean sync leaves it,
// as a failure of `rule` (but those of `asSaid`).
inline void notAsClean(const View& v, const View& clean, int rule, const std::string& why, std::vector<Failure>& out,
                       const std::set<std::string>& asSaid = {})
{
    for (const auto& [store, content] : clean.device) {
        if (asSaid.count(store))
            continue;
        const auto now = v.device.find(store);
        if (now == v.device.end() || now->second != content)
            out.push_back({rule, why + "device store " + store + " is not what a clean sync leaves: " +
                                     (now == v.device.end() ? std::string("gone") : now->second)});
    }
    for (const auto& [store, items] : clean.web) {
        const auto now = v.web.find(store);
        if (now == v.web.end() || now->second != items)
            out.push_back({rule, why + "web store " + store + " is " +
                                     (now == v.web.end() ? std::string("gone") : listText(now->second)) +
                                     ", a clean sync leaves " + listText(items)});
    }
}

// The faulted sync: rules 1 to 3.
inline std::vector<Failure> judgeFaulted(const Family& family, const WebCase& c, const View& before,
                                         const View& faulted, const View& clean)
{
    std::vector<Failure> out;
    const std::set<std::string> asSaid = storesAnAbsenceReaches(c);
    // 1: each device store as it was or as a clean sync writes it; nothing
    // that was on the web and stays there after a clean sync leaves it; no
    // log leaves the library.
    for (const auto& [store, content] : faulted.device) {
        if (asSaid.count(store))
            continue;
        const auto was = before.device.find(store);
        const auto whole = clean.device.find(store);
        if ((was == before.device.end() || was->second != content) &&
            (whole == clean.device.end() || whole->second != content))
            out.push_back({1, "device store " + store + " is neither as it was nor whole: " + content});
    }
    for (const auto& [store, items] : before.web) {
        const auto kept = clean.web.find(store);
        const auto now = faulted.web.find(store);
        for (const std::string& item : items)
            if (kept != clean.web.end() && kept->second.count(item) &&
                (now == faulted.web.end() || !now->second.count(item)))
                out.push_back({1, "web store " + store + " lost " + item + ", now holds " +
                                      (now == faulted.web.end() ? std::string("nothing") : sameName(now->second, item))});
    }
    if (!contains(faulted.library, before.library))
        out.push_back({1, "logs left the library: " + listText(before.library) + " -> " + listText(faulted.library)});
    pointsAndMarks(family, faulted, 1, out);

    // 2: an OK tells the whole work done.
    if (stepOk(faulted, 0) && !contains(faulted.library, faulted.deviceLogs))
        out.push_back({2, "load OK, the library holds " + listText(faulted.library) + " of " +
                              listText(faulted.deviceLogs)});
    if (stepOk(faulted, 1))
        notAsClean(faulted, clean, 2, "settings step OK, ", out, asSaid);
    if (stepOk(faulted, 2) && !contains(faulted.webMoves, faulted.deviceLogs))
        out.push_back({2, "moves OK, the web holds " + listText(faulted.webMoves) + " of " +
                              listText(faulted.deviceLogs)});
    if (faulted.result == 0 && faulted.steps != clean.steps)
        out.push_back({2, "sync OK with steps " + listText(faulted.steps)});
    truthOfMarks(faulted, out);

    // 3: what does not need the faulted request is done all the same.
    if (!contains(faulted.library, faulted.deviceLogs))
        out.push_back({3, "a web fault held back the load: library " + listText(faulted.library)});
    if (!touches({"/moves/"}, c.key) && !contains(faulted.webMoves, clean.webMoves))
        out.push_back({3, "a fault outside the upload held back moves: web holds " + listText(faulted.webMoves)});
    for (const auto& [store, paths] : family.feeds) {
        if (touches(paths, c.key))
            continue;
        const auto now = faulted.device.find(store);
        const auto whole = clean.device.find(store);
        if (whole != clean.device.end() && (now == faulted.device.end() || now->second != whole->second))
            out.push_back({3, "device store " + store + ", which the faulted request does not feed, was held back"});
    }
    return out;
}

// The sync after the fault is gone: rule 4.
inline std::vector<Failure> judgeMended(const Family& family, const View& mended, const View& clean)
{
    std::vector<Failure> out;
    if (mended.result != clean.result || mended.steps != clean.steps)
        out.push_back({4, "next sync returned " + std::to_string(mended.result) + " with steps " +
                              listText(mended.steps)});
    notAsClean(mended, clean, 4, "", out);
    if (mended.library != mended.deviceLogs)
        out.push_back({4, "library holds " + listText(mended.library) + ", device " + listText(mended.deviceLogs)});
    if (mended.uploaded != clean.uploaded)
        out.push_back({4, "library records uploaded " + listText(mended.uploaded) + ", a clean sync " +
                              listText(clean.uploaded)});
    if (mended.webMoves != clean.webMoves)
        out.push_back({4, "web holds moves " + listText(mended.webMoves) + ", after a clean sync " +
                              listText(clean.webMoves)});
    pointsAndMarks(family, mended, 4, out);
    truthOfMarks(mended, out);
    return out;
}

// A sync of a device with content of its own (no fault, no reference):
// rules 1 and 2 against the View before it, and with `last` rule 4 (every
// log stored once, nothing held back).
inline std::vector<Failure> judgeContent(const Family& family, const View& before, const View& after, bool last)
{
    std::vector<Failure> out;
    if (!contains(after.library, before.library))
        out.push_back({1, "logs left the library: " + listText(before.library) + " -> " + listText(after.library)});
    for (const auto& [store, items] : before.web) {
        const auto now = after.web.find(store);
        for (const std::string& item : items)
            if (!family.deletedOnDevice.count(itemName(item)) && (now == after.web.end() || !now->second.count(item)))
                out.push_back({1, "web store " + store + " lost " + item + ", now holds " +
                                      (now == after.web.end() ? std::string("nothing") : sameName(now->second, item))});
    }
    pointsAndMarks(family, after, 1, out);
    // A sync said OK did all of its work: none of its steps failed.
    if (after.result == 0)
        for (const std::string& step : after.steps)
            if (step.substr(step.find('|') + 1) != "0")
                out.push_back({2, "sync OK with step " + step});
    if (stepOk(after, 0) && !contains(after.library, after.deviceLogs))
        out.push_back({2, "load OK, the library holds " + listText(after.library) + " of " +
                              listText(after.deviceLogs)});
    if (stepOk(after, 2) && !contains(after.webMoves, after.deviceLogs))
        out.push_back({2, "moves OK, the web holds " + listText(after.webMoves) + " of " +
                              listText(after.deviceLogs)});
    truthOfMarks(after, out);
    if (last && after.library != after.deviceLogs)
        out.push_back({4, "after the last sync the library holds " + listText(after.library) + ", the device " +
                              listText(after.deviceLogs)});
    return out;
}

// ---------------------------------------------------------------- ledger

// Every case's outcome, and the table family x fault kind.
class Ledger {
public:
    struct Row {
        std::size_t run = 0;
        std::size_t failing = 0;
        std::size_t open = 0;
        std::size_t failures = 0;
        std::size_t notJudged = 0;
    };

    void record(const std::string& family, const std::string& kind, const std::string& caseName,
                const std::vector<Failure>& failures, const std::string& notJudged = std::string())
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Row& row = m_rows[{family, kind}];
        ++row.run;
        if (!notJudged.empty()) {
            ++row.notJudged;
            m_notJudged.push_back(family + ": " + caseName + ": " + notJudged);
            return;
        }
        row.failures += failures.size();
        if (failures.empty()) {
            if (isOpenFault(family + ": " + caseName))
                m_mended.push_back(family + ": " + caseName);
            return;
        }
        ++row.failing;
        const bool open = isOpenFault(family + ": " + caseName);
        row.open += open;
        if (!open || strictMatrix())
            ++m_counted;
        std::string text = std::string(open ? "(open) " : "") + family + ": " + caseName;
        for (const Failure& f : failures)
            text += "\n      rule " + std::to_string(f.rule) + ": " + f.text;
        m_failing.push_back(text);
    }

    // Failing cases outside the open list (all of them when strict).
    std::size_t failingCases() const { return m_counted; }
    std::size_t notJudgedCases() const { return m_notJudged.size(); }

    // The first `named` failing cases in full (TARVO_FAULT_MATRIX_NAMED
    // sets how many; 8 by default), the rest by name and rule.
    std::string table() const
    {
        std::size_t named = 8;
        if (const char* text = std::getenv("TARVO_FAULT_MATRIX_NAMED"))
            named = std::strtoul(text, nullptr, 10);
        std::ostringstream out;
        char line[160];
        std::snprintf(line, sizeof line, "%-12s %-14s %6s %8s %6s %9s %10s\n", "family", "fault", "cases",
                      "failing", "open", "failures", "not judged");
        out << line;
        for (const auto& [key, row] : m_rows) {
            std::snprintf(line, sizeof line, "%-12s %-14s %6zu %8zu %6zu %9zu %10zu\n", key.first.c_str(),
                          key.second.c_str(), row.run, row.failing, row.open, row.failures, row.notJudged);
            out << line;
        }
        for (std::size_t i = 0; i < m_failing.size() && i < named; ++i)
            out << "  FAILS " << m_failing[i] << "\n";
        // The rest by name and the rules they break.
        for (std::size_t i = named; i < m_failing.size(); ++i) {
            const std::string& text = m_failing[i];
            std::set<char> rules;
            for (std::size_t at = text.find("rule "); at != std::string::npos; at = text.find("rule ", at + 1))
                rules.insert(text[at + 5]);
            out << "  FAILS " << text.substr(0, text.find('\n')) << " [rules";
            for (char rule : rules)
                out << " " << rule;
            out << "]\n";
        }
        for (const std::string& text : m_mended)
            out << "  MENDED " << text << " (take it off the open list)\n";
        for (const std::string& text : m_notJudged)
            out << "  NOT JUDGED " << text << "\n";
        return out.str();
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Row> m_rows;
    std::vector<std::string> m_failing;
    std::vector<std::string> m_notJudged;
    std::vector<std::string> m_mended;
    std::size_t m_counted = 0;
};

// ---------------------------------------------------------------- runs

struct Reference {
    std::vector<std::string> keys;       // every request of the first sync
    std::vector<std::string> bodies;     // and what it was answered
    View before;
    View clean;
};

// Two clean syncs; the second must leave what the first did (else the
// family's rig is unsteady and nothing can be judged against it).
inline void referenceRun(const Family& family, Reference& ref)
{
    std::unique_ptr<Session> session = family.open();
    ASSERT_TRUE(session);
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> seen;
    session->server().setFault([&](const RecordedRequest& r, std::size_t n, const WebStandIn::RoutedAnswer& routed) {
        StandInReply reply = routed();
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({n, {requestKey(r), reply.body}});
        return reply;
    });
    ref.before = session->view();
    const int result = session->sync();
    session->server().setFault(nullptr);
    std::sort(seen.begin(), seen.end());
    for (const auto& [n, request] : seen) {
        ref.keys.push_back(request.first);
        ref.bodies.push_back(request.second);
    }
    ref.clean = session->view();
    // A family whose device saves nothing (a dive computer) ends its clean
    // sync after the settings step; every other one syncs whole.
    EXPECT_TRUE(result == 0 || !stepOk(ref.clean, 1)) << session->logText();
    EXPECT_EQ(ref.clean.library, ref.clean.deviceLogs) << family.name << ": a clean sync does not store every log";
    EXPECT_EQ(session->sync(), result) << session->logText();
    const View second = session->view();
    EXPECT_EQ(second.device, ref.clean.device) << family.name << ": a second clean sync changes the device";
    EXPECT_EQ(second.web, ref.clean.web) << family.name << ": a second clean sync changes the web";
    std::printf("%s reference sync: %zu requests\n", family.name.c_str(), ref.keys.size());
    for (std::size_t i = 0; i < ref.keys.size(); ++i)
        std::printf("  %2zu %s\n", i, ref.keys[i].c_str());
}

// The type of a request: its method and path with every number as "#",
// and the names of its query members ("GET /rules/1001" and "GET
// /rules/1002" are one type).
inline std::string requestType(const std::string& key)
{
    static const std::regex number("[0-9]+");
    static const std::regex value("=[^&]*");
    return std::regex_replace(std::regex_replace(key, value, "="), number, "#");
}

// A request to the user-device resource (read or write).
inline bool isUserDeviceRequest(const std::string& key)
{
    return key.find(" /userdevices/") != std::string::npos;
}

// A route's document or its points: read member by member as a user
// device is (its name, its length, where its points are), so each of their
// members missing is a case the sample runs, on every generation.
inline bool isRouteRequest(const std::string& key)
{
    return key.rfind("GET /routes/", 0) == 0;
}

// Every case of the reference; without TARVO_FAULT_MATRIX=full, a fixed
// sample: each request with one fault kind in turn (so every kind comes at
// requests all through the sync), the first request of each type with every
// kind, one member of each depth of its answer (a list's items and the
// objects in them, not only the document's own), and every member of the
// user-device answers, which every settings path reads, and of the route
// answers, which the route download reads member by member. A generation of a
// family takes its share of the cases at other requests (Family::variant).
inline std::vector<WebCase> webCases(const Reference& ref, std::size_t variant = 0, std::size_t variants = 1,
                                     const std::string& family = std::string())
{
    const bool full = fullMatrix();
    const std::vector<WebFault>& kinds = everyWebFault();
    const std::size_t plain = kinds.size() - 1; // all but MissingMember
    std::set<std::pair<std::string, std::size_t>> struck;
    std::vector<WebCase> out;
    for (std::size_t j = 0; j < ref.keys.size(); ++j) {
        if (!atChosen(j))
            continue;
        const std::string type = requestType(ref.keys[j]);
        for (std::size_t k = 0; k < plain; ++k) {
            const WebCase c{kinds[k], j, ref.keys[j], {}};
            if (struck.insert({type, k}).second || full || k == j % plain || isSampleRow(family, c.name()))
                out.push_back(c);
        }
        const std::vector<std::string> members = membersOf(ref.bodies[j]);
        const bool userDevice = ref.keys[j].rfind("GET /userdevices/", 0) == 0 || isRouteRequest(ref.keys[j]);
        std::map<std::size_t, std::vector<std::string>> byDepth;
        for (const std::string& member : members)
            byDepth[depthOf(member)].push_back(member);
        for (const auto& [depth, atDepth] : byDepth)
            for (std::size_t m = 0; m < atDepth.size(); ++m) {
                const WebCase c{WebFault::MissingMember, j, ref.keys[j], atDepth[m]};
                if (full || (userDevice && depth == 0) || m == j % atDepth.size() || isSampleRow(family, c.name()))
                    out.push_back(c);
            }
    }
    if (full || variants <= 1)
        return out;
    std::vector<WebCase> shared;
    std::size_t other = 0;
    for (const WebCase& c : out) {
        if (isUserDeviceRequest(c.key)) {
            shared.push_back(c);
            continue;
        }
        const bool turn = other++ % variants == variant;
        if (turn || (c.fault == WebFault::MissingMember && isRouteRequest(c.key)) || isSampleRow(family, c.name()))
            shared.push_back(c);
    }
    return shared;
}

// One case: the fault at its request during one sync, then a sync without.
inline void runWebCase(const Family& family, const Reference& ref, const WebCase& c, Ledger& ledger)
{
    std::unique_ptr<Session> session = family.open();
    if (!session) {
        ledger.record(family.name, nameOf(c.fault), c.name(), {}, "the rig did not start");
        return;
    }
    std::mutex mutex;
    std::string hit;
    session->server().setFault([&](const RecordedRequest& r, std::size_t n, const WebStandIn::RoutedAnswer& routed) {
        if (n != c.request)
            return routed();
        {
            std::lock_guard<std::mutex> lock(mutex);
            hit = requestKey(r);
        }
        return faultyAnswer(c, routed);
    });
    const View before = session->view();
    session->sync();
    session->server().setFault(nullptr);
    const View faulted = session->view();
    std::string notJudged;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (hit.empty())
            notJudged = "the sync never made request " + std::to_string(c.request);
        else if (hit != c.key)
            notJudged = "request " + std::to_string(c.request) + " was " + hit;
    }
    if (!notJudged.empty()) {
        ledger.record(family.name, nameOf(c.fault), c.name(), {}, notJudged);
        return;
    }
    std::vector<Failure> failures = judgeFaulted(family, c, before, faulted, ref.clean);
    session->sync();
    const std::vector<Failure> mended = judgeMended(family, session->view(), ref.clean);
    failures.insert(failures.end(), mended.begin(), mended.end());
    ledger.record(family.name, nameOf(c.fault), c.name(), failures);
}

// The whole matrix of one family: the reference, every case, the table.
// Fails when a case breaks a rule or cannot be judged.
inline void webFaultMatrix(const Family& family)
{
    Reference ref;
    ASSERT_NO_FATAL_FAILURE(referenceRun(family, ref));
    Ledger ledger;
    const std::vector<WebCase> cases = webCases(ref, family.variant, family.variants, family.name);
    for (const WebCase& c : cases)
        runWebCase(family, ref, c, ledger);
    const std::string table = ledger.table();
    std::printf("%s\n", table.c_str());
    // The table above names the cases.
    EXPECT_EQ(ledger.failingCases(), 0u);
    EXPECT_EQ(ledger.notJudgedCases(), 0u);
}

} // namespace FaultMatrix
