// The settings chains reached the way the engine reaches them: through the
// web service facade, with the chains the library start-up registers and the
// shipped adapter rules, against the stand-in's user-device store.

#include <gtest/gtest.h>

#include "SettingsChainSupport.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/REST/PathovaService.h"

namespace tests_Web_test_settings_through_facade {
using namespace WebTest;
using namespace std::chrono_literals;

namespace {

const std::string kCorvane = "1234567890";
const std::string kMirel = "0230400517";

class SettingsThroughFacade : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
        Ridodu::registerWebSyncChains();
        store.setAppkey(kAppKey);
        store.addUser(kUser.email, kUser.userkey);
        facade.setUrl(server.baseUrl());
        facade.setAppkey(kAppKey);
        facade.setUser(kUser.email);
        facade.setUserkey(kUser.userkey);
    }

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    Ridodu::PathovaService facade{Pathova::Testing};
};

TEST_F(SettingsThroughFacade, AWebChangeReachesTheDeviceTree)
{
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    store.changeOnWeb(kCorvane, "Weight", 80);
    ptree tree = deviceTreeFixture("settings.xml");
    ptree expected = tree;
    expected.put("settings.personal.weight", "80");
    expected = withEmptyWebContent(expected);

    EXPECT_EQ(facade.syncDeviceSettings(tree, false), 0);
    EXPECT_EQ(tree, expected);
    EXPECT_TRUE(store.changedSettings(kCorvane).empty());
    ASSERT_EQ(server.requestCount(), 6u);
    EXPECT_TRUE(server.requests()[0].hasQuery("onlychangedsettings"));
    const std::string body = server.requests()[1].body;

    // A second sync finds nothing new and puts up the same body.
    server.clearRequests();
    EXPECT_EQ(facade.syncDeviceSettings(tree, false), 0);
    EXPECT_EQ(tree, expected);
    ASSERT_EQ(server.requestCount(), 6u);
    EXPECT_EQ(server.requests()[1].body, body);
    EXPECT_EQ(LogCapture::instance().count("~SyncDeviceSettingsContext"), 2u);
}

// The service forgets which settings were changed there as it takes the
// PUT: when the answer is lost the caller must still be told that the
// device's settings may have been taken, so that the next sync brings the
// web's change back with all settings instead of putting the old value over
// it.
TEST_F(SettingsThroughFacade, ALostPutAnswerStillTellsThatTheSettingsWereTaken)
{
    Ridodu::TransportLimits limits;
    limits.inactivity = 300ms;
    Ridodu::WebConnection::setLimits(limits);
    TestSupport::StandInReply closed;
    closed.mode = TestSupport::StandInReply::Mode::Close;
    TestSupport::StandInReply cut;
    cut.mode = TestSupport::StandInReply::Mode::Cut;
    cut.cutAfter = 5;
    TestSupport::StandInReply stalled;
    stalled.stallBeforeHeader = 3s;
    const std::pair<const char*, TestSupport::StandInReply> cases[] = {
        {"no answer", closed}, {"cut answer", cut}, {"time-out", stalled}};
    std::vector<std::string> taken;
    facade.setSettingsTakenObserver([&taken](const std::string& serial) { taken.push_back(serial); });
    for (const auto& [name, how] : cases) {
        SCOPED_TRACE(name);
        store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
        store.changeOnWeb(kCorvane, "Weight", 80);
        taken.clear();
        store.loseAnswer("PUT", how);
        ptree tree = deviceTreeFixture("settings.xml");
        EXPECT_NE(facade.syncDeviceSettings(tree, false), 0);
        EXPECT_EQ(taken, std::vector<std::string>{kCorvane});
        // The service took the PUT and no longer marks the weight changed.
        EXPECT_TRUE(store.changedSettings(kCorvane).empty());

        // What the caller does once told: all settings, the web's change
        // among them, reach the device.
        ptree again = deviceTreeFixture("settings.xml");
        EXPECT_EQ(facade.syncDeviceSettings(again, true), 0);
        EXPECT_EQ(again.get<std::string>("settings.personal.weight"), "80");
    }

    // A PUT that never went out (the GET before it failed), and one that the
    // service refused with an answer, take nothing.
    for (const char* method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
        store.changeOnWeb(kCorvane, "Weight", 80);
        taken.clear();
        store.script(method, TestSupport::StandInReply::text(std::string(method) == "GET" ? 500 : 400, "{}"));
        ptree tree = deviceTreeFixture("settings.xml");
        EXPECT_NE(facade.syncDeviceSettings(tree, false), 0);
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(store.changedSettings(kCorvane), std::set<std::string>{"Weight"});
    }
}

TEST_F(SettingsThroughFacade, TheMembersZonesLeaveASettingsTreeInItsForm)
{
    // A planned move and the member record: the member's heart-rate zones
    // land under "zml.DeviceSettings" of the settings-form tree.
    store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
    store.setPlans(kUser.email, nlohmann::json::array({{{"PlannedMoveID", 11},
                                                        {"Date", Util::DateStringByMonth(0, true)},
                                                        {"Intensity", "Hard"},
                                                        {"ActivityID", 3},
                                                        {"Duration", 2700}}}));
    store.setMember(kUser.email, nlohmann::json::parse(sourceFile("tests/support/data/pathova/members_private.json")));
    store.changeOnWeb(kCorvane, "Weight", 80);
    ptree tree = deviceTreeFixture("settings.xml");
    auto putBody = [this]() {
        for (const auto& r : server.requests())
            if (r.method == "PUT" && r.path == "/userdevices/" + kCorvane)
                return nlohmann::json::parse(r.body);
        return nlohmann::json();
    };

    ASSERT_EQ(facade.syncDeviceSettings(tree, false), 0);
    ASSERT_DOUBLE_EQ(tree.get<double>("zml.DeviceSettings.Personal.HeartRateZones.Hard", 0), 0.65);
    const nlohmann::json first = putBody();
    ASSERT_TRUE(first.contains("Settings"));
    EXPECT_EQ(first["Settings"]["Weight"], 80);
    EXPECT_TRUE(first["Settings"].contains("Formats"));

    // The same tree again: the same settings go up, merged where they were.
    server.clearRequests();
    store.changeOnWeb(kCorvane, "Weight", 81);
    ASSERT_EQ(facade.syncDeviceSettings(tree, false), 0);
    EXPECT_EQ(tree.get<std::string>("settings.personal.weight"), "81");
    nlohmann::json second = putBody();
    ASSERT_TRUE(second.contains("Settings"));
    EXPECT_EQ(second["Settings"]["Weight"], 81);
    second["Settings"]["Weight"] = 80;
    EXPECT_EQ(second["Settings"], first["Settings"]);
}

TEST_F(SettingsThroughFacade, AnUnknownDeviceIsRegisteredThenSynced)
{
    ptree tree = deviceTreeFixture("zml_settings.xml");
    EXPECT_EQ(facade.syncDeviceSettings(tree, false), 0);
    EXPECT_TRUE(store.isRegistered(kMirel));
    std::vector<std::string> calls;
    for (const auto& r : server.requests())
        calls.push_back(r.method + " " + r.path);
    // The changed settings and then the whole document not found: the
    // device is new to the web.
    EXPECT_EQ(calls, concat({"GET /userdevices/" + kMirel, "GET /userdevices/" + kMirel, "POST /userdevices/",
                             "GET /userdevices/" + kMirel, "PUT /userdevices/" + kMirel},
                            contentCalls(kMirel)));
}

TEST_F(SettingsThroughFacade, CreateGetAndTheRequiredPaths)
{
    ptree tree = deviceTreeFixture("zml_settings.xml");
    EXPECT_EQ(facade.createDevice(tree), 0);
    EXPECT_EQ(store.document(kMirel), userDeviceFixture(kMirel));

    ptree answer;
    EXPECT_EQ(facade.getUserDevice(answer, kMirel, "", ""), 0);
    EXPECT_FALSE(answer.empty());
    answer.put("stale", "1");
    EXPECT_EQ(facade.getUserDevice(answer, "999", "", ""), 3);
    EXPECT_TRUE(answer.empty());

    // The settings sync cannot run without the device's identity.
    for (const char* path : {"device.serial", "device.model", "device.version.software"}) {
        SCOPED_TRACE(path);
        ptree partial = deviceTreeFixture("settings.xml");
        const std::string full = path;
        const std::size_t dot = full.rfind('.');
        partial.get_child(full.substr(0, dot)).erase(full.substr(dot + 1));
        ASSERT_FALSE(partial.get_optional<std::string>(full));
        EXPECT_THROW(facade.syncDeviceSettings(partial, false), boost::property_tree::ptree_bad_path);
    }
}

} // namespace
} // namespace tests_Web_test_settings_through_facade
