// The settings chains against the stand-in web service's user-device store:
// the settings round trip, registration, every outcome of the fetch, the
// registration and the upload, serial numbers, the one-step chains, and the
// shipped adapter rules with their matching user-device documents.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "SettingsChainSupport.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/REST/SyncDeviceSettingsContext.h"
#include "Tarvo/urdl/http.h"

namespace tests_Web_test_settings_chains {
using nlohmann::json;
using TestSupport::StandInReply;
using namespace WebTest;

namespace {

const std::string kCorvane = "1234567890";
const std::string kMirel = "0230400517";

// "GET /userdevices/1234567890", one per request.
std::vector<std::string> calls(const TestSupport::WebStandIn& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

class SettingsChains : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
        Ridodu::registerWebSyncChains();
        store.setAppkey(kAppKey);
        store.addUser(kUser.email, kUser.userkey);
        store.addUser(kOtherUser.email, kOtherUser.userkey);
    }

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    ChainRunner runner{server.baseUrl()};
};

TEST_F(SettingsChains, AWebChangeReachesTheTreeAndClearsTheMark)
{
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    store.changeOnWeb(kCorvane, "Weight", 80);
    ptree tree = deviceTreeFixture("settings.xml");
    ptree expected = tree;
    expected.put("settings.personal.weight", "80");
    expected = withEmptyWebContent(expected);

    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    EXPECT_EQ(tree, expected);
    EXPECT_TRUE(store.changedSettings(kCorvane).empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(calls(server), concat({"GET /userdevices/" + kCorvane, "PUT /userdevices/" + kCorvane},
                                    contentCalls(kCorvane)));
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/userdevices/" + kCorvane + "?" + credentialQuery() +
                                      "&onlychangedsettings=true&includeallcustommodes=false&model=Corvane"
                                      "&eswversion=1.6.28");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/userdevices/" + kCorvane + "?" + credentialQuery() + "&resetchangedsettings=true");
    // The upload carries every setting, the changed one with its web value,
    // compact and with the members in byte order.
    const std::string body = requests[1].body;
    json sent = json::parse(body);
    json stored = userDeviceFixture(kCorvane);
    stored["Settings"]["Weight"] = 80;
    EXPECT_EQ(sent, stored);
    EXPECT_EQ(body.find_first_of(" \n\t"), std::string::npos);
    EXPECT_LT(body.find("\"FirmwareVersion\""), body.find("\"HardwareVersion\""));
    EXPECT_LT(body.find("\"SerialNumber\""), body.find("\"Settings\""));
    EXPECT_LT(body.find("\"Settings\":{\"ActivityLevel\""), body.find("\"Weight\""));

    // Nothing changed since: the same body goes up and the tree stays.
    server.clearRequests();
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    EXPECT_EQ(tree, expected);
    ASSERT_EQ(server.requestCount(), 6u);
    EXPECT_EQ(server.requests()[1].body, body);

    // Each sync fetches the changed settings, then the whole document for the
    // custom modes and again for the device rules.
    EXPECT_EQ(LogCapture::instance().count("[***] GetUserDevice run"), 6u);
    EXPECT_EQ(LogCapture::instance().count("~SyncDeviceSettingsContext"), 2u);
}

TEST_F(SettingsChains, OnlyChangedSettingsUnlessFullOrTheTreeHasNone)
{
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    json veko = userDeviceFixture(kCorvane);
    veko["SerialNumber"] = "1234567892";
    veko["Model"] = "Veko";
    store.registerDevice(kUser.email, veko);
    struct Row {
        const char* file;
        bool full;
        bool onlyChanged;
    } rows[] = {{"settings.xml", false, true}, {"settings.xml", true, false}, {"no_settings.xml", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.full ? " full" : ""));
        server.clearRequests();
        ptree tree = deviceTreeFixture(row.file);
        EXPECT_EQ(runner.syncDeviceSettings(tree, row.full).serviceCode, 0);
        ASSERT_EQ(server.requestCount(), 6u);
        const auto get = server.requests()[0];
        EXPECT_EQ(get.hasQuery("onlychangedsettings"), row.onlyChanged);
        EXPECT_EQ(get.queryValue("includeallcustommodes"), "false");
    }
}

TEST_F(SettingsChains, ZmlSettingsUseTheirOwnRulesAndNeverSendTheCredentials)
{
    store.registerDevice(kUser.email, userDeviceFixture(kMirel));
    store.changeOnWeb(kMirel, "Language", "en");
    store.changeOnWeb(kMirel, "HeartRateZones.Hard", 0.75);
    ptree tree = deviceTreeFixture("zml_settings.xml");
    ptree expected = tree;
    expected.put("zml.DeviceSettings.General.Language", "en");
    expected.put("zml.DeviceSettings.Personal.HeartRateZones.Hard", "0.75");
    expected = withEmptyWebContent(expected);

    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    EXPECT_EQ(tree, expected);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // A serial number that begins with "0" is a serial number.
    EXPECT_EQ(requests[0].path, "/userdevices/" + kMirel);
    json sent = json::parse(requests[1].body);
    EXPECT_EQ(sent["Settings"]["Language"], "en");
    EXPECT_FALSE(sent["Settings"].contains("Formats"));
    for (const auto& r : requests) {
        EXPECT_EQ(r.body.find("owner@example.org"), std::string::npos);
        EXPECT_EQ(r.body.find("CredentialKeyNeverSent"), std::string::npos);
    }
}

// All of the web's settings, taken after a sync whose device never stored
// them: a setting the user changed on the device since the web took the
// device's settings (it is not as the device gave it then) stays on the
// device and goes to the web; one changed only on the web comes to the
// device. The same for both forms of settings.
TEST_F(SettingsChains, AllOfTheWebsSettingsKeepWhatTheUserSetOnTheDeviceSinceTheTake)
{
    const struct {
        const char* file;
        std::string serial;
        // The device path and the web member of the setting the user changed
        // on the device, with its new value.
        const char* devicePath;
        const char* webMember;
        const char* deviceValue;
        // The setting changed on the web.
        const char* webPath;
        const char* webChanged;
        int webValue;
    } rows[] = {
        {"settings.xml", kCorvane, "settings.personal.weight", "Weight", "75", "settings.personal.birthyear",
         "BirthYear", 1985},
        {"zml_settings.xml", kMirel, "zml.DeviceSettings.Personal.Weight", "Weight", "70",
         "zml.DeviceSettings.Personal.BirthYear", "BirthYear", 1990},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        store.registerDevice(kUser.email, userDeviceFixture(row.serial));
        ptree tree = deviceTreeFixture(row.file);
        ptree handedOver;
        for (const char* path : {"settings", "zml.DeviceSettings"})
            if (const auto settings = tree.get_child_optional(path))
                handedOver.put_child(path, *settings);
        store.changeOnWeb(row.serial, row.webChanged, row.webValue);
        tree.put(row.devicePath, row.deviceValue);

        server.clearRequests();
        EXPECT_EQ(runner.syncDeviceSettings(tree, true, kUser, &handedOver).serviceCode, 0);
        EXPECT_EQ(tree.get<std::string>(row.devicePath), row.deviceValue);
        EXPECT_EQ(tree.get<int>(row.webPath), row.webValue);
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        ASSERT_EQ(requests[1].method, "PUT");
        const json sent = json::parse(requests[1].body);
        EXPECT_EQ(sent["Settings"][row.webMember], std::stod(row.deviceValue));
        EXPECT_EQ(sent["Settings"][row.webChanged], row.webValue);
    }
}

TEST_F(SettingsChains, ATreeWithBothFormsRegistersTheSettingsTreeAndMergesTheZmlOne)
{
    ptree tree = deviceTreeFixture("both_settings.xml");
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    EXPECT_EQ(calls(server), concat({"GET /userdevices/1234567891", "GET /userdevices/1234567891", "POST /userdevices/",
                                     "GET /userdevices/1234567891", "PUT /userdevices/1234567891"},
                                    contentCalls("1234567891")));
    const auto requests = server.requests();
    const json posted = json::parse(requests[2].body);
    EXPECT_TRUE(posted["Settings"].contains("Formats"));
    EXPECT_FALSE(posted["Settings"].contains("Language"));
    const json put = json::parse(requests[4].body);
    EXPECT_TRUE(put["Settings"].contains("Language"));
    EXPECT_FALSE(put["Settings"].contains("Formats"));
}

TEST_F(SettingsChains, Registration)
{
    // Unknown (the changed settings and the whole document not found): one
    // registration, then the fetch, merge and upload.
    ptree tree = deviceTreeFixture("settings.xml");
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    EXPECT_EQ(calls(server), concat({"GET /userdevices/1234567890", "GET /userdevices/1234567890", "POST /userdevices/",
                                     "GET /userdevices/1234567890", "PUT /userdevices/1234567890"},
                                    contentCalls(kCorvane)));
    EXPECT_EQ(store.owner(kCorvane), kUser.email);
    EXPECT_EQ(json::parse(server.requests()[2].body), userDeviceFixture(kCorvane));

    // Registered to another user: the registration ends the call either way,
    // nothing merged.
    for (bool takeOver : {true, false}) {
        SCOPED_TRACE(takeOver ? "accepted" : "refused");
        server.clearRequests();
        json mirel = userDeviceFixture(kMirel);
        mirel["Settings"]["Language"] = "sv";
        store.registerDevice(kOtherUser.email, mirel);
        store.setTakeOver(takeOver);
        ptree zml = deviceTreeFixture("zml_settings.xml");
        const ptree before = zml;
        EXPECT_EQ(runner.syncDeviceSettings(zml, false).serviceCode, takeOver ? 0 : 2);
        EXPECT_EQ(calls(server), (std::vector<std::string>{"GET /userdevices/0230400517", "POST /userdevices/"}));
        EXPECT_EQ(zml, before);
        EXPECT_EQ(store.owner(kMirel), takeOver ? kUser.email : kOtherUser.email);
    }
}

// A fetch of the changed settings that answers 404 for a device the web
// holds after all (its whole document comes): registering the device would
// put its settings over the weight changed on the web. Nothing is posted,
// the call fails, and the web keeps its record and its change mark.
TEST_F(SettingsChains, A404ForADeviceTheWebHoldsRegistersNothing)
{
    json document = userDeviceFixture(kCorvane);
    document["Waypoints"] = json::array({{{"Name", "Web hut"}, {"Latitude", 60.5}, {"Longitude", 24.5}}});
    document["RouteURIs"] = "/routes/1";
    store.registerDevice(kUser.email, document);
    store.changeOnWeb(kCorvane, "Weight", 80);
    store.script("GET", StandInReply::text(404, "{}"));
    ptree tree = deviceTreeFixture("settings.xml");
    const ptree before = tree;
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 3);
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GET /userdevices/1234567890", "GET /userdevices/1234567890"}));
    EXPECT_EQ(tree, before);
    const json held = store.document(kCorvane);
    EXPECT_EQ(held["Waypoints"], document["Waypoints"]);
    EXPECT_EQ(held["RouteURIs"], "/routes/1");
    EXPECT_EQ(held["Settings"]["Weight"], 80);
    EXPECT_EQ(store.changedSettings(kCorvane), std::set<std::string>{"Weight"});
}

TEST_F(SettingsChains, StillUnknownAfterRegisteringEndsTheCall)
{
    // The changed settings, the whole document, and the changed settings
    // after the registration.
    for (int i = 0; i < 3; ++i)
        store.script("GET", StandInReply::text(404, "{}"));
    ptree tree = deviceTreeFixture("settings.xml");
    const CallOutcome outcome = runner.syncDeviceSettings(tree, false);
    EXPECT_EQ(outcome.serviceCode, 3);
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GET /userdevices/1234567890", "GET /userdevices/1234567890",
                                                       "POST /userdevices/", "GET /userdevices/1234567890"}));
    EXPECT_EQ(LogCapture::instance().count("still does not know the device after registering it"), 1u);
}

// One scripted answer of the fetch, the registration or the upload: the
// service code, the requests made and whether the web change was merged.
struct OutcomeRow {
    std::string name;
    std::vector<std::pair<std::string, StandInReply>> scripts;
    int32_t code;
    std::vector<std::string> methods;
    bool merged;
    std::string errorLine = "";
    // The call registered the device: the web's new record selects no
    // rules, so the device keeps its own.
    bool keepsDeviceRules = false;
};

StandInReply status(int code)
{
    return StandInReply::text(code, "{\"Error\":\"scripted\"}");
}

StandInReply stall()
{
    StandInReply reply = StandInReply::text(200, "{}");
    reply.stallBeforeHeader = std::chrono::milliseconds(3000);
    return reply;
}

StandInReply cut()
{
    StandInReply reply = StandInReply::text(200, "{\"SerialNumber\":\"1234567890\",\"Settings\":{}}");
    reply.mode = StandInReply::Mode::Cut;
    reply.cutAfter = 10;
    return reply;
}

std::vector<OutcomeRow> outcomeRows()
{
    using V = std::vector<std::string>;
    const V get{"GET"};
    const V upload{"GET", "PUT"};
    // On to the custom modes, plans, member record and device rules.
    const V all{"GET", "PUT", "GET", "GET", "GET", "GET"};
    std::vector<OutcomeRow> rows = {
        {"fetch 200", {}, 0, all, true},
        {"fetch 400", {{"GET", status(400)}}, 3, get, false},
        {"fetch 403", {{"GET", status(403)}}, 3, get, false},
        {"fetch 409", {{"GET", status(409)}}, 3, get, false},
        {"fetch 500", {{"GET", status(500)}}, 3, get, false},
        {"fetch 502", {{"GET", status(502)}}, 8, get, false},
        {"fetch 503", {{"GET", status(503)}}, 8, get, false},
        {"fetch 504", {{"GET", status(504)}}, 8, get, false},
        {"fetch stall", {{"GET", stall()}}, 3, get, false},
        {"fetch cut body", {{"GET", cut()}}, 8, get, false},
        {"fetch not an object", {{"GET", StandInReply::text(200, "[1,2]")}}, 3, get, false,
         "GetUserDevice response Exception"},
        {"fetch value that does not convert",
         {{"GET", StandInReply::text(200, "{\"Settings\":{\"Weight\":\"heavy\",\"Gender\":2}}")}}, 3, get, false,
         "ConvertSettings run Exception"},
        {"fetch 401, registration 200", {{"GET", status(401)}, {"POST", StandInReply::text(200, "{}")}}, 0,
         V{"GET", "POST"}, false},
        {"fetch 401, registration 401", {{"GET", status(401)}, {"POST", status(401)}}, 2, V{"GET", "POST"}, false},
        {"fetch 401, registration 409", {{"GET", status(401)}, {"POST", status(409)}}, 2, V{"GET", "POST"}, false},
        {"fetch 401, registration 503", {{"GET", status(401)}, {"POST", status(503)}}, 8, V{"GET", "POST"}, false},
        // A device the web gives its whole document for is not new to it:
        // nothing is registered over the weight changed there.
        {"fetch 404, the whole document there", {{"GET", status(404)}}, 3, V{"GET", "GET"}, false},
        {"fetch 404, the whole document 500", {{"GET", status(404)}, {"GET", status(500)}}, 3, V{"GET", "GET"}, false},
        {"fetch 404, the whole document 503", {{"GET", status(404)}, {"GET", status(503)}}, 8, V{"GET", "GET"}, false},
        // Not found either way: the registration replaces the web settings
        // with the device's.
        {"fetch 404, registration 200", {{"GET", status(404)}, {"GET", status(404)}}, 0,
         V{"GET", "GET", "POST", "GET", "PUT", "GET", "GET", "GET", "GET"}, false, "", true},
        {"fetch 404, registration stall", {{"GET", status(404)}, {"GET", status(404)}, {"POST", stall()}}, 3,
         V{"GET", "GET", "POST"}, false},
        {"upload 200 not an object", {{"PUT", StandInReply::text(200, "not json")}}, 0, all, true},
        {"upload stall", {{"PUT", stall()}}, 3, upload, true},
        {"upload cut body", {{"PUT", cut()}}, 8, upload, true},
    };
    for (int code : {400, 401, 403, 404, 409, 500})
        rows.push_back({"fetch 404, registration " + std::to_string(code),
                        {{"GET", status(404)}, {"GET", status(404)}, {"POST", status(code)}}, 3, V{"GET", "GET", "POST"},
                        false});
    for (int code : {502, 503, 504})
        rows.push_back({"fetch 404, registration " + std::to_string(code),
                        {{"GET", status(404)}, {"GET", status(404)}, {"POST", status(code)}}, 8, V{"GET", "GET", "POST"},
                        false});
    for (int code : {400, 401, 403, 404, 409, 500})
        rows.push_back({"upload " + std::to_string(code), {{"PUT", status(code)}}, 3, upload, true});
    for (int code : {502, 503, 504})
        rows.push_back({"upload " + std::to_string(code), {{"PUT", status(code)}}, 8, upload, true});
    return rows;
}

TEST_F(SettingsChains, EveryOutcomeOfFetchRegistrationAndUpload)
{
    Ridodu::TransportLimits limits;
    limits.inactivity = std::chrono::milliseconds(1000);
    Ridodu::WebConnection::setLimits(limits);
    for (const OutcomeRow& row : outcomeRows()) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        TestSupport::WebStandIn web;
        TestSupport::UserDeviceStore devices(web);
        devices.setAppkey(kAppKey);
        devices.addUser(kUser.email, kUser.userkey);
        devices.registerDevice(kUser.email, userDeviceFixture(kCorvane));
        devices.changeOnWeb(kCorvane, "Weight", 80);
        for (const auto& script : row.scripts)
            devices.script(script.first, script.second);
        ptree tree = deviceTreeFixture("settings.xml");
        const ptree before = tree;

        EXPECT_EQ(ChainRunner(web.baseUrl()).syncDeviceSettings(tree, false).serviceCode, row.code);
        std::vector<std::string> methods;
        for (const auto& r : web.requests())
            methods.push_back(r.method);
        EXPECT_EQ(methods, row.methods);
        EXPECT_EQ(tree.get<std::string>("settings.personal.weight"), row.merged ? "80" : "72.5");
        if (!row.merged) {
            // A call that got past the upload also brought the (empty) web
            // content.
            ptree expected = row.methods.size() > 4 ? withEmptyWebContent(before) : before;
            if (row.keepsDeviceRules)
                expected.erase("userdevicerules");
            EXPECT_EQ(tree, expected);
        }
        if (!row.errorLine.empty()) {
            EXPECT_EQ(LogCapture::instance().count("[ERROR]"), 1u);
            EXPECT_EQ(LogCapture::instance().count(row.errorLine), 1u);
        }
    }
}

TEST_F(SettingsChains, RefusedConnectionIsUnavailable)
{
    TestSupport::RefusedPort refused;
    ptree tree = deviceTreeFixture("settings.xml");
    const ptree before = tree;
    EXPECT_EQ(ChainRunner("http://127.0.0.1:" + std::to_string(refused.port())).syncDeviceSettings(tree, false)
                  .serviceCode,
              8);
    EXPECT_EQ(tree, before);
}

TEST_F(SettingsChains, InvalidSerialNumbersSendNothing)
{
    struct Row {
        std::string serial;
        bool valid;
    } rows[] = {{"", false}, {"0", false}, {"0000000000", false}, {"0123", true}, {"10", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE("serial \"" + row.serial + "\"");
        ptree tree = deviceTreeFixture("settings.xml");
        tree.put("device.serial", row.serial);
        server.clearRequests();
        const CallOutcome sync = runner.syncDeviceSettings(tree, false);
        const CallOutcome create = runner.createDevice(tree);
        ptree answer;
        const CallOutcome get = runner.getUserDevice(answer, row.serial, "Corvane", "1.6.28");
        if (row.valid) {
            EXPECT_EQ(sync.serviceCode, 0);
            EXPECT_EQ(create.serviceCode, 0);
            EXPECT_EQ(get.serviceCode, 0);
            EXPECT_EQ(server.requests().front().path, "/userdevices/" + row.serial);
            continue;
        }
        EXPECT_EQ(server.requestCount(), 0u);
        for (const CallOutcome* outcome : {&sync, &create, &get}) {
            EXPECT_EQ(outcome->serviceCode, 6);
            EXPECT_EQ(outcome->httpError, std::error_code(400, urdl::http::error_category()));
            EXPECT_EQ(outcome->httpDetails, "Invalid Serial Number");
        }
    }
}

TEST_F(SettingsChains, CreateDeviceRegistersTheDevice)
{
    ptree tree = deviceTreeFixture("zml_settings.xml");
    EXPECT_EQ(runner.createDevice(tree).serviceCode, 0);
    EXPECT_EQ(calls(server), (std::vector<std::string>{"POST /userdevices/"}));
    EXPECT_EQ(store.document(kMirel), userDeviceFixture(kMirel));

    struct Row {
        std::string name;
        StandInReply reply;
        int32_t code;
    } rows[] = {{"refused", status(401), 3}, {"conflict", status(409), 3}, {"unavailable", status(503), 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        store.script("POST", row.reply);
        EXPECT_EQ(runner.createDevice(tree).serviceCode, row.code);
        EXPECT_EQ(server.requestCount(), 1u);
    }

    // No settings at all: the device members alone.
    server.clearRequests();
    ptree bare = deviceTreeFixture("no_settings.xml");
    EXPECT_EQ(runner.createDevice(bare).serviceCode, 0);
    EXPECT_EQ(json::parse(server.requests().at(0).body),
              (json{{"FirmwareVersion", "1.1.2"}, {"HardwareVersion", "C.1.0"}, {"Model", "Veko"}, {"Name", "Veko"},
                    {"SerialNumber", "1234567892"}}));
    EXPECT_EQ(LogCapture::instance().count("No settings from device. Getting full settings from PV."), 1u);
}

TEST_F(SettingsChains, GetUserDeviceAndSatelliteFile)
{
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    store.changeOnWeb(kCorvane, "Weight", 81);
    ptree answer;
    EXPECT_EQ(runner.getUserDevice(answer, kCorvane, "", "").serviceCode, 0);
    const auto request = server.requests().at(0);
    EXPECT_FALSE(request.hasQuery("onlychangedsettings"));
    EXPECT_FALSE(request.hasQuery("model"));
    EXPECT_FALSE(request.hasQuery("eswversion"));
    // The whole document, not only what changed.
    EXPECT_EQ(answer.get<std::string>("Settings.Weight"), "81");
    EXPECT_EQ(answer.get<std::string>("Settings.BirthYear"), "1980");

    // A failed fetch leaves the output empty.
    answer.put("stale", "1");
    EXPECT_EQ(runner.getUserDevice(answer, "999", "", "").serviceCode, 3);
    EXPECT_TRUE(answer.empty());

    server.clearRequests();
    std::string text = "sgee.7d";
    const CallOutcome sgee = runner.getSgeeFile(text);
    EXPECT_EQ(sgee.serviceCode, 3);
    EXPECT_EQ(text, "sgee.7d");
    EXPECT_EQ(sgee.satelliteAnswer, "");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SettingsChains, AMissingTreeAdapterFailsBeforeAnythingIsSent)
{
    std::string definitions = sourceFile("config/ServiceAdapter.xml");
    const std::size_t start = definitions.find("<tree name=\"settings\">");
    const std::size_t end = definitions.find("</tree>", start) + 7;
    definitions.erase(start, end - start);
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions));

    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    ptree tree = deviceTreeFixture("settings.xml");
    const ptree before = tree;
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 3);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(tree, before);
    EXPECT_EQ(LogCapture::instance().count("[ERROR] [***] ServiceAdapterFactory: no tree \"settings\""), 1u);
    EXPECT_EQ(LogCapture::instance().count("[***] CreateDevice run Exception no tree adapter \"settings\""), 1u);
    loadShippedDefinitions();
}

TEST_F(SettingsChains, EachCallCarriesOnlyItsOwnUser)
{
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    store.registerDevice(kOtherUser.email, userDeviceFixture(kMirel));
    auto syncs = [this](const User& user, const char* file) {
        ChainRunner own(server.baseUrl());
        for (int i = 0; i < 3; ++i) {
            ptree tree = deviceTreeFixture(file);
            EXPECT_EQ(own.syncDeviceSettings(tree, false, user).serviceCode, 0);
        }
    };
    std::thread first(syncs, kUser, "settings.xml");
    std::thread second(syncs, kOtherUser, "zml_settings.xml");
    first.join();
    second.join();
    ASSERT_EQ(server.requestCount(), 36u);
    std::size_t own = 0;
    for (const auto& r : server.requests()) {
        const bool first = r.queryValue("email") == kUser.email;
        own += first;
        EXPECT_EQ(r.queryValue("userkey"), first ? kUser.userkey : kOtherUser.userkey) << r.path;
        if (r.path.rfind("/userdevices/", 0) == 0) {
            EXPECT_EQ(r.path == "/userdevices/" + kCorvane, first) << r.path;
        }
    }
    EXPECT_EQ(own, 18u);
}

TEST_F(SettingsChains, TheShippedRulesMatchTheStandInsDocuments)
{
    // What each device tree converts to is the document the stand-in keeps
    // for it, and that document converts back to the same settings.
    struct Row {
        const char* file;
        const char* adapter;
        const char* settingsPath;
        std::string serial;
    } rows[] = {{"settings.xml", "settings", "settings", kCorvane},
                {"zml_settings.xml", "settings_zml2rest", "zml.DeviceSettings", kMirel}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const ptree device = deviceTreeFixture(row.file);
        const json document = userDeviceFixture(row.serial);
        auto rules = ServiceAdapterFactory::appInstance().findTreeAdapter(row.adapter, "***");
        ASSERT_TRUE(rules);
        ptree web;
        rules->convert(web, device, false, "***");
        const json settings = Ridodu::JSONAdapter::convert(web, rules->rules(), nullptr, false);
        EXPECT_EQ(settings.at("Settings"), document.at("Settings"));
        ptree back;
        rules->convert(back, Ridodu::JSONAdapter::deserializeToPtree(document.dump(), false), true, "***");
        for (const auto& node : rules->rules()) {
            if (node.first != "node")
                continue;
            const std::string key = node.second.get<std::string>("<xmlattr>.key");
            const std::string type = node.second.get<std::string>("<xmlattr>.type");
            const std::string original = device.get<std::string>(key);
            const std::string returned = back.get<std::string>(key, "(missing)");
            if (type == "string") {
                EXPECT_EQ(returned, original) << key;
                continue;
            }
            const double expected = std::stod(original);
            EXPECT_NEAR(std::stod(returned), expected, 1e-9 * std::max(1.0, std::fabs(expected))) << key;
        }
    }
}

} // namespace
} // namespace tests_Web_test_settings_chains
