#pragma once

// Histories: a device and its user's web account through 3 to 8 syncs, with
// what the user and the other side do between them, and at most two faults
// in one sync (one on the device, one on the web). A seed makes the history
// (a deterministic generator: the same seed gives the same steps on every
// machine); the steps are plain text, so a failing history prints them and
// a test can replay them as they are.
//
// A model of what each side must hold judges every sync:
//  - no log leaves the library, no move leaves the web; a point made on
//    either side stays on the web or marked new on the device; a point
//    deleted on one side never comes back there; the device is told synced
//    only for logs the library holds, the library records uploaded only
//    moves the web holds; a load that says OK stored every log;
//  - after a sync without a fault: every log the device ever held at a sync
//    is in the library once and on the web once; every point made or changed
//    on either side and not deleted is on both sides as last changed; no
//    deleted point on either side; the sync reports what a clean one does;
//    the device's custom modes and rules are what it held for the same
//    custom modes and rules on the web, and not what it held for others.
// Logs go from the device (its memory wraps or is cleared) only once the
// library holds them: a log the device dropped before any sync could read it
// is nobody's to keep.

#include "FaultMatrix/HistoryFirmware.h"
#include "FaultMatrix/HistoryRigs.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace FaultMatrix {

// splitmix64: the same numbers on every platform and library.
class HistoryRandom {
public:
    explicit HistoryRandom(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::size_t(next() % n); }
    bool chance(std::size_t in) { return below(in) == 0; }

private:
    uint64_t m_state;
};

// What the web holds of the device's custom modes and the rules they name
// (and of the device's own rules, where it keeps them), as the history set
// it last. The custom modes and the device's rule list are what only the
// web's whole answer carries: registering the device's document again (the
// web's points changed) forgets them, and they are put back, as the web
// keeps them.
struct WebCustom {
    json groups;
    json modes;
    json ruleIds;
    // The rule the custom modes name ("/rules/1001"), and the device's rule
    // list (null where the device keeps no rules of its own).
    json namedRule;
    json deviceRules;

    // As a rig sets them: the custom modes of the fixture, rule 1001, and
    // the device's rule list when it keeps one.
    static WebCustom fromFixture(const json& deviceRules)
    {
        WebCustom c;
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/custom_modes.json");
        const json fixture = json::parse(in);
        c.groups = fixture["CustomModeGroups"];
        c.modes = fixture["CustomModes"];
        std::ifstream rule(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/rules_1001.json");
        c.namedRule = json::parse(rule);
        c.namedRule["Binary"] = json::array({1, 2, 3});
        c.deviceRules = deviceRules;
        c.ruleIds = json::array();
        if (deviceRules.is_array())
            for (const json& r : deviceRules)
                c.ruleIds.push_back(r.value("RuleID", 0));
        return c;
    }

    // Another device of the user changes a custom mode (the second mode's
    // name, the first's heart-rate limit), or the rules (their binaries).
    void changeModes(int n)
    {
        modes[1]["Name"] = "Trail " + std::to_string(n);
        modes[0]["HRLimits"]["High"] = 150 + n;
    }
    void changeRules(int n)
    {
        namedRule["Binary"] = json::array({1, 2, 10 + n});
        if (deviceRules.is_array())
            for (json& r : deviceRules)
                r["Binary"] = json::array({4, 5, 10 + n});
    }

    void apply(SyncTest::DeviceSyncRig& rig) const
    {
        const std::string serial = rig.account.serial;
        rig.store.setCustomModes(serial, groups, modes);
        rig.store.setDeviceRules(serial, ruleIds, "/rules/userdevice/" + serial);
        rig.store.putDocument("/rules/1001", namedRule);
        if (deviceRules.is_array())
            rig.store.putDocument("/rules/userdevice/" + serial, deviceRules);
    }

    // `withRules` where the device takes the rules' binaries.
    std::string text(bool withRules) const
    {
        return withRules ? json::array({groups, modes, ruleIds, namedRule, deviceRules}).dump()
                         : json::array({groups, modes, ruleIds}).dump();
    }
};

// What a family's device lets a history do to it between syncs, and what it
// holds.
class HistoryDevice {
public:
    virtual ~HistoryDevice() = default;
    virtual Session& session() = 0;
    virtual SyncTest::DeviceSyncRig& rig() = 0;
    // The web's moves (none for a device whose logs stay in the library).
    virtual TestSupport::MoveStore* moves() = 0;
    // Records a new log (each of a start of its own); its identity.
    virtual std::string recordLog() = 0;
    // Records a log of another content with the start of the newest log the
    // device holds; that start, or nothing where the device cannot hold
    // two logs of one start.
    virtual std::string recordTwin() { return {}; }
    // Records a new log whose start repeats the local time `time` of a log
    // recorded before (the clock went back an hour); its identity, or empty
    // where the family records none such.
    virtual std::string recordLogAt(const std::string&) { return {}; }
    // The logs the device holds, oldest first.
    virtual std::vector<std::string> logs() = 0;
    // The device's memory went round: its oldest log is overwritten.
    virtual void dropOldest() = 0;
    // Whether the device's memory goes round at all.
    virtual bool memoryGoesRound() const { return true; }
    // The device's log memory cleared: it holds none, and the logs it makes
    // after are numbered from the start again.
    virtual void clearLogs() = 0;
    virtual bool canDeletePoints() const = 0;
    virtual void makePoint(const std::string& name, double latitude) = 0;
    virtual void deletePoint(const std::string& name) = 0;
    // The points the device holds (not those it marks deleted), by name,
    // with their latitudes; those marked new; those marked deleted.
    virtual std::map<std::string, double> points() = 0;
    virtual std::set<std::string> pendingPoints() = 0;
    virtual std::set<std::string> deletingPoints() = 0;
    // A setting of the watch the user changes there (the sound volume), and
    // what the device holds of it; none on a device without one.
    virtual bool hasSetting() const { return false; }
    virtual void changeSetting(int) {}
    virtual std::optional<int> setting() { return std::nullopt; }
    // The same setting as the web holds it, and changed there by another
    // device of the user; none where the web keeps no such setting.
    virtual bool hasWebSetting() const { return false; }
    virtual void changeWebSetting(int) {}
    virtual std::optional<int> webSetting() { return std::nullopt; }
    // After each sync: what the sync wrote becomes what the device holds.
    virtual void afterSync() {}
    // The firmware update of the engine, run on the device between syncs
    // (see HistoryFirmware.h); null when the device takes no updates here.
    // `armWeb` puts a web fault on the first request of a path, for the
    // stops on the web.
    virtual HistoryFirmware* firmware(const HistoryFirmware::ArmWeb&) { return nullptr; }
    // Kept for devices written against the earlier form; no history calls
    // them.
    virtual bool canUpdateFirmware() const { return false; }
    virtual bool updateFirmware(bool) { return false; }
    // The firmware changed to major.minor between syncs (an update the
    // program did not run, which kept the device's settings, points and
    // log memory); the device found again on it. False when the device
    // takes no such change, or was not found again.
    virtual bool canChangeFirmwareVersion() const { return false; }
    virtual bool changeFirmwareVersion(int, int) { return false; }
    // What the web keeps of the device's custom modes and rules; none on a
    // device without such stores.
    virtual WebCustom* webCustom() { return nullptr; }
    // The device's stores that the web's custom modes and rules feed on its
    // firmware, as a text of their digests; whether they take the rules'
    // binaries, and the firmware they were written for.
    virtual std::string customStores() { return {}; }
    virtual bool takesRules() const { return true; }
    virtual std::string firmwareName() const { return {}; }
    // The program ends and starts again on the same data folder;
    // `whileDown` runs between.
    virtual bool restart(const std::function<void()>& whileDown = {}) = 0;
    // What a clean sync of the family returns.
    virtual int cleanResult() const { return 0; }
};

// The keys this release keeps with a stored log that the previous release
// did not write: what tells a log from another of the same start.
inline const std::set<std::string>& keysOfThisRelease()
{
    static const std::set<std::string> keys = {"MoveArea", "HeaderKey", "DeviceFileSize", "DeviceFileMark", "DiveKey",
                                               "BinaryDataArea"};
    return keys;
}

// Takes those keys out of every log entry of the tree; how many it took.
inline std::size_t asPreviousRelease(boost::property_tree::ptree& tree, bool inLog = false)
{
    std::size_t taken = 0;
    for (auto it = tree.begin(); it != tree.end();) {
        if (inLog && keysOfThisRelease().count(it->first)) {
            it = tree.erase(it);
            ++taken;
            continue;
        }
        taken += asPreviousRelease(it->second, it->first == "Log");
        ++it;
    }
    return taken;
}

// A child the history puts on each log entry of an index it rewrites, for
// telling whether the program read that index.
constexpr const char* kRestartMarkKey = "HistoryRestartMark";

// Marks every log entry of the tree; how many it marked.
inline std::size_t markLogs(boost::property_tree::ptree& tree, const std::string& mark)
{
    std::size_t marked = 0;
    for (auto& [key, child] : tree) {
        if (key == "Log") {
            child.put(kRestartMarkKey, mark);
            ++marked;
            continue;
        }
        marked += markLogs(child, mark);
    }
    return marked;
}

// The web's points of the device, by name, with their latitudes.
inline std::map<std::string, double> webPointsOf(SyncTest::DeviceSyncRig& rig)
{
    std::map<std::string, double> out;
    if (!rig.store.isRegistered(rig.account.serial))
        return out;
    const json document = rig.store.document(rig.account.serial);
    if (document.contains("Waypoints") && document["Waypoints"].is_array())
        for (const json& point : document["Waypoints"])
            out[point.value("Name", "?")] = point.value("Latitude", 0.0);
    return out;
}

// Another device of the user changes the web's points.
inline void editWebPoints(SyncTest::DeviceSyncRig& rig, const std::function<void(json&)>& edit,
                          const WebCustom* custom = nullptr)
{
    json document = rig.store.document(rig.account.serial);
    json points = document.value("Waypoints", json::array());
    edit(points);
    document["Waypoints"] = points;
    // Registering the document again forgets which settings the web
    // changed: they are marked again, as the points' change leaves them.
    const std::set<std::string> changed = rig.store.changedSettings(rig.account.serial);
    rig.store.registerDevice(rig.account.email, document);
    for (const std::string& path : changed) {
        std::string pointer = "/Settings/" + path;
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        const json::json_pointer at(pointer);
        if (document.contains(at))
            rig.store.changeOnWeb(rig.account.serial, path, document[at]);
    }
    if (custom)
        custom->apply(rig);
}

// One step of a history, as text: "sync", "log", "log twin" (a log of
// content of its own with the start of the newest log the device holds),
// "log dst" (a log whose start repeats a stored log's local time), "wrap",
// "clear",
// "restart", "old library" (the program started again on a library the
// previous release wrote), "watch setting <value>", "web setting <value>",
// "firmware <forced|offered> <stop>" (the engine's update between syncs,
// stopped at one of updateStops(), "done" for none; the earlier "firmware
// done", "firmware 7" and "firmware 9" are an offered one that completes,
// that fails its upload, that has its restore refused), "watch point <name>", "watch delete <name>", "web point
// <name>", "web delete <name>", "web move <name>", "web modes <n>" and
// "web rules <n>" (another device of the user changes a custom mode, or the
// rules, to the n-th of a few contents), "firmware version <major.minor>"
// (the firmware changed, with its log definition), "device fault <kind>
// <class>/<sub-id>", "web fault <kind> <request>", "update web fault <kind>
// <request>[ #n]" (the next firmware update's first, or n-th, request of that
// kind meets the fault: its merge with the web, or its closing sync) and
// "web 409" (from then on the web answers 409 to any move of a start it
// holds).
using HistorySteps = std::vector<std::string>;

struct HistoryFailure {
    int rule = 0;
    std::string text;
};

// What each side must hold, kept as the history goes.
class HistoryModel {
public:
    // Every log the device held at a sync.
    std::set<std::string> logs;
    // Logs of a start beside the first of it (two logs of one start and
    // content of their own), by start; and whether the web holds one move
    // per start only (it answers 409 to another).
    std::map<std::string, std::size_t> twins;
    bool webOneMovePerStart = false;
    // Points made or changed and not deleted, with their latitudes.
    std::map<std::string, double> points;
    // Points deleted, and on which side ("watch" or "web").
    std::map<std::string, std::string> deleted;
    // The setting as the user last changed it, on the watch or on the web,
    // and whether a sync without a fault has carried it to the other side
    // since.
    std::optional<int> setting;
    std::string settingSide = "watch";
    bool settingCarried = false;
    // A firmware update left the watch without the user's setting, or
    // without points it held: a restore must bring them back, at the
    // latest by the next sync without a fault. Until then a faulted sync
    // may leave them in the backup (and not on the watch).
    bool settingRestorePending = false;
    std::set<std::string> inBackup;
    // What the last sync left.
    std::multiset<std::string> library;
    std::multiset<std::string> webMoves;

    void sawDevice(const std::vector<std::string>& deviceLogs) { logs.insert(deviceLogs.begin(), deviceLogs.end()); }

    // What the two sides hold of the points after a sync.
    struct Points {
        std::map<std::string, double> web;
        std::map<std::string, double> held;
        std::set<std::string> pending;
        std::set<std::string> deleting;
        // The watch's setting, and the web's.
        std::optional<int> setting;
        std::optional<int> webSetting;
        // The web's custom modes and rules, and the device's stores they
        // feed (empty on a device without them).
        std::string webCustom;
        std::string deviceCustom;
    };

    static Points pointsOf(HistoryDevice& device)
    {
        const WebCustom* custom = device.webCustom();
        return {webPointsOf(device.rig()), device.points(),   device.pendingPoints(),
                device.deletingPoints(),   device.setting(),  device.webSetting(),
                custom ? custom->text(device.takesRules()) + device.firmwareName() : std::string(),
                custom ? device.customStores() : std::string()};
    }

    // What the device's stores held after a sync without a fault, by the
    // web's custom modes and rules of that sync: one content on the web is
    // one content on the device, and another content on the web another on
    // the device (each change of the history reaches the device's bytes).
    std::map<std::string, std::string> customByWeb;

    // The rules over what a sync left; `healthy` when it met no fault.
    std::vector<HistoryFailure> judge(const View& v, const Points& p, bool healthy, int cleanResult)
    {
        std::vector<HistoryFailure> out;
        const auto fail = [&](int rule, const std::string& text) { out.push_back({rule, text}); };
        if (!contains(v.library, library))
            fail(1, "logs left the library: " + listText(library) + " -> " + listText(v.library));
        if (!contains(v.webMoves, webMoves))
            fail(1, "moves left the web: " + listText(webMoves) + " -> " + listText(v.webMoves));
        const std::map<std::string, double>& web = p.web;
        const std::map<std::string, double>& held = p.held;
        const std::set<std::string>& pending = p.pending;
        const std::set<std::string>& deleting = p.deleting;
        for (const auto& [name, latitude] : points)
            if (!web.count(name) && !pending.count(name) && (healthy || !inBackup.count(name)))
                fail(1, "point \"" + name + "\" is neither on the web nor marked new on the device");
        for (const auto& [name, side] : deleted) {
            if (side == "web" && web.count(name))
                fail(1, "point \"" + name + "\" deleted on the web is back there");
            if (side == "watch" && held.count(name))
                fail(1, "point \"" + name + "\" deleted on the watch is back there");
            if (side == "watch" && web.count(name) && !deleting.count(name) && healthy)
                fail(4, "point \"" + name + "\" deleted on the watch is still on the web");
        }
        const auto text = [](const std::optional<int>& value) {
            return value ? std::to_string(*value) : std::string("nothing");
        };
        // The side the change was made on keeps it at every sync; the other
        // side once a sync without a fault has carried it there.
        if (setting && (settingSide == "watch" || settingCarried) && p.setting != setting &&
            (healthy || !settingRestorePending))
            fail(1, "the setting changed on the " + settingSide + " to " + std::to_string(*setting) +
                        " was turned back on the watch to " + text(p.setting) +
                        (settingRestorePending ? " (a firmware update's restore was to bring it back)" : ""));
        if (setting && (settingSide == "web" || settingCarried) && p.webSetting && p.webSetting != setting)
            fail(1, "the setting changed on the " + settingSide + " to " + std::to_string(*setting) +
                        " was turned back on the web to " + text(p.webSetting));
        if (stepOk(v, 0) && !contains(v.library, v.deviceLogs))
            fail(2, "load OK, the library holds " + listText(v.library) + " of " + listText(v.deviceLogs));
        std::vector<Failure> marks;
        truthOfMarks(v, marks);
        for (const Failure& f : marks)
            fail(f.rule, f.text);
        if (healthy) {
            settingRestorePending = false;
            inBackup.clear();
            if (setting && !settingCarried) {
                settingCarried = true;
                if (settingSide == "web" && p.setting != setting)
                    fail(4, "the setting changed on the web to " + std::to_string(*setting) +
                                " is not on the watch, which holds " + text(p.setting));
                if (settingSide == "watch" && p.webSetting && p.webSetting != setting)
                    fail(4, "the setting changed on the watch to " + std::to_string(*setting) +
                                " is not on the web, which holds " + text(p.webSetting));
            }
            // A web that holds one move per start never takes a second log
            // of that start: the sync cannot do that part of its work.
            const bool twinRefused = webOneMovePerStart && !twins.empty();
            if (v.result != cleanResult && !twinRefused)
                fail(4, "a sync without a fault returned " + std::to_string(v.result) + " with steps " +
                            listText(v.steps));
            for (const std::string& log : logs) {
                // Logs of one start: the twins made of it, or as many as the
                // device holds side by side.
                const auto twin = twins.find(log);
                const std::size_t held = std::max<std::size_t>(1 + (twin == twins.end() ? 0 : twin->second),
                                                               v.deviceLogs.count(log));
                const std::size_t onWeb = webOneMovePerStart ? 1 : held;
                if (v.library.count(log) != held)
                    fail(4, "log " + log + " is in the library " + std::to_string(v.library.count(log)) +
                                " times, of " + std::to_string(held));
                if (v.webMoves.count(log) != onWeb && cleanResult == 0)
                    fail(4, "log " + log + " is on the web " + std::to_string(v.webMoves.count(log)) + " times, of " +
                                std::to_string(onWeb));
            }
            for (const auto& [name, latitude] : points) {
                const auto onWeb = web.find(name);
                const auto onDevice = held.find(name);
                if (onWeb == web.end())
                    fail(4, "point \"" + name + "\" is not on the web");
                else if (std::fabs(onWeb->second - latitude) > 1e-4)
                    fail(4, "point \"" + name + "\" is on the web at " + std::to_string(onWeb->second) +
                                ", last changed to " + std::to_string(latitude));
                if (onDevice == held.end())
                    fail(4, "point \"" + name + "\" is not on the device");
                else if (std::fabs(onDevice->second - latitude) > 1e-4)
                    fail(4, "point \"" + name + "\" is on the device at " + std::to_string(onDevice->second) +
                                ", last changed to " + std::to_string(latitude));
            }
            for (const auto& [name, side] : deleted)
                if (held.count(name) || web.count(name) || deleting.count(name))
                    fail(4, "point \"" + name + "\" deleted on the " + side + " is still " +
                                (web.count(name) ? "on the web" : "on the device"));
            if (!p.webCustom.empty()) {
                const auto known = customByWeb.find(p.webCustom);
                if (known != customByWeb.end() && known->second != p.deviceCustom)
                    fail(4, "the device's custom modes and rules are " + p.deviceCustom + ", for the same on the web "
                            "they were " + known->second);
                if (known == customByWeb.end())
                    for (const auto& [web, stores] : customByWeb)
                        if (stores == p.deviceCustom)
                            fail(4, "the custom modes and rules changed on the web did not reach the device, which "
                                    "holds what it held for the web's earlier ones: " + stores);
                customByWeb.emplace(p.webCustom, p.deviceCustom);
            }
        }
        library = v.library;
        webMoves = v.webMoves;
        return out;
    }
};

// The steps of the history of `seed` for a device that keeps points (or
// not) and can delete them (or not) and has a setting the user changes (or
// not), with the request classes and web request kinds its faults
// may strike.
inline HistorySteps makeHistory(uint64_t seed, bool watchDeletes, bool points, bool setting, bool webSetting,
                                bool firmware, const std::vector<std::string>& deviceClasses,
                                const std::vector<std::string>& webRequests, bool customModes = false,
                                bool firmwareVersions = false, bool twins = false,
                                const std::vector<std::string>& updateRequests = {})
{
    HistoryRandom random(seed);
    // The events added later draw from a stream of their own: a seed's
    // history keeps the steps it had before them.
    HistoryRandom later(seed ^ 0xA5C3E1F00F1E3C5AULL);
    HistoryRandom update(seed ^ 0x3C5A0F1EE1F0A5C3ULL);
    HistoryRandom twin(seed ^ 0x0F1E3C5AA5C3E1F0ULL);
    HistoryRandom updateWeb(seed ^ 0xE1F0A5C33C5A0F1EULL);
    bool secondVersion = false;
    HistorySteps steps;
    const std::size_t syncs = 3 + random.below(6);
    std::size_t made = 0;
    static const char* deviceKinds[] = {"refused", "short", "nothing", "silent", "lost"};
    if (random.chance(3))
        steps.push_back("web 409");
    for (std::size_t s = 0; s < syncs; ++s) {
        const std::size_t events = random.below(4);
        for (std::size_t e = 0; e < events; ++e) {
            const std::string name = "P" + std::to_string(seed % 1000) + "-" + std::to_string(++made);
            std::size_t event = random.below(watchDeletes ? 10 : 9);
            // A device without points records logs instead.
            if (!points && event >= 2 && event <= 5)
                event = 0;
            switch (event) {
            case 0:
            case 1: steps.push_back("log"); break;
            case 2: steps.push_back("watch point " + name); break;
            case 3: steps.push_back("web point " + name); break;
            case 4: steps.push_back("web delete ?" + std::to_string(random.below(100))); break;
            case 5: steps.push_back("web move ?" + std::to_string(random.below(100))); break;
            case 6: steps.push_back(random.chance(3) ? "clear" : "wrap"); break;
            case 7:
                // A device that takes updates here meets one in a third of
                // these.
                if (firmware && random.chance(3)) {
                    // The draw of the earlier three ends, kept so that the
                    // seed's other steps stay as they were; how the update
                    // runs and where it stops come from a stream of their
                    // own.
                    random.below(3);
                    const auto& stops = updateStops();
                    const std::string how = update.chance(2) ? "forced " : "offered ";
                    // Half the updates meet a web fault on a request of
                    // their own: the merge of the backup with the web, or
                    // the closing sync where the merge does not send it.
                    if (!updateRequests.empty() && updateWeb.chance(2)) {
                        const std::vector<WebFault>& kinds = everyWebFault();
                        const std::string request = updateRequests[updateWeb.below(updateRequests.size())];
                        // The merge sends its settings requests more than
                        // once: the second of them is a request of its own.
                        const bool second = request.find(" /userdevices/") != std::string::npos && updateWeb.chance(2);
                        steps.push_back(std::string("update web fault ") +
                                        nameOf(kinds[updateWeb.below(kinds.size() - 1)]) + " " + request +
                                        (second ? " #2" : ""));
                    }
                    steps.push_back("firmware " + how + stops[update.below(stops.size())].second);
                } else {
                    steps.push_back(random.chance(2) ? "restart" : "old library");
                }
                break;
            case 8:
                if (!setting)
                    steps.push_back("log");
                else if (webSetting && random.chance(2))
                    steps.push_back("web setting " + std::to_string(1 + random.below(5)));
                else
                    steps.push_back("watch setting " + std::to_string(1 + random.below(5)));
                break;
            case 9: steps.push_back("watch delete ?" + std::to_string(random.below(100))); break;
            }
        }
        // Between syncs only: the first sync meets the device as it is.
        if (customModes && s > 0 && later.chance(3))
            steps.push_back(std::string(later.chance(2) ? "web modes " : "web rules ") +
                            std::to_string(1 + later.below(3)));
        if (firmwareVersions && s > 0 && later.chance(3)) {
            secondVersion = !secondVersion;
            steps.push_back(secondVersion ? "firmware version 2.0" : "firmware version 1.8");
        }
        // A log with the start of the newest one the device holds.
        if (twins && twin.chance(5))
            steps.push_back("log twin");
        // The last sync meets no fault: the history ends judged whole.
        if (s + 1 < syncs) {
            if (!deviceClasses.empty() && random.chance(3))
                steps.push_back(std::string("device fault ") + deviceKinds[random.below(5)] + " " +
                                deviceClasses[random.below(deviceClasses.size())]);
            if (!webRequests.empty() && random.chance(3)) {
                const std::vector<WebFault>& kinds = everyWebFault();
                // No member left out: which member a request's answer holds
                // is not known here.
                steps.push_back(std::string("web fault ") + nameOf(kinds[random.below(kinds.size() - 1)]) + " " +
                                webRequests[random.below(webRequests.size())]);
            }
        }
        steps.push_back("sync");
    }
    return steps;
}

// The seeds a run takes: TARVO_HISTORY_SEEDS ("a,b,c-d": those seeds, and
// each seed from c to d), else 1 to `ciSeeds` in CI or to `fullSeeds` in a
// full run.
inline std::vector<uint64_t> historySeeds(uint64_t ciSeeds, uint64_t fullSeeds)
{
    std::vector<uint64_t> out;
    if (const char* chosen = std::getenv("TARVO_HISTORY_SEEDS"); chosen != nullptr && *chosen != '\0') {
        std::istringstream in(chosen);
        for (std::string seed; std::getline(in, seed, ',');) {
            const std::size_t dash = seed.find('-');
            const uint64_t first = std::strtoull(seed.c_str(), nullptr, 10);
            const uint64_t last = dash == std::string::npos ? first : std::strtoull(seed.c_str() + dash + 1, nullptr, 10);
            for (uint64_t n = first; n <= last; ++n)
                out.push_back(n);
        }
        return out;
    }
    const uint64_t count = fullMatrix() ? fullSeeds : ciSeeds;
    for (uint64_t seed = 1; seed <= count; ++seed)
        out.push_back(seed);
    return out;
}

// TARVO_HISTORY_STEPS="step|step|...": the one history to replay as printed.
inline std::optional<HistorySteps> givenHistorySteps()
{
    const char* given = std::getenv("TARVO_HISTORY_STEPS");
    if (given == nullptr || *given == '\0')
        return std::nullopt;
    HistorySteps steps;
    std::istringstream in(given);
    for (std::string step; std::getline(in, step, '|');)
        steps.push_back(step);
    return steps;
}

inline std::string stepsText(const HistorySteps& steps)
{
    std::string out = "{";
    for (const std::string& step : steps)
        out += (out.size() > 1 ? ", " : "") + std::string("\"") + step + "\"";
    return out + "}";
}

// The histories that break a rule through a fault whose mend has not landed
// (open_histories.txt beside this file: "<family> seed <n>" a line, "#"
// lines are remarks).
inline bool isOpenHistory(const std::string& name)
{
    static const std::set<std::string> open = namesListed("open_histories.txt", true);
    return open.count(name) != 0;
}

} // namespace FaultMatrix
