#pragma once

// The full-sync rigs of each wrist and pod family as fault-matrix sessions
// (see WebFaults.h): each family's device and web content of every kind its
// sync reads (points, a route, custom modes and the rules they name, the
// device's rules), a point made on the device, and the View of what a sync
// left. A `shape` hook changes the device or the web before the start (the
// device content cases).

#include "FaultMatrix/WebFaults.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Sync/CorvaneSyncRig.h"
#include "Sync/VekoSyncRig.h"
#include "Sync/ZaltorSyncRig.h"
#include "support/MirelSyncRig.h"
#include "support/RouteResources.h"
#include "support/TreeChildren.h"

#include <cmath>
#include <fstream>
#include <functional>

namespace FaultMatrix {

using nlohmann::json;


inline std::string digest(const std::vector<uint8_t>& bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zu bytes #%016zx", bytes.size(),
                  std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
    return text;
}

// The step|result pairs of the rig's latest sync.
inline std::vector<std::string> stepPairs(const SyncTest::DeviceSyncRig& rig)
{
    std::vector<std::string> out;
    for (const std::string& step : rig.steps())
        out.push_back(step.substr(0, step.rfind('|')));
    return out;
}

// The library's logs of the rig's device, and those recorded uploaded.
inline void libraryOf(const SyncTest::DeviceSyncRig& rig, View& v)
{
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        // The second log of one start time is keyed "<time>#2".
        std::string time = log.get<std::string>("LogTime", "");
        time = time.substr(0, time.find('#'));
        v.library.insert(time);
        if (log.get_child_optional("PVSyncTime"))
            v.uploaded.insert(time);
    }
}

// A document with its fractional numbers to six places: a position the
// device keeps in its own units comes back a hair off, and is the same.
inline json rounded(json node)
{
    if (node.is_number_float())
        return std::round(node.get<double>() * 1e6) / 1e6;
    if (node.is_object() || node.is_array())
        for (json& child : node)
            child = rounded(child);
    return node;
}

// A member as text whatever the web holds there: a name that went out null
// or as a number is part of what is judged, not an end of the judging.
inline std::string textOf(const json& node, const char* member)
{
    const auto it = node.find(member);
    if (it == node.end())
        return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The moves the web accepted, by start time; the web's points, route list
// and the user's private rules, each by its name and its whole content (a
// point that lost its time is not the point it was).
inline void webOf(const SyncTest::DeviceSyncRig& rig, const TestSupport::MoveStore* moves, View& v)
{
    if (moves)
        for (const TestSupport::ReceivedMove& move : moves->received())
            if (move.status == 200)
                v.webMoves.insert(textOf(move.document, "LocalStartTime"));
    const json document = rig.store.document(rig.account.serial);
    std::set<std::string>& points = v.web["points"];
    if (document.contains("Waypoints") && document["Waypoints"].is_array())
        for (const json& point : document["Waypoints"])
            points.insert(textOf(point, "Name") + " | " + rounded(point).dump());
    if (document.contains("RouteURIs"))
        v.web["routes"].insert(document["RouteURIs"].dump());
    for (const json& rule : rig.store.privateRules(rig.account.email))
        v.web["rules"].insert(textOf(rule, "Name") + " | " + rounded(rule).dump());
}

// A planned move for today and the member record: the training program and
// the member's zones the settings step takes from the web.
inline void plansAndMember(SyncTest::DeviceSyncRig& rig)
{
    rig.store.setPlans(rig.account.email, json::array({{{"PlannedMoveID", 11},
                                                        {"Date", Util::DateStringByMonth(0, true)},
                                                        {"Intensity", "Hard"},
                                                        {"ActivityID", 3},
                                                        {"Duration", 2700}}}));
    std::ifstream member(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/members_private.json");
    rig.store.setMember(rig.account.email, json::parse(member));
}

// ------------------------------------------------------------ first generation

inline std::string waypointName(const std::vector<uint8_t>& record)
{
    const char* text = reinterpret_cast<const char*>(record.data());
    return std::string(text, strnlen(text, 16));
}

// What every family's session shares: its rig, the latest sync's result,
// and the View's steps, library and device logs.
template <class R>
class RigSession : public Session {
public:
    using Rig = R;

    TestSupport::WebStandIn& server() override { return rig->server; }

    int sync() override
    {
        beforeSync();
        rig->client.log.clear();
        result = rig->sync();
        return result;
    }

    std::string logText() override { return SyncTest::readFile(rig->data / "vaskelapp.log"); }

    std::unique_ptr<R> rig;
    int result = -1;

protected:
    virtual void beforeSync() {}

    // A rig with logs of two start times only: the cases stay quick, and
    // the big read is the same.
    template <class Setup>
    void makeRig(Setup setup)
    {
        setup.exercises = 2;
        setup.samples = 8;
        rig = std::make_unique<R>(setup);
    }

    // Started and connected, with the satellite file fetched where the
    // family takes one.
    bool connect(bool satellite)
    {
        rig->start();
        if (::testing::Test::HasFatalFailure() || !rig->connected())
            return false;
        return !satellite || rig->engine->downloadSgee() == 0;
    }

    View baseView(const std::vector<std::string>& deviceLogs) const
    {
        View v;
        v.result = result;
        v.steps = stepPairs(*rig);
        v.deviceLogs.insert(deviceLogs.begin(), deviceLogs.end());
        libraryOf(*rig, v);
        return v;
    }
};

// Opens a session of kind S made from `args`, shaped by `shape`; none when
// its rig does not start.
template <class S, class... Args>
std::function<std::unique_ptr<Session>()> opener(std::function<void(S&)> shape = {}, Args... args)
{
    return [shape, args...]() -> std::unique_ptr<Session> {
        auto session = std::make_unique<S>(args...);
        if (!session->open(shape))
            return nullptr;
        return session;
    };
}

class CorvaneSession : public RigSession<CorvaneFullSyncTest::CorvaneSyncRig> {
public:
    explicit CorvaneSession(CorvaneFullSyncTest::CorvaneSetup firmware = {}) : setup(firmware) {}

    bool open(const std::function<void(CorvaneSession&)>& shape = {})
    {
        makeRig(setup);
        plansAndMember(*rig);
        if (shape)
            shape(*this);
        return connect(true);
    }

    void beforeSync() override { marksBefore = rig->model->markLogsSyncedCount(); }

    View view() override
    {
        View v = baseView(rig->exerciseTimes);
        v.device["settings"] = digest(rig->model->settings());
        std::set<std::string> points;
        for (const std::vector<uint8_t>& record : rig->model->waypoints()) {
            std::vector<uint8_t> unmarked = record;
            if (unmarked.size() > 50) {
                if (unmarked[50] == 1)
                    v.pending.insert(waypointName(record));
                unmarked[50] = 0;
            }
            v.devicePoints.insert(waypointName(record));
            points.insert(waypointName(record) + " " + digest(unmarked));
        }
        v.device["waypoints"] = listText(points);
        // The images the settings save writes into the device's memory.
        v.device["training program"] = digest(rig->family->pmemRange(4096, 4096));
        v.device["custom modes"] = digest(rig->family->pmemRange(8192, 16384));
        v.device["routes"] = digest(rig->family->pmemRange(270000, 16384));
        v.device["rules"] = digest(rig->family->pmemRange(600000, 16384));
        // Older firmware takes custom modes through commands of its own.
        v.device["custom mode image"] = digest(rig->model->customModeImage()) +
                                        (rig->model->customModesValidated() ? " validated" : "");
        webOf(*rig, &rig->moves, v);
        // The first generation marks all its logs synced at once.
        if (rig->model->markLogsSyncedCount() > marksBefore)
            v.marked = v.deviceLogs;
        return v;
    }

    CorvaneFullSyncTest::CorvaneSetup setup;
    uint32_t marksBefore = 0;
};

// The first generation on firmware 2.x ("Wistel"), or a "Corvane" on older
// firmware 1.`minor`.
inline Family corvaneFamily(int minor = 0)
{
    Family family;
    CorvaneFullSyncTest::CorvaneSetup setup;
    family.name = "Corvane";
    if (minor > 0) {
        setup.legacy = true;
        setup.minor = uint8_t(minor);
        family.name += " 1." + std::to_string(minor);
    }
    family.open = opener<CorvaneSession>({}, setup);
    // The route's own waypoints are kept in the waypoint store beside the
    // user's, so the routes feed it too. The member record gives the
    // heart-rate zones that head the training program image, and nothing
    // else of the device: the settings record has no place for them.
    family.feeds = {{"settings", {"/userdevices/"}},
                    {"waypoints", {"/userdevices/", "/routes/"}},
                    {"routes", {"/userdevices/", "/routes/"}},
                    {"custom modes", {"/userdevices/", "/rules/"}},
                    {"custom mode image", {"/userdevices/", "/rules/"}},
                    {"rules", {"/userdevices/", "/rules/"}},
                    {"training program", {"/userdevices/", "/training/", "/members/"}}};
    family.madeOnDevice = {"Spring"};
    // 2.0, 1.8 and 1.5 share the requests outside the user-device resource.
    family.variant = minor == 0 ? 0 : minor == 8 ? 1 : 2;
    family.variants = 3;
    return family;
}

// ------------------------------------------------------------ Mirel

// Where the Mirel model keeps the areas its settings save writes. The route
// area is as large as the route store the settings save builds for it.
inline const std::vector<TestSupport::MirelFamilyScript::Area> kMirelAreas = {
    {"Waypoints", 200000, 16384}, {"GpsSGEE", 300000, 70 * 1024}, {"Routes", 400000, 130000},
    {"CustomModes", 100000, 32768}, {"Apps", 150000, 32768},     {"TrainingProgram", 190000, 8192},
};

inline json webPoint(const std::string& name, double latitude, const std::string& time)
{
    return {{"Name", name}, {"Latitude", latitude}, {"Longitude", 24.5}, {"Type", 5}, {"CreationLocalTime", time}};
}

inline boost::property_tree::ptree devicePoint(const std::string& name, double latitude, const std::string& time, int flags)
{
    return TestSupport::MirelFamilyScript::point(name, time, latitude, 24.5, flags);
}

inline std::string treeText(const boost::property_tree::ptree& tree)
{
    std::string text;
    for (const auto& [key, child] : tree)
        text += key + "=" + child.data() + (child.empty() ? std::string() : "(" + treeText(child) + ")") + ";";
    return text;
}

class MirelSession : public RigSession<MirelFullSyncTest::MirelSyncRig> {
public:
    // Without `webHoldsDevice` the web has no record of the device: its
    // first sync registers it.
    explicit MirelSession(bool webHoldsDevice = true) : m_webHoldsDevice(webHoldsDevice) {}

    bool open(const std::function<void(MirelSession&)>& shape = {})
    {
        makeRig(MirelFullSyncTest::MirelSetup());
        rig->mirel->setAreas(kMirelAreas);
        // The device's rule selection, which the rules on the web keep.
        boost::property_tree::ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        settings.put("zml.DeviceSettings.Rules.Id", 7);
        rig->mirel->setSettings(settings);
        routes = std::make_unique<TestSupport::RouteResources>(rig->server);
        if (m_webHoldsDevice)
            fillWeb();
        // On the device: a point both sides hold, one made on the device and
        // one deleted on it.
        rig->mirel->setPois({devicePoint("Harbour", 60.1, "2016-02-01T10:00:00", 0),
                             devicePoint("Spring", 61.0, "2016-03-04T09:30:00", 1),
                             devicePoint("Old mill", 60.2, "2016-01-03T12:30:00", 2)});
        if (shape)
            shape(*this);
        return connect(true);
    }

    void fillWeb()
    {
        const std::string serial = MirelFullSyncTest::kSerial;
        rig->store.registerDevice(
            MirelFullSyncTest::kEmail,
            json{{"SerialNumber", serial},
                 {"Model", "Mirel"},
                 {"Settings", json::object()},
                 {"Waypoints", json::array({webPoint("Harbour", 60.1, "2016-02-01T10:00:00"),
                                            webPoint("Old mill", 60.2, "2016-01-03T12:30:00"),
                                            webPoint("Web hut", 60.5, "2016-02-01T11:00:00")})},
                 {"RouteURIs", "/routes/1"}});
        routes->addRoute("/routes/1", {{"Name", "Ridge"}, {"Distance", 2400}, {"RoutePointsURI", "/routes/p/1"}});
        routes->addPoints("/routes/p/1",
                         json::array({{{"Latitude", 60.0}, {"Longitude", 25.0}},
                                      {{"Latitude", 60.01}, {"Longitude", 25.02}}}),
                         false);
        const json modes = CorvaneFullSyncTest::CorvaneSyncRig::pathovaFixture("custom_modes.json");
        rig->store.setCustomModes(serial, modes["CustomModeGroups"], modes["CustomModes"]);
        for (const char* id : {"1001", "1002"}) {
            json rule = CorvaneFullSyncTest::CorvaneSyncRig::pathovaFixture(std::string("rules_") + id + ".json");
            rule["Binary"] = json::array({1, 2, 3});
            rig->store.putDocument(std::string("/rules/") + id, rule);
        }
        json deviceRule = CorvaneFullSyncTest::CorvaneSyncRig::pathovaFixture("rules_1001.json");
        deviceRule["Binary"] = json::array({4, 5});
        rig->store.setDeviceRules(serial, json{1001}, "/rules/userdevice/" + serial);
        rig->store.putDocument("/rules/userdevice/" + serial, json::array({deviceRule}));
        plansAndMember(*rig);
    }


    View view() override
    {
        View v = baseView(rig->exerciseTimes);
        const auto settings = rig->mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
        v.device["settings"] = settings.decoded ? treeText(settings.tree) : "unwritten";
        const auto pois = rig->mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
        std::set<std::string> points;
        if (pois.decoded) {
            for (const auto& [key, point] : TestSupport::childrenOf(pois.tree, "zml")) {
                const std::string name = point.get<std::string>("Name", "?");
                const int flags = point.get<int>("Flags", 0);
                if (flags == 2)
                    v.deleting.insert(name);
                else
                    v.devicePoints.insert(name);
                if (flags == 1)
                    v.pending.insert(name);
                boost::property_tree::ptree unmarked = point;
                unmarked.erase("Flags");
                points.insert(treeText(unmarked));
            }
            v.device["points"] = listText(points);
        } else if (rig->mirel->eraseCount() > 0) {
            v.device["points"] = "erased";
        } else {
            v.device["points"] = "as set";
            v.devicePoints = {"Harbour", "Spring"};
            v.pending = {"Spring"};
            v.deleting = {"Old mill"};
        }
        for (const auto& area : kMirelAreas)
            if (area.name != "GpsSGEE")
                v.device[area.name] = digest(rig->mirel->areaBytes(area.name));
        webOf(*rig, &rig->moves, v);
        for (const auto& entry : rig->book->entries())
            if (entry.synced.value_or(false))
                v.marked.insert(entry.time);
        return v;
    }

    ~MirelSession() override
    {
        // The engine goes before the route resources its sync may still ask.
        rig.reset();
        routes.reset();
    }

    std::unique_ptr<TestSupport::RouteResources> routes;

private:
    bool m_webHoldsDevice;
};

inline Family mirelFamily()
{
    Family family;
    family.name = "Mirel";
    family.open = opener<MirelSession>();
    family.feeds = {{"settings", {"/userdevices/", "/rules/", "/members/"}},
                    {"points", {"/userdevices/"}},
                    {"Waypoints", {"/userdevices/", "/routes/"}},
                    {"Routes", {"/userdevices/", "/routes/"}},
                    {"CustomModes", {"/userdevices/", "/rules/"}},
                    {"Apps", {"/userdevices/", "/rules/"}},
                    // The Mirel writes the first generation's training program
                    // image, whose header holds the member's heart-rate zones.
                    {"TrainingProgram", {"/userdevices/", "/training/", "/members/"}}};
    family.madeOnDevice = {"Spring"};
    family.deletedOnDevice = {"Old mill"};
    return family;
}

// ------------------------------------------------------------ the pod

class VekoSession : public RigSession<VekoFullSyncTest::VekoSyncRig> {
public:
    bool open(const std::function<void(VekoSession&)>& shape = {})
    {
        makeRig(VekoFullSyncTest::VekoSetup());
        plansAndMember(*rig);
        if (shape)
            shape(*this);
        return connect(true);
    }

    void beforeSync() override { marksBefore = rig->pod->model().markLogsSyncedCount(); }

    View view() override
    {
        View v = baseView(rig->exerciseTimes);
        const TestSupport::CorvaneModel& model = rig->pod->model();
        v.device["settings"] = digest(model.settings());
        v.device["custom mode image"] =
            digest(model.customModeImage()) + (model.customModesValidated() ? " validated" : "");
        webOf(*rig, &rig->moves, v);
        if (model.markLogsSyncedCount() > marksBefore)
            v.marked = v.deviceLogs;
        return v;
    }

    uint32_t marksBefore = 0;
};

inline Family vekoFamily()
{
    Family family;
    family.name = "Veko";
    family.open = opener<VekoSession>();
    family.feeds = {{"settings", {"/userdevices/"}}, {"custom mode image", {"/userdevices/", "/rules/"}}};
    return family;
}

// ------------------------------------------------------------ the dive computer

class ZaltorSession : public RigSession<ZaltorSyncTest::ZaltorSyncRig> {
public:
    bool open(const std::function<void(ZaltorSession&)>& shape = {})
    {
        rig = std::make_unique<Rig>();
        if (shape)
            shape(*this);
        return connect(false);
    }


    View view() override
    {
        std::vector<std::string> times;
        for (const ZaltorSyncTest::ModelLog& log : rig->logs)
            times.push_back(log.time);
        View v = baseView(times);
        const auto settings = rig->model->writtenSettings();
        v.device["settings"] = settings.decoded ? treeText(settings.tree) : "unwritten";
        webOf(*rig, nullptr, v);
        return v;
    }

};

inline Family zaltorFamily()
{
    Family family;
    family.name = "Zaltor";
    family.open = opener<ZaltorSession>();
    family.feeds = {{"settings", {"/userdevices/"}}};
    return family;
}

} // namespace FaultMatrix
