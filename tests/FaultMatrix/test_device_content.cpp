// Device content of every kind through whole syncs, for each wrist and pod
// family (see WebFaults.h and FamilySessions.h): two logs of one start time
// with different content; two logs whose start the device made up after
// losing its clock; points made and deleted on the device and changed on the
// web between syncs; the disk full as a new log is entered. Each sync is
// judged on the rules; the last one must leave every log in the library.

#include "FaultMatrix/DizFaults.h"
#include "FaultMatrix/FamilySessions.h"
#include "Markup/BzmlTestUtil.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "support/DiskFullAtEntry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>


namespace tests_FaultMatrix_test_device_content {
using namespace FaultMatrix;

namespace {

// One content case: the family's session shaped by `shape`, `syncs` syncs
// with `between(session, i)` before the i-th (from 1), each judged; `check`
// adds what the case itself expects of the last View.
struct ContentCase {
    using Opener = std::function<std::unique_ptr<Session>()>;
    using Between = std::function<void(Session&, int)>;
    using Check = std::function<std::vector<Failure>(const View&)>;

    ContentCase(std::string caseName, Opener opener, int count = 2, Between change = {}, Check expect = {})
        : name(std::move(caseName)), open(std::move(opener)), syncs(count), between(std::move(change)),
          check(std::move(expect))
    {
    }

    std::string name;
    Opener open;
    int syncs;
    Between between;
    Check check;
    // Logs the library holds leave the device between syncs: the last sync
    // leaves the library holding every log of the device, and more.
    bool logsLeaveDevice = false;
};

void runContent(const Family& family, const std::vector<ContentCase>& cases)
{
    Ledger ledger;
    for (const ContentCase& c : cases) {
        std::unique_ptr<Session> session = c.open();
        if (!session) {
            ledger.record(family.name, c.name, c.name, {}, "the rig did not start");
            continue;
        }
        std::vector<Failure> failures;
        View before = session->view();
        for (int i = 0; i < c.syncs; ++i) {
            if (c.between) {
                // What the case changes between syncs is the state the
                // sync starts from.
                c.between(*session, i);
                before = session->view();
            }
            session->sync();
            const View after = session->view();
            const bool last = i + 1 == c.syncs;
            if (last && c.logsLeaveDevice && !contains(after.library, after.deviceLogs))
                failures.push_back({4, "sync " + std::to_string(i + 1) + ": after the last sync the library holds " +
                                           listText(after.library) + ", the device " + listText(after.deviceLogs)});
            for (Failure f : judgeContent(family, before, after, last && !c.logsLeaveDevice)) {
                f.text = "sync " + std::to_string(i + 1) + ": " + f.text;
                failures.push_back(f);
            }
            before = after;
        }
        if (c.check)
            for (const Failure& f : c.check(before))
                failures.push_back(f);
        ledger.record(family.name, c.name, c.name, failures);
    }
    const std::string table = ledger.table();
    std::printf("%s\n", table.c_str());
    // The table above names the cases.
    EXPECT_EQ(ledger.failingCases(), 0u);
    EXPECT_EQ(ledger.notJudgedCases(), 0u);
}

// The web's points of the user device, changed between syncs: `name` moved
// north and `added` new.
void changePointsOnWeb(SyncTest::DeviceSyncRig& rig, const std::string& name, const std::string& added)
{
    json document = rig.store.document(rig.account.serial);
    json points = document.value("Waypoints", json::array());
    for (json& point : points)
        if (point.value("Name", "") == name)
            point["Latitude"] = point.value("Latitude", 0.0) + 0.25;
    points.push_back({{"Name", added},
                      {"Latitude", 62.0},
                      {"Longitude", 26.0},
                      {"Type", 5},
                      {"CreationLocalTime", "2016-02-05T10:00:00"}});
    document["Waypoints"] = points;
    rig.store.registerDevice(rig.account.email, document);
}

// Two logs of one start time whose first upload fails: the first sync's
// first move answered 500, the next sync clean.
ContentCase firstUploadFails(const std::string& name, ContentCase::Opener open)
{
    return ContentCase(name, std::move(open), 2, [](Session& s, int i) {
        if (i == 1) {
            s.server().setFault(nullptr);
            return;
        }
        auto failed = std::make_shared<bool>(false);
        s.server().setFault([failed](const TestSupport::RecordedRequest& r, std::size_t,
                                     const TestSupport::WebStandIn::RoutedAnswer& routed) {
            if (r.method != "POST" || r.path != "/moves/" || *failed)
                return routed();
            *failed = true;
            return TestSupport::StandInReply::text(500, "{\"Error\":\"internal\"}");
        });
    });
}

// Two faults in one sync: the device's next point count answered as zeros
// (a count of none from a device that holds points), and the read that
// checks such a count (`check`, a sub-id of command 11) refused.
void countZeroCheckRefused(TestSupport::DizSimulator& sim, uint8_t count, uint8_t check)
{
    TestSupport::DizSimulator::Fault zeroed;
    zeroed.id = DIZ_MSG_ID_APP_CUSTOM;
    zeroed.subId = count;
    zeroed.count = 1;
    zeroed.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return std::vector<uint8_t>(data.size(), 0);
    };
    sim.addFault(zeroed);
    sim.addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, check));
}

// Every log the library holds is recorded uploaded.
std::vector<Failure> everyLogUploaded(const View& v)
{
    std::vector<Failure> out;
    if (v.uploaded != v.library)
        out.push_back({2, "the library records uploaded " + listText(v.uploaded) + " of " + listText(v.library) +
                              ", the web holding " + listText(v.webMoves)});
    return out;
}

// A web that holds one move per start, whatever its content: of two logs
// of one start only one can go up. The first POST goes out and is never
// taken, its answer lost. The library records uploaded no more moves of the
// start than the web holds.
ContentCase oneMovePerStart(const std::function<TestSupport::MoveStore&(Session&)>& movesOf,
                            ContentCase::Opener open)
{
    return ContentCase(
        "one start, two logs, a web of one move per start, the first POST not taken", std::move(open), 2,
        [movesOf](Session& s, int i) {
            if (i != 0)
                return;
            TestSupport::MoveStore& moves = movesOf(s);
            moves.conflictOnStart(true);
            TestSupport::StandInReply lost;
            lost.mode = TestSupport::StandInReply::Mode::Close;
            // Not taken: no status the web's moves are counted by.
            lost.status = 0;
            moves.script(lost);
        },
        // The rules judge each sync's upload marks against the web's moves.
        [](const View& v) {
            std::vector<Failure> out;
            if (v.webMoves.empty())
                out.push_back({4, "no move of the start went up"});
            return out;
        });
}

// The device's memory cleared after the first sync, and a new log recorded
// with the start and header of the one stored: a start the device made up
// after losing its time (`replace` puts it in place of the stored one).
// Only its content tells it from the stored log: the last sync holds both
// in the library and on the web, and the device is told its logs are
// synced only with both stored.
ContentCase goneLogsStartAndHeader(ContentCase::Opener open, const std::function<void(Session&)>& replace)
{
    ContentCase c(
        "a stored log gone, a new log of its made-up start and header", std::move(open), 2,
        [replace](Session& s, int i) {
            if (i == 1)
                replace(s);
        },
        [](const View& v) {
            std::vector<Failure> out;
            for (const std::string& time : v.deviceLogs)
                if (v.library.count(time) != 2 || v.uploaded.count(time) != 2)
                    out.push_back({2, "the log of " + time + " that took a stored log's start and header: the "
                                      "library holds " + listText(v.library) + ", uploaded " +
                                      listText(v.uploaded) + (v.marked.empty() ? "" : ", the device told synced")});
            return out;
        });
    c.logsLeaveDevice = true;
    return c;
}

// The routes' own fetch, behind changes-only answers that leave the lists
// out, answered by `answer` in the second of three syncs: their whole GET,
// or with `changesOnly` the changes-only GET that opens the routes' chain. A
// whole answer always names the routes, so neither a missing list nor a
// failed fetch is "no routes". That sync keeps the route store as it was and
// still writes the settings to the device.
ContentCase routesFetchFails(const std::string& name,
                             std::function<TestSupport::StandInReply(const TestSupport::StandInReply&)> answer,
                             bool changesOnly = false)
{
    using TestSupport::StandInReply;
    struct State {
        std::string routes;
        uint32_t settingsWrites = 0;
        std::atomic<int> stage{0};
        std::vector<Failure> failures;
    };
    auto state = std::make_shared<State>();
    return ContentCase(
        name,
        opener<CorvaneSession>([](CorvaneSession& s) { s.rig->store.leaveListsOutOfChanges(true); }), 3,
        [state, answer, changesOnly](Session& session, int i) {
            auto& s = static_cast<CorvaneSession&>(session);
            const std::string device = "/userdevices/" + s.rig->account.serial;
            if (i == 1) {
                state->routes = s.view().device["routes"];
                state->settingsWrites = uint32_t(s.rig->model->settingsWrites());
                // The routes' fetch is the whole GET right behind the
                // changes-only GET that follows the points' PUT.
                s.server().setFault([state, answer, device, changesOnly](
                                        const TestSupport::RecordedRequest& request, std::size_t,
                                        const TestSupport::WebStandIn::RoutedAnswer& routed) {
                    if (request.path != device)
                        return routed();
                    const bool whole = request.queryValue("onlychangedsettings") != "true";
                    if (request.method == "PUT")
                        state->stage = 1;
                    else if (request.method == "GET" && !whole && state->stage == 1) {
                        state->stage = changesOnly ? 3 : 2;
                        if (changesOnly)
                            return answer(routed());
                    }
                    else if (request.method == "GET" && whole && state->stage == 2) {
                        state->stage = 3;
                        return answer(routed());
                    } else if (state->stage < 3)
                        state->stage = 0;
                    return routed();
                });
            } else if (i == 2) {
                s.server().setFault(nullptr);
                const View v = s.view();
                if (state->stage != 3)
                    state->failures.push_back({2, "the routes' own fetch never came: the fault never struck"});
                if (v.device.at("routes") != state->routes)
                    state->failures.push_back({1, "sync 2: the route store changed under the failed fetch: " +
                                                      state->routes + " -> " + v.device.at("routes")});
                if (s.rig->model->settingsWrites() == state->settingsWrites)
                    state->failures.push_back({3, "sync 2: the settings were not written to the device"});
            }
        },
        [state](const View&) { return state->failures; });
}

// The logs of the library whose files are not whole: the log's own file
// or its log document named and missing, or cut to nothing.
std::set<std::string> logsNotWhole(const SyncTest::DeviceSyncRig& rig)
{
    std::set<std::string> out;
    const std::filesystem::path directory = Tarvo::LogLibrary::appInstance().getDataDirectory();
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        for (const char* file : {"Filename", "ZmlFilename"}) {
            const auto name = log.get_optional<std::string>(file);
            std::error_code error;
            if (name && (std::filesystem::file_size(directory / *name, error) <= 1 || error))
                out.insert(log.get<std::string>("LogTime", "?") + " " + file);
        }
    }
    return out;
}

// The disk fills up as the library enters the first log new since the last
// sync (its own file is written, nothing after it): that sync's load is not
// OK, the device is not told the new log is synced, and the logs stored
// before keep their files. The next sync, with space again, stores and
// sends what is missing and says so (the last sync's judgement: every log
// once in the library).
ContentCase diskFullAsANewLogIsEntered(ContentCase::Opener open,
                                       std::function<std::string(Session&)> recordLog,
                                       std::function<SyncTest::DeviceSyncRig&(Session&)> rigOf)
{
    struct State {
        std::optional<TestSupport::DiskFullAtEntry> full;
        View before;
        std::set<std::string> notWholeBefore;
        std::string added;
        std::vector<Failure> failures;
        Session* session = nullptr;
    };
    auto state = std::make_shared<State>();
    return ContentCase(
        "the disk full as a new log is entered", std::move(open), 3,
        [state, recordLog, rigOf](Session& s, int i) {
            if (i == 1) {
                state->before = s.view();
                state->notWholeBefore = logsNotWhole(rigOf(s));
                state->added = recordLog(s);
                state->full.emplace();
                return;
            }
            if (i != 2)
                return;
            state->full.reset();
            state->session = &s;
            const View v = s.view();
            const auto fail = [&](int rule, const std::string& text) {
                state->failures.push_back({rule, "sync 2: " + text});
            };
            if (stepOk(v, 0))
                fail(2, "the load reported OK with the disk full: " + listText(v.steps));
            if (v.marked.count(state->added))
                fail(2, "the device was told the log " + state->added + " is synced, which the library could not "
                        "store whole");
            if (!state->notWholeBefore.empty())
                fail(1, "before the disk was full, logs not whole: " + listText(state->notWholeBefore));
            for (const std::string& log : logsNotWhole(rigOf(s)))
                if (log.rfind(state->added.substr(0, 16), 0) != 0)
                    fail(1, "a log stored before the disk was full lost its file: " + log);
            if (!contains(v.webMoves, state->before.webMoves))
                fail(1, "moves left the web: " + listText(state->before.webMoves) + " -> " + listText(v.webMoves));
        },
        [state, rigOf](const View& v) {
            std::vector<Failure> out = state->failures;
            if (state->session)
                if (const std::set<std::string> notWhole = logsNotWhole(rigOf(*state->session)); !notWhole.empty())
                    out.push_back({4, "with space again, logs still not whole: " + listText(notWhole)});
            if (!stepOk(v, 0))
                out.push_back({4, "the sync with space again did not say its load was OK: " + listText(v.steps)});
            if (!contains(v.webMoves, v.deviceLogs))
                out.push_back({4, "with space again, the web holds " + listText(v.webMoves) + " of " +
                                      listText(v.deviceLogs)});
            if (!contains(v.uploaded, v.deviceLogs))
                out.push_back({4, "with space again, the library records uploaded " + listText(v.uploaded) + " of " +
                                      listText(v.deviceLogs)});
            return out;
        });
}

std::vector<Failure> pointsOnBothSides(const View& v, const std::set<std::string>& names)
{
    std::vector<Failure> out;
    for (const std::string& name : names) {
        if (!webHoldsPoint(v, name))
            out.push_back({4, "point \"" + name + "\" is not on the web"});
        if (!v.devicePoints.count(name))
            out.push_back({4, "point \"" + name + "\" is not on the device"});
    }
    return out;
}

// ------------------------------------------------------------ first generation

// An exercise of the log `layout` starting at the given day, 08:00, with
// `samples` samples: one start and a sample count tell two apart, or with
// one count, the samples' values (`shift`), which no header holds.
TestSupport::DravikFamilyScript::Exercise pmemExercise(const PMemTest::HeaderLayout& layout, uint16_t year,
                                                       uint8_t month, uint8_t day, uint32_t samples,
                                                       uint32_t shift = 0)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(layout, year, month, day, 8, 0, 0);
    header.u32(layout.logItemCount, samples);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + samples + i + shift)).record(2));
    return records;
}

TestSupport::DravikFamilyScript::Exercise corvaneExercise(uint16_t year, uint8_t month, uint8_t day,
                                                          uint32_t samples)
{
    return pmemExercise(PMemTest::kHeader20, year, month, day, samples);
}

void corvaneLogs(CorvaneSession& s, const std::vector<TestSupport::DravikFamilyScript::Exercise>& exercises,
                 const std::vector<std::string>& times)
{
    s.rig->family->setExercises(exercises);
    s.rig->exerciseTimes = times;
}

// The web changes the user's weight to 65 kg; the upload that carries it to
// the web is taken there, but its answer is lost, so the device never stores
// it and the web no longer marks it changed. The next sync still brings the
// weight to the watch, and the web keeps it.
ContentCase webChangeCarriedByAnUnansweredUpload()
{
    auto rig = std::make_shared<CorvaneFullSyncTest::CorvaneSyncRig*>(nullptr);
    return ContentCase(
        "the web's weight carried by an upload whose answer was lost",
        opener<CorvaneSession>([rig](CorvaneSession& s) {
            *rig = s.rig.get();
            s.rig->store.changeOnWeb(s.rig->account.serial, "Weight", 65.0);
            TestSupport::StandInReply lost;
            lost.mode = TestSupport::StandInReply::Mode::Close;
            s.rig->store.loseAnswer("PUT", lost);
        }),
        2, {},
        [rig](const View&) {
            std::vector<Failure> out;
            const std::vector<uint8_t> record = (*rig)->model->settings();
            const std::size_t at = record.size() == 69 ? 30 : record.size() == 70 ? 31 : 48;
            const unsigned held = record.size() > at + 1 ? unsigned(record[at] | (record[at + 1] << 8)) : 0;
            if (held != 6500)
                out.push_back({4, "the web's weight of 65 kg is not on the watch, which holds " +
                                      std::to_string(held / 100.0)});
            const json settings = (*rig)->store.document((*rig)->account.serial).value("Settings", json::object());
            if (settings.value("Weight", 0.0) != 65.0)
                out.push_back({1, "the web's weight of 65 kg was turned back there to " +
                                      std::to_string(settings.value("Weight", 0.0))});
            return out;
        });
}

TEST(FaultMatrixContentCorvane, DeviceContentKeepsTheRules)
{
    const std::string march1 = "2016-03-01T08:00:00";
    const std::string lost = "2000-01-01T08:00:00";
    std::vector<ContentCase> cases = {
        {"one start, two logs", opener<CorvaneSession>([&](CorvaneSession& s) {
             corvaneLogs(s, {corvaneExercise(2016, 3, 1, 8), corvaneExercise(2016, 3, 1, 12)}, {march1, march1});
         })},
        firstUploadFails("one start, first upload fails", opener<CorvaneSession>([&](CorvaneSession& s) {
            corvaneLogs(s, {corvaneExercise(2016, 3, 1, 8), corvaneExercise(2016, 3, 1, 12)}, {march1, march1});
        })),
        oneMovePerStart([](Session& s) -> TestSupport::MoveStore& {
                            return static_cast<CorvaneSession&>(s).rig->moves;
                        },
                        opener<CorvaneSession>([&](CorvaneSession& s) {
                            corvaneLogs(s, {corvaneExercise(2016, 3, 1, 8), corvaneExercise(2016, 3, 1, 12)},
                                        {march1, march1});
                        })),
        {"lost clock", opener<CorvaneSession>([&](CorvaneSession& s) {
             corvaneLogs(s, {corvaneExercise(2000, 1, 1, 6), corvaneExercise(2000, 1, 1, 9)}, {lost, lost});
         })},
        // A second log of a stored log's start, with the very same header
        // and samples of its own, recorded after the first sync.
        {"one start, one header, the second log later",
         opener<CorvaneSession>([&](CorvaneSession& s) {
             corvaneLogs(s, {corvaneExercise(2016, 3, 1, 10)}, {march1});
         }),
         2,
         [&](Session& s, int i) {
             if (i == 1)
                 corvaneLogs(static_cast<CorvaneSession&>(s),
                             {corvaneExercise(2016, 3, 1, 10), pmemExercise(PMemTest::kHeader20, 2016, 3, 1, 10, 7)},
                             {march1, march1});
         }},
        goneLogsStartAndHeader(opener<CorvaneSession>([&](CorvaneSession& s) {
                                   corvaneLogs(s, {corvaneExercise(2000, 1, 1, 10)}, {lost});
                               }),
                               [&](Session& s) {
                                   corvaneLogs(static_cast<CorvaneSession&>(s),
                                               {pmemExercise(PMemTest::kHeader20, 2000, 1, 1, 10, 7)}, {lost});
                               }),
        // The log count answered as none and the opening of the first log
        // that checks it refused: the logs are not read, not "none".
        {"log count none, its check refused", opener<CorvaneSession>({}), 2,
         [](Session& s, int i) {
             if (i == 0)
                 countZeroCheckRefused(*static_cast<CorvaneSession&>(s).rig->sim, 6, 7);
         }},
        // A firmware update's backup left waiting for its restore (the
        // update wiped the waypoints and the device refused its settings
        // record at the restore), then a waypoint made on the watch: the
        // sync reads the device before the backup goes back.
        {"a backup waiting for its restore, a waypoint made since", opener<CorvaneSession>({}), 3,
         [](Session& session, int i) {
             auto& s = static_cast<CorvaneSession&>(session);
             if (i == 1) {
                 // Forced, with no image on offer: the run ends after its
                 // backup. No markup: the backup's markup reads end at once.
                 s.rig->sim->setReply(18, 2, {0, 0, 0, 0, 1, 0});
                 s.rig->engine->updateFirmware(true);
                 s.rig->model->setWaypoints({});
                 Tarvo::LogLibrary::appInstance().setFirmwareSettingsRestored(s.rig->account.serial, false);
                 TestSupport::DizSimulator::Fault refused;
                 refused.id = DIZ_MSG_ID_APP_CUSTOM;
                 refused.subId = 1;
                 refused.errorFlags = DIZ_ERROR_FLAG_FAILED;
                 refused.notCarriedOut = true;
                 s.rig->sim->addFault(refused);
             } else if (i == 2) {
                 s.rig->sim->clearFaults();
                 s.rig->model->setWaypoints({CorvaneFullSyncTest::newDeviceWaypoint("Cairn")});
             }
         },
         [](const View& v) { return pointsOnBothSides(v, {"Cairn", "Spring", "Web hut"}); }},
        // The device refuses every write of the satellite file in the first
        // sync (both tries): that sync did not do its work, whatever the
        // other steps did; the next one writes the file.
        {"the satellite file's write refused at every try",
         opener<CorvaneSession>([](CorvaneSession& s) {
             s.rig->family->setRawWriteFault([](uint32_t address, uint32_t) {
                 return address >= CorvaneDevice::kSgeeAddress && address < CorvaneDevice::kSgeeAddress + 65536;
             });
         }),
         2,
         [](Session& s, int i) {
             if (i == 1)
                 static_cast<CorvaneSession&>(s).rig->family->setRawWriteFault({});
         }},
        {"points on both sides", opener<CorvaneSession>({}), 2,
         [](Session& s, int i) {
             if (i == 1)
                 changePointsOnWeb(*static_cast<CorvaneSession&>(s).rig, "Web hut", "Web cabin");
         },
         [](const View& v) { return pointsOnBothSides(v, {"Spring", "Web hut", "Web cabin"}); }},
        routesFetchFails("the routes' own fetch without RouteURIs",
                         [](const TestSupport::StandInReply& whole) {
                             json document = json::parse(whole.body);
                             document.erase("RouteURIs");
                             return TestSupport::StandInReply::text(whole.status, document.dump());
                         }),
        routesFetchFails("the routes' own fetch answered 503", [](const TestSupport::StandInReply&) {
            return TestSupport::StandInReply::text(503, "{}");
        }),
        routesFetchFails(
            "the routes' changes-only fetch answered 503",
            [](const TestSupport::StandInReply&) { return TestSupport::StandInReply::text(503, "{}"); }, true),
        // A count of none that its check does not confirm (the first
        // waypoint's read refused) leaves the waypoints unread: taken as none,
        // the web's list would be written over the one made on the device.
        {"waypoint count none, its check refused", opener<CorvaneSession>({}), 2,
         [](Session& s, int i) {
             if (i == 0)
                 countZeroCheckRefused(*static_cast<CorvaneSession&>(s).rig->sim, 2, 3);
         },
         [](const View& v) { return pointsOnBothSides(v, {"Spring", "Web hut"}); }},
        diskFullAsANewLogIsEntered(
            opener<CorvaneSession>({}),
            [](Session& session) {
                auto& s = static_cast<CorvaneSession&>(session);
                std::vector<std::string> times;
                s.rig->family->setExercises(SyncTest::pmemExercises(PMemTest::kHeader20, 3, 8, times));
                s.rig->exerciseTimes = times;
                return times.back();
            },
            [](Session& s) -> SyncTest::DeviceSyncRig& { return *static_cast<CorvaneSession&>(s).rig; }),
        webChangeCarriedByAnUnansweredUpload(),
    };
    runContent(corvaneFamily(), cases);
}

// ------------------------------------------------------------ Mirel

void mirelLogs(MirelSession& s, const std::vector<std::pair<std::string, uint32_t>>& logs)
{
    s.rig->book->clear();
    s.rig->exerciseTimes.clear();
    for (const auto& [time, samples] : logs) {
        s.rig->book->addExercise(time, TestSupport::MirelLogBook::exercise(time, samples));
        s.rig->exerciseTimes.push_back(time);
    }
}

// The list of binary areas (11/33) answered as a root without content at
// every read of the first sync: a device always lists its areas, so that is
// no list, not "no areas". The settings step is not OK and writes no area,
// none having a place without the list; the points, which do not need it,
// are written all the same. The next sync, answered whole, writes the areas
// and is OK.
// The same with a list whose root holds no area but text (the answer
// carries its own descriptor): a "zml" without one named area is no list
// either.
ContentCase areaListReadAsNothing(bool textRoot = false)
{
    struct State {
        View before;
        std::vector<Failure> failures;
    };
    auto state = std::make_shared<State>();
    return ContentCase(
        textRoot ? "area list read as a root without an area" : "area list read as nothing", opener<MirelSession>({}),
        2,
        [state, textRoot](Session& session, int i) {
            auto& s = static_cast<MirelSession&>(session);
            if (i == 0) {
                state->before = s.view();
                if (textRoot) {
                    using namespace MarkupTest;
                    s.rig->mirel->markup().setBinaryAreasMessage(
                        message({descriptorChunk(60, "<PTH>zml+\n<FRM>utf8\n"), chunk(60, text("none"))}));
                    return;
                }
                TestSupport::DizSimulator::Fault emptied;
                emptied.id = DIZ_MSG_ID_APP_CUSTOM;
                emptied.subId = Task::DIZ::kSubIdGetBinaryAreas;
                emptied.rewrite = [](const DizPacket& request, const std::vector<uint8_t>& data) {
                    bool changed = false;
                    return FaultMatrix::nothingOf(request, data, changed);
                };
                s.rig->sim->addFault(emptied);
                return;
            }
            s.rig->mirel->setAreaListOverride(std::nullopt);
            s.rig->sim->clearFaults();
            const View v = s.view();
            if (stepOk(v, 1))
                state->failures.push_back({2, "sync 1: the settings step reported OK without the area list"});
            for (const auto& [store, content] : state->before.device)
                if (store != "points" && v.device.at(store) != content)
                    state->failures.push_back(
                        {2, "sync 1: " + store + " written without the area list: " + content + " -> " +
                                v.device.at(store)});
            if (v.device.at("points") == state->before.device.at("points"))
                state->failures.push_back({3, "sync 1: the points, which do not need the area list, were not "
                                              "written"});
        },
        [state](const View& v) {
            std::vector<Failure> out = state->failures;
            if (!stepOk(v, 1))
                out.push_back({4, "sync 2: the settings step, answered whole, is not OK"});
            for (const char* store : {"Waypoints", "points"})
                if (v.device.at(store) == state->before.device.at(store))
                    out.push_back({4, std::string("sync 2: ") + store + " still as before the first sync"});
            return out;
        });
}

// A web point whose time is no date the device can hold (30 February):
// the points' write is built whole before anything of the device's goes,
// so the device keeps its points, marks and all, and the step says it did
// not do its work. Once the web's point is mended, the next sync brings
// both sides the same points.
ContentCase webPointTheDeviceCannotTake()
{
    auto failures = std::make_shared<std::vector<Failure>>();
    return ContentCase(
        "a web point the device cannot take", opener<MirelSession>({}), 2,
        [failures](Session& session, int i) {
            auto& s = static_cast<MirelSession&>(session);
            SyncTest::DeviceSyncRig& rig = *s.rig;
            json document = rig.store.document(rig.account.serial);
            json points = document.value("Waypoints", json::array());
            if (i == 0) {
                points.push_back(webPoint("Web cabin", 62.0, "2016-02-30T10:00:00"));
            } else {
                const View v = s.view();
                if (stepOk(v, 1))
                    failures->push_back({2, "sync 1: the settings step reported OK with a point not written"});
                if (v.device.at("points") != "as set")
                    failures->push_back({1, "sync 1: the device's points are " + v.device.at("points")});
                for (json& point : points)
                    if (point.value("Name", "") == "Web cabin")
                        point["CreationLocalTime"] = "2016-02-25T10:00:00";
            }
            document["Waypoints"] = points;
            rig.store.registerDevice(rig.account.email, document);
        },
        [failures](const View& v) {
            std::vector<Failure> out = *failures;
            for (const Failure& f : pointsOnBothSides(v, {"Harbour", "Spring", "Web hut", "Web cabin"}))
                out.push_back(f);
            return out;
        });
}

TEST(FaultMatrixContentMirel, DeviceContentKeepsTheRules)
{
    std::vector<ContentCase> cases = {
        {"one start, two logs", opener<MirelSession>([](MirelSession& s) {
             mirelLogs(s, {{"2016-03-01T08:00:00", 8}, {"2016-03-01T08:00:00", 12}});
         })},
        firstUploadFails("one start, first upload fails", opener<MirelSession>([](MirelSession& s) {
            mirelLogs(s, {{"2016-03-01T08:00:00", 8}, {"2016-03-01T08:00:00", 12}});
        })),
        // The first sync cannot read one of the two: the device must not be
        // told it is synced.
        {"one start, one unreadable", opener<MirelSession>([](MirelSession& s) {
             mirelLogs(s, {{"2016-03-01T08:00:00", 8}, {"2016-03-01T08:00:00", 12}});
             const TestSupport::MirelLogBook::Entry second = s.rig->book->entries().at(1);
             s.rig->mirel->family().setRawReadFault([second](uint32_t address, uint32_t length) {
                 return int64_t(address) < second.end1 && int64_t(address) + length > second.start1;
             });
         }),
         2,
         [](Session& s, int i) {
             if (i == 1)
                 static_cast<MirelSession&>(s).rig->mirel->family().setRawReadFault(nullptr);
         }},
        oneMovePerStart([](Session& s) -> TestSupport::MoveStore& {
                            return static_cast<MirelSession&>(s).rig->moves;
                        },
                        opener<MirelSession>([](MirelSession& s) {
                            mirelLogs(s, {{"2016-03-01T08:00:00", 8}, {"2016-03-01T08:00:00", 12}});
                        })),
        {"lost clock", opener<MirelSession>([](MirelSession& s) {
             mirelLogs(s, {{"2000-01-01T00:00:00", 6}, {"2000-01-01T00:00:00", 9}});
         })},
        // Log-book entries whose area cannot hold a move (past the end of
        // the log memory; ending before it starts): no move can be read for
        // them, so no load that meets them is whole and neither is marked
        // synced; the readable move is stored all the same.
        {"log-book entries of invalid areas", opener<MirelSession>([](MirelSession& s) {
             mirelLogs(s, {{"2016-03-01T08:00:00", 8}});
             using Book = TestSupport::MirelLogBook;
             // The log memory runs to the end of the flash, well past the ring.
             Book::Entry beyond{"2016-03-02T08:00:00"};
             beyond.start1 = int64_t(MirelDevice::kLargeExtFlashSize) + 4096;
             beyond.end1 = beyond.start1 + 512;
             s.rig->book->addEntry(beyond);
             Book::Entry backwards{"2016-03-03T08:00:00"};
             backwards.start1 = int64_t(Book::kRatAddress) + 200000;
             backwards.end1 = backwards.start1 - 512;
             s.rig->book->addEntry(backwards);
         }),
         2, {},
         [](const View& v) {
             std::vector<Failure> out;
             if (stepOk(v, 0))
                 out.push_back({2, "the load reported OK with log-book entries it could not read"});
             for (const char* time : {"2016-03-02T08:00:00", "2016-03-03T08:00:00"})
                 if (v.marked.count(time))
                     out.push_back({2, std::string("the device was told unreadable log ") + time + " is synced"});
             return out;
         }},
        // A device the web holds no record of: the record its first sync
        // registers has none of the device's points, which says nothing of
        // them. The points it held stay, on the device and on the web.
        {"a device the web does not hold yet", opener<MirelSession>({}, false), 2, {},
         [](const View& v) {
             std::vector<Failure> out;
             for (const char* name : {"Harbour", "Spring"}) {
                 if (!webHoldsPoint(v, name))
                     out.push_back({1, std::string("the device's point \"") + name + "\" is not on the web"});
                 if (!v.devicePoints.count(name))
                     out.push_back({1, std::string("the device's point \"") + name + "\" left the device"});
             }
             return out;
         }},
        {"points on both sides", opener<MirelSession>({}), 2,
         [](Session& s, int i) {
             if (i == 1)
                 changePointsOnWeb(*static_cast<MirelSession&>(s).rig, "Harbour", "Web cabin");
         },
         [](const View& v) { return pointsOnBothSides(v, {"Spring", "Harbour", "Web hut", "Web cabin"}); }},
        // The count of none, and its check by the point list refused.
        {"point count none, its check refused", opener<MirelSession>({}), 2,
         [](Session& s, int i) {
             if (i == 0)
                 countZeroCheckRefused(*static_cast<MirelSession&>(s).rig->sim, 2, 36);
         },
         [](const View& v) { return pointsOnBothSides(v, {"Spring", "Harbour", "Web hut"}); }},
        // The log book answered as a root without content at the load's
        // read and at the moves' read again: no book is no "no moves".
        {"log book read as nothing twice", opener<MirelSession>({}), 2,
         [](Session& s, int i) {
             auto& sim = *static_cast<MirelSession&>(s).rig->sim;
             if (i != 0) {
                 sim.clearFaults();
                 return;
             }
             TestSupport::DizSimulator::Fault emptied;
             emptied.id = 18;
             emptied.subId = 0;
             emptied.count = 2;
             emptied.rewrite = [](const DizPacket& request, const std::vector<uint8_t>& data) {
                 bool changed = false;
                 return FaultMatrix::nothingOf(request, data, changed);
             };
             sim.addFault(emptied);
         }},
        areaListReadAsNothing(),
        areaListReadAsNothing(true),
        webPointTheDeviceCannotTake(),
        // The web takes the first of two moves of one start, but its answer
        // is lost; the next sync offers it again and the web answers 409: its
        // own content went out before, so it is uploaded, twin or not.
        {"one start, first upload's answer lost", opener<MirelSession>([](MirelSession& s) {
             mirelLogs(s, {{"2016-03-01T08:00:00", 8}, {"2016-03-01T08:00:00", 12}});
             TestSupport::StandInReply lost;
             lost.mode = TestSupport::StandInReply::Mode::Close;
             s.rig->moves.loseAnswer(lost);
         }),
         2, {}, everyLogUploaded},
        diskFullAsANewLogIsEntered(
            opener<MirelSession>({}),
            [](Session& session) {
                auto& s = static_cast<MirelSession&>(session);
                const std::string time = "2016-04-02T07:30:00";
                s.rig->book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 8));
                s.rig->exerciseTimes.push_back(time);
                return time;
            },
            [](Session& s) -> SyncTest::DeviceSyncRig& { return *static_cast<MirelSession&>(s).rig; }),
    };
    runContent(mirelFamily(), cases);
}

// ------------------------------------------------------------ the pod

TEST(FaultMatrixContentVeko, DeviceContentKeepsTheRules)
{
    auto logs = [](uint16_t year, uint8_t month, uint8_t day, const std::string& time) {
        return opener<VekoSession>([=](VekoSession& s) {
            s.rig->pod->setExercises({pmemExercise(PMemTest::kHeader18, year, month, day, 8),
                                      pmemExercise(PMemTest::kHeader18, year, month, day, 12)});
            s.rig->exerciseTimes = {time, time};
        });
    };
    std::vector<ContentCase> cases = {
        {"one start, two logs", logs(2016, 3, 1, "2016-03-01T08:00:00")},
        firstUploadFails("one start, first upload fails", logs(2016, 3, 1, "2016-03-01T08:00:00")),
        {"lost clock", logs(2000, 1, 1, "2000-01-01T08:00:00")},
        goneLogsStartAndHeader(opener<VekoSession>([](VekoSession& s) {
                                   s.rig->pod->setExercises({pmemExercise(PMemTest::kHeader18, 2000, 1, 1, 10)});
                                   s.rig->exerciseTimes = {"2000-01-01T08:00:00"};
                               }),
                               [](Session& s) {
                                   static_cast<VekoSession&>(s).rig->pod->setExercises(
                                       {pmemExercise(PMemTest::kHeader18, 2000, 1, 1, 10, 7)});
                               }),
        {"log count none, its check refused", opener<VekoSession>({}), 2,
         [](Session& s, int i) {
             if (i == 0)
                 countZeroCheckRefused(*static_cast<VekoSession&>(s).rig->sim, 6, 7);
         }},
        // Two logs of one start and one header, the second recorded after
        // the first sync.
        {"one start, one header, the second log later", opener<VekoSession>([](VekoSession& s) {
             s.rig->pod->setExercises({pmemExercise(PMemTest::kHeader18, 2016, 3, 1, 10)});
             s.rig->exerciseTimes = {"2016-03-01T08:00:00"};
         }),
         2,
         [](Session& session, int i) {
             if (i != 1)
                 return;
             auto& s = static_cast<VekoSession&>(session);
             s.rig->pod->setExercises({pmemExercise(PMemTest::kHeader18, 2016, 3, 1, 10),
                                       pmemExercise(PMemTest::kHeader18, 2016, 3, 1, 10, 7)});
             s.rig->exerciseTimes = {"2016-03-01T08:00:00", "2016-03-01T08:00:00"};
         }},
        diskFullAsANewLogIsEntered(
            opener<VekoSession>({}),
            [](Session& session) {
                auto& s = static_cast<VekoSession&>(session);
                std::vector<std::string> times;
                s.rig->pod->setExercises(SyncTest::pmemExercises(PMemTest::kHeader18, 3, 8, times));
                s.rig->exerciseTimes = times;
                return times.back();
            },
            [](Session& s) -> SyncTest::DeviceSyncRig& { return *static_cast<VekoSession&>(s).rig; }),
    };
    runContent(vekoFamily(), cases);
}

// ------------------------------------------------------------ the dive computer

void addDive(ZaltorSession& s, const std::string& name, const std::string& time, unsigned samples)
{
    s.rig->model->addLog("dives", name, ZaltorSyncTest::kSerial, time, samples);
    s.rig->logs.push_back({"dives", name, time});
}

TEST(FaultMatrixContentZaltor, DeviceContentKeepsTheRules)
{
    std::vector<ContentCase> cases = {
        {"one start, two logs", opener<ZaltorSession>([](ZaltorSession& s) {
             addDive(s, "0004.LOG", "2016-03-02T10:05:00", 40);
         })},
        {"lost clock", opener<ZaltorSession>([](ZaltorSession& s) {
             addDive(s, "0005.LOG", "2000-01-01T00:00:00", 20);
             addDive(s, "0006.LOG", "2000-01-01T00:00:00", 35);
         })},
        // A dive log whose frame is whole and whose content decodes to
        // nothing: the other dives are stored, the load is not whole.
        {"a log that does not decode", opener<ZaltorSession>([](ZaltorSession& s) {
             TestSupport::ZaltorModel::Bytes bytes = TestSupport::ZaltorModel::logFile(
                 TestSupport::ZaltorModel::rootOf("dives"), ZaltorSyncTest::kSerial, "2016-03-06T10:00:00");
             std::fill(bytes.begin() + std::ptrdiff_t(BZML::kMessageHeaderSize), bytes.end(), uint8_t(0xEE));
             s.rig->model->putFile("dives/0009.LOG", bytes);
         }),
         2, {},
         [](const View& v) {
             std::vector<Failure> out;
             if (stepOk(v, 0))
                 out.push_back({2, "the load reported OK with a dive log it could not decode"});
             return out;
         }},
        // The device starts its numbering again: a new dive under the file
        // name of one the library holds.
        {"new dive, old name", opener<ZaltorSession>({}), 2,
         [](Session& session, int i) {
             if (i == 1)
                 addDive(static_cast<ZaltorSession&>(session), "0001.LOG", "2016-03-05T14:20:00", 25);
         }},
        // The same with the stored dive's size: only the content tells.
        {"new dive, old name and size", opener<ZaltorSession>({}), 2,
         [](Session& session, int i) {
             if (i == 1)
                 addDive(static_cast<ZaltorSession&>(session), "0001.LOG", "2016-03-07T16:45:00", 30);
         }},
    };
    runContent(zaltorFamily(), cases);
}

} // namespace
} // namespace tests_FaultMatrix_test_device_content
