// Runs the stand-in web service for manual sessions: it listens on 127.0.0.1
// at a free port, prints "port N", then one line per request it answers
// (method, target and status, with app key, user key, e-mail and tokens
// masked) and runs until interrupted or until standard input closes.
//
//   --https   serve https with the test certificates; prints "ca FILE", the
//             CA a client must trust
//   --firmware VERSION
//             the firmware version the firmware resource offers (default
//             99.0.0, newer than any device's)
//   --appkey KEY, --user EMAIL USERKEY (repeatable)
//             the keys the user-device store ("/userdevices/") accepts;
//             devices are registered there by their own POST
//   --relay   also serve the relay's resources (RelayResources.h) and its
//             log upload POST "/FileUpload", below the path "/orbel" (the
//             relay's base address is the stand-in's followed by "/orbel"),
//             so that they never answer for the web service's resources of
//             the same names. They check the relay's keys: the application
//             key when one is known (--appkey, --demo), and with one user
//             that user's e-mail (every relay request) and key (all but the
//             log upload); the entry names of each uploaded archive are
//             printed ("archive entry ...")
//   --demo SERIAL
//             the demo user of `make run` (demo@example.org, key
//             "DemoUserKey0001", unless --user names one) with the device
//             SERIAL, and the application key this build's programs use
//             (unless --appkey names one). The user's web content for the
//             device goes to it on each sync: a custom mode that displays
//             a rule, that rule as the device's own, a route
//             ("/routes/demo-1") and a planned move dated today
//   --site    also serve the web site's sign-in page on plain http, at a
//             port of its own; prints "site http://127.0.0.1:N". "/auth" and
//             "/<language>/auth" take the application key (--appkey, else
//             this build's) as client id; Sign in hands over the first
//             --user (or the demo user), Refuse refuses; "/go?u=scoreboard"
//             is that user's scoreboard, which the desktop program opens
//             after a sync and from "View moves" (SignInSite.h)
//
// Resources: "/devices/{model}/{hardware}" (the newest firmware of a
// device), its information record and "/firmware/images/..." (an image of
// 256 KiB: a 32-byte header that carries the version, then random bytes)
// offer that version to every device; "/timeline/" keeps each
// user's posted samples; "/devices/gpsorbit/binary" and
// "/devices/glonassorbit/binary" serve satellite prediction files dated
// today; "/userdevices/" is the user-device store, which also
// serves the user's rules, planned moves and member record; "/routes/"
// serves routes and their points (with --demo, the demo user's); POST "/moves/"
// takes moves (with one --user, only from that user); every other resource
// answers 404.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/SecretMask.h"
#include "support/FirmwareResources.h"
#include "support/MoveResources.h"
#include "support/RelayResources.h"
#include "support/RouteResources.h"
#include "support/SatelliteResources.h"
#include "support/SignInSite.h"
#include "support/TimelineResources.h"
#include "support/UpdateModeWrist.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"
#include "support/ZipEntries.h"
#include "StopSignals.h"

namespace {

// The sign-in page's client id is the application key: masked like the
// other keys in the lines printed.
std::string maskClientId(std::string line)
{
    const std::string name = "client_id=";
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at)) {
        at += name.size();
        const std::size_t end = std::min(line.find_first_of("& #", at), line.size());
        line.replace(at, end - at, "***");
    }
    return line;
}

// Where --relay puts the relay's resources.
const char* const kRelayPrefix = "/orbel";

// ---- the demo user of `make run` (--demo) ----
// scripts/run signs the console in with the same user.
const char* const kDemoEmail = "demo@example.org";
const char* const kDemoUserkey = "DemoUserKey0001";

// The device as the web service knows it before its first sync: registered
// to the demo user, with no settings of its own yet.
nlohmann::json demoDevice(const std::string& serial)
{
    return nlohmann::json{{"SerialNumber", serial}, {"Settings", nlohmann::json::object()}};
}

// What the demo user keeps on the web for the device, so that a sync has one
// of each to write: a custom mode showing a rule, that rule also among the
// device's own rules, a route of three points and a planned move dated
// today (with the member record its zones come from).
void addDemoContent(TestSupport::UserDeviceStore& store, TestSupport::RouteResources& routes,
                    const std::string& email, const std::string& serial)
{
    using nlohmann::json;
    const std::string ruleUri = "/rules/demo-1";
    // The rule store takes a rule's binary as its list of bytes.
    const json rule{{"RuleID", 1001}, {"Name", "Pace"}, {"Type", "display"}, {"ActivityID", 3},
                    {"Binary", json::array({1, 2, 3})}};
    store.putDocument(ruleUri, rule);
    store.setCustomModes(serial,
                         json::array({{{"Name", "Running"}, {"ActivityID", 3}, {"IsVisible", true},
                                       {"CustomModeIDs", json::array({101})}}}),
                         json::array({{{"CustomModeID", 101},
                                       {"Name", "Demo run"},
                                       {"ActivityID", 3},
                                       {"GPSInterval", 1},
                                       {"RecordingInterval", 1},
                                       {"AutoLap", {{"Use", 1}, {"Distance", 1000}}},
                                       {"Displays", json::array({{{"Type", 5}, {"Row1", 11}, {"Row2", 8}}})},
                                       {"DisplayedRuleURIs", ruleUri},
                                       {"LoggedRuleURIs", ruleUri}}}));
    const std::string deviceRules = "/rules/userdevice/" + serial;
    store.setDeviceRules(serial, json{1001}, deviceRules);
    store.putDocument(deviceRules, json::array({rule}));
    routes.addRoute("/routes/demo-1", {{"Name", "Demo ridge"},
                                       {"Distance", 2400},
                                       {"AscentAltitude", 120},
                                       {"DescentAltitude", 80},
                                       {"RoutePointsURI", "/routes/demo-1/points"}});
    routes.addPoints("/routes/demo-1/points",
                     json::array({{{"Latitude", 60.0}, {"Longitude", 25.0}},
                                  {{"Latitude", 60.01}, {"Longitude", 25.02}},
                                  {{"Latitude", 60.02}, {"Longitude", 25.01}}}),
                     false);
    store.setPlans(email, json::array({{{"PlannedMoveID", 11},
                                        {"Date", Util::DateStringByMonth(0, true)},
                                        {"Intensity", "Hard"},
                                        {"ActivityID", 3},
                                        {"ActivityName", "Running"},
                                        {"Distance", 8000},
                                        {"Duration", 2700}}}));
    store.setMember(email, {{"HeartRateZones", {{"Moderate", 0.55}, {"Hard", 0.65}, {"VeryHard", 0.75},
                                                {"Maximal", 0.85}}}});
}

// Three numbers joined by dots: the only text put into the answers.
bool isVersion(const std::string& text)
{
    int dots = 0;
    bool digit = false;
    for (char c : text) {
        if (c == '.') {
            if (!digit)
                return false;
            ++dots;
            digit = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digit = true;
        } else {
            return false;
        }
    }
    return dots == 2 && digit;
}

} // namespace

int main(int argc, char** argv)
{
    using TestSupport::WebStandIn;
    WebStandIn::Tls tls = WebStandIn::Tls::None;
    std::string firmware = "99.0.0";
    std::string appkey;
    std::vector<std::pair<std::string, std::string>> users;
    bool relayMode = false;
    std::string demoSerial;
    bool siteMode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--demo" && i + 1 < argc) {
            demoSerial = argv[++i];
        } else if (arg == "--https") {
            tls = WebStandIn::Tls::Good;
        } else if (arg == "--relay") {
            relayMode = true;
        } else if (arg == "--site") {
            siteMode = true;
        } else if (arg == "--firmware" && i + 1 < argc && isVersion(argv[i + 1])) {
            firmware = argv[++i];
        } else if (arg == "--appkey" && i + 1 < argc) {
            appkey = argv[++i];
        } else if (arg == "--user" && i + 2 < argc) {
            users.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "usage: %s [--https] [--relay] [--firmware VERSION] [--appkey KEY] [--user EMAIL USERKEY]... [--demo SERIAL] [--site]\n"
                                 "  --https     serve https; prints the CA file a client must trust\n"
                                 "  --firmware  the version the firmware resource offers (N.N.N)\n"
                                 "  --appkey, --user  the keys the user-device store accepts\n"
                                 "  --relay     also serve the relay's resources\n"
                                 "  --demo      the demo user with the device SERIAL\n"
                                 "  --site      also serve the sign-in page on plain http\n",
                         argv[0]);
            return 2;
        }
    }

    if (!demoSerial.empty()) {
        if (appkey.empty())
            appkey = TARVO_APP_KEY;
        if (users.empty())
            users.emplace_back(kDemoEmail, kDemoUserkey);
    }
    if (siteMode && users.empty()) {
        std::fprintf(stderr, "%s: --site needs a user to sign in (--user or --demo)\n", argv[0]);
        return 2;
    }

    const Tools::StopSignals stop;

    WebStandIn server(tls);
    TestSupport::UserDeviceStore userDevices(server);
    userDevices.setAppkey(appkey);
    for (const auto& user : users)
        userDevices.addUser(user.first, user.second);
    TestSupport::RouteResources routes(server);
    if (!demoSerial.empty()) {
        nlohmann::json device = demoDevice(demoSerial);
        device["RouteURIs"] = "/routes/demo-1";
        userDevices.registerDevice(users.front().first, device);
        addDemoContent(userDevices, routes, users.front().first, demoSerial);
    }
    if (users.size() == 1)
        server.setCredentials(appkey, users.front().second, users.front().first);
    TestSupport::MoveStore moves(server, users.size() == 1 ? WebStandIn::kAllCredentials : WebStandIn::kNone);
    server.setObserver([](const TestSupport::RecordedRequest& request, int status) {
        const std::string line = request.method + " " + request.target + " -> " +
                                 (status ? std::to_string(status) : std::string("scripted"));
        std::printf("%s\n", Tarvo::maskSecrets(line).c_str());
        std::fflush(stdout);
    });
    // Satellite prediction files dated today; made before the firmware
    // resources, which take the rest of "/devices/".
    TestSupport::SatelliteResources satellite(server, appkey);
    {
        const std::time_t now = std::time(nullptr);
        std::tm day{};
        gmtime_r(&now, &day);
        const auto year = static_cast<uint16_t>(day.tm_year + 1900);
        const auto month = static_cast<uint8_t>(day.tm_mon + 1);
        const auto date = static_cast<uint8_t>(day.tm_mday);
        satellite.offer(TestSupport::SatelliteResources::File::Gps,
                        TestSupport::SatelliteResources::predictionFile(year, month, date, 64 * 1024, 1));
        satellite.offer(TestSupport::SatelliteResources::File::Glonass,
                        TestSupport::SatelliteResources::predictionFile(year, month, date, 32 * 1024, 2));
    }
    // The newest firmware of whatever device asks; the simulator's update
    // mode reads the version from the image's header.
    TestSupport::FirmwareResources firmwareResources(server, appkey);
    {
        unsigned major = 0, minor = 0, build = 0;
        std::sscanf(firmware.c_str(), "%u.%u.%u", &major, &minor, &build);
        const DizVersion version{uint8_t(major), uint8_t(minor), uint16_t(build)};
        firmwareResources.offer("*", "*", firmware,
                                TestSupport::UpdateModeWrist::makeImage(version, 256 * 1024 - 32, 1));
    }
    // Each user's timeline samples, kept by e-mail address.
    TestSupport::TimelineResources timeline(server, WebStandIn::kNone);
    std::unique_ptr<TestSupport::RelayResources> relay;
    // Received archives pass through a directory only this process enters.
    struct Scratch {
        std::mutex lock;
        std::filesystem::path path;
        ~Scratch()
        {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    } uploadScratch;
    if (relayMode) {
        std::string pattern = (std::filesystem::temp_directory_path() / "web_standin.XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        uploadScratch.path = pattern;
        const int appKeyCheck = appkey.empty() ? WebStandIn::kNone : WebStandIn::kAppKey;
        const int userCheck = users.size() == 1 ? WebStandIn::kUserKey | WebStandIn::kEmail : WebStandIn::kNone;
        // The diagnostic archive: its entry names are shown, its content kept
        // nowhere. The upload carries the application's key and the user's
        // e-mail, not the user's key.
        const int uploadCheck = appKeyCheck | (users.size() == 1 ? WebStandIn::kEmail : WebStandIn::kNone);
        server.on("POST", std::string(kRelayPrefix) + "/FileUpload", [&uploadScratch](const TestSupport::RecordedRequest& request) {
            std::lock_guard<std::mutex> lock(uploadScratch.lock);
            const auto entries = TestSupport::readZipEntries(request.body, uploadScratch.path);
            std::printf("archive of %zu bytes, %zu entries\n", request.body.size(), entries.size());
            for (const auto& entry : entries)
                std::printf("archive entry %s (%zu bytes)\n", entry.first.c_str(), entry.second.size());
            std::fflush(stdout);
            return TestSupport::StandInReply::text(200, "OK", "text/plain");
        }, uploadCheck);
        // After the upload route: routes are tried in the order added, and
        // the relay's resource of the same name must not take the upload.
        relay = std::make_unique<TestSupport::RelayResources>(server, appKeyCheck | userCheck, kRelayPrefix);
        if (!demoSerial.empty())
            relay->setUserDevice(demoDevice(demoSerial));
    }
    // The sign-in site is a host of its own, on plain http whatever the
    // web service uses, as the desktop program's site address names it.
    std::unique_ptr<WebStandIn> siteServer;
    std::unique_ptr<TestSupport::SignInSite> site;
    if (siteMode) {
        siteServer = std::make_unique<WebStandIn>(WebStandIn::Tls::None);
        const std::string clientId = appkey.empty() ? std::string(TARVO_APP_KEY) : appkey;
        site = std::make_unique<TestSupport::SignInSite>(*siteServer, clientId, users.front().first,
                                                         users.front().second);
        siteServer->setObserver([](const TestSupport::RecordedRequest& request, int status) {
            const std::string line = "site " + request.method + " " + request.target + " -> " +
                                     (status ? std::to_string(status) : std::string("scripted"));
            std::printf("%s\n", maskClientId(Tarvo::maskSecrets(line)).c_str());
            std::fflush(stdout);
        });
    }

    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    if (tls != WebStandIn::Tls::None)
        std::printf("ca %s\n", WebStandIn::caFile().c_str());
    if (siteServer)
        std::printf("site %s\n", siteServer->baseUrl().c_str());
    std::fflush(stdout);

    Tools::StopSignals::stopWhenStdinCloses();

    stop.wait();
    server.stop();
    if (siteServer)
        siteServer->stop();
    std::printf("stopped, %zu requests received\n", server.requestCount());
    return 0;
}
