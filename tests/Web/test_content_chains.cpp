// The settings sync's custom modes, training plans and device rules against
// the stand-in web service: the requests in order, the subtrees against
// golden XML in both tree forms, the URI lists, visibility, rule fields and
// rule-list conditions, failing downloads and answers that are not what they
// should be.

#include <gtest/gtest.h>

#include <algorithm>

#include "SettingsChainSupport.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceCustomModes.h"

namespace tests_Web_test_content_chains {
using nlohmann::json;
using TestSupport::StandInReply;
using namespace WebTest;

namespace {

const std::string kCorvane = "1234567890";
const std::string kMirel = "0230400517";
// A language text that would add a parameter if it were sent unencoded.
const std::string kLanguage = "de&maxcount=1";

json pathovaFixture(const std::string& name)
{
    return json::parse(sourceFile("tests/support/data/pathova/" + name));
}

std::string replaceAll(std::string text, const std::string& mark, const std::string& value)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

// The golden subtrees with the run's dates in place.
ptree golden()
{
    std::string text = sourceFile("tests/Web/data/content_golden.xml");
    text = replaceAll(text, "@TODAY@", Util::DateStringByMonth(0, true));
    text = replaceAll(text, "@NEXTMONTH@", Util::DateStringByMonth(1, true));
    std::istringstream in(text);
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    ptree out = document.get_child("golden");
    out.erase("<xmlcomment>");
    return out;
}

std::vector<std::string> calls(const TestSupport::WebStandIn& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

// Requests from the first fetch of the whole document on: what the nested
// chains asked for.
std::vector<std::string> contentPart(const TestSupport::WebStandIn& server)
{
    std::vector<std::string> all = calls(server);
    return all.size() > 2 ? std::vector<std::string>(all.begin() + 2, all.end()) : std::vector<std::string>();
}

StandInReply unanswered()
{
    StandInReply reply;
    reply.mode = StandInReply::Mode::Close;
    return reply;
}

StandInReply status(int code)
{
    return StandInReply::text(code, "{\"Error\":\"scripted\"}");
}

std::size_t childCount(const ptree& tree, const std::string& key)
{
    return tree.count(key);
}

class ContentChains : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
        Ridodu::registerWebSyncChains();
        store.setAppkey(kAppKey);
        store.addUser(kUser.email, kUser.userkey);
        store.registerDevice(kUser.email, userDeviceFixture(kCorvane));
        store.registerDevice(kUser.email, userDeviceFixture(kMirel));
    }

    // Everything the web service holds for the device beyond its settings.
    void fillWebContent(const std::string& serial)
    {
        const json modes = pathovaFixture("custom_modes.json");
        store.setCustomModes(serial, modes["CustomModeGroups"], modes["CustomModes"]);
        store.putDocument("/rules/1001", pathovaFixture("rules_1001.json"));
        store.putDocument("/rules/1002", pathovaFixture("rules_1002.json"));
        store.setDeviceRules(serial, json{7, 8, 9}, "/rules/userdevice/" + serial);
        store.putDocument("/rules/userdevice/" + serial, pathovaFixture("rules_userdevice.json"));
        store.setLanguage(serial, kLanguage);
        store.setPlans(kUser.email, plans());
        store.setMember(kUser.email, pathovaFixture("members_private.json"));
    }

    static json plans()
    {
        return json::array({
            {{"PlannedMoveID", 11}, {"Date", Util::DateStringByMonth(0, true)}, {"Intensity", "Hard"},
             {"ActivityID", 3}, {"ActivityName", "Running"}, {"Distance", 8000}, {"Duration", 2700}},
            {{"PlannedMoveID", 12}, {"Date", Util::DateStringByMonth(1, true)}, {"Intensity", "Easy"},
             {"ActivityID", 5}, {"Distance", 30000}, {"Duration", 5400}},
            // Beyond the six months asked for: the service leaves it out.
            {{"PlannedMoveID", 13}, {"Date", Util::DateStringByMonth(7, true)}, {"Intensity", "Easy"},
             {"ActivityID", 5}},
        });
    }

    // A device whose only web content is `modes` (one custom mode each).
    // The groups and modes of a user device, each given the members it is
    // known by where the row leaves them out, so that a row shows only what
    // it is about.
    void onlyCustomModes(const std::string& serial, json groups, json modes)
    {
        uint32_t id = 900;
        for (json& group : groups)
            for (const char* member : {"Name", "ActivityID"})
                if (!group.contains(member))
                    group[member] = std::string(member) == "Name" ? json("group") : json(1);
        for (json& mode : modes) {
            if (!mode.contains("CustomModeID"))
                mode["CustomModeID"] = id++;
            if (!mode.contains("Name"))
                mode["Name"] = "mode";
            if (!mode.contains("ActivityID"))
                mode["ActivityID"] = 1;
        }
        store.setCustomModes(serial, groups, modes);
    }

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    ChainRunner runner{server.baseUrl()};
};

TEST_F(ContentChains, TheSettingsSyncBringsTheWholeWebContentInBothTreeForms)
{
    const ptree expected = golden();
    struct Row {
        const char* file;
        std::string serial;
    } rows[] = {{"settings.xml", kCorvane}, {"zml_settings.xml", kMirel}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        fillWebContent(row.serial);
        server.clearRequests();
        ptree tree = deviceTreeFixture(row.file);

        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);

        const std::string device = "GET /userdevices/" + row.serial;
        EXPECT_EQ(calls(server),
                  (std::vector<std::string>{device, "PUT /userdevices/" + row.serial, device, "GET /rules/1001",
                                            "GET /rules/1002", "GET /rules/1001", "GET " + kPlansPath,
                                            "GET /members/private", device, "GET /rules/userdevice/" + row.serial}));
        const auto requests = server.requests();
        EXPECT_TRUE(requests[0].hasQuery("onlychangedsettings"));
        EXPECT_FALSE(requests[2].hasQuery("onlychangedsettings"));
        EXPECT_FALSE(requests[8].hasQuery("onlychangedsettings"));
        const auto& plan = requests[6];
        EXPECT_EQ(plan.queryValue("startdate"), Util::DateStringByMonth(0, true));
        EXPECT_EQ(plan.queryValue("enddate"), Util::DateStringByMonth(6, true));
        EXPECT_EQ(plan.queryValue("maxcount"), "60");
        EXPECT_EQ(plan.queryValue("activitynamelanguage"), kLanguage);
        EXPECT_NE(plan.rawQuery.find("activitynamelanguage=de%26maxcount%3D1"), std::string::npos);
        EXPECT_EQ(plan.queryValue("email"), kUser.email);

        for (const char* subtree : {"sport_modes", "custom_modes", "rules", "userdevicerules"})
            EXPECT_EQ(tree.get_child(subtree), expected.get_child(subtree)) << subtree;
        EXPECT_EQ(tree.get_child("zml.Plans"), expected.get_child("Plans"));

        if (row.serial == kCorvane) {
            EXPECT_EQ(tree.get_child("zml.DeviceSettings.Personal.HeartRateZones"),
                      expected.get_child("HeartRateZones"));
        } else {
            // The rule identifiers go where the device keeps them.
            std::vector<std::string> ids;
            for (const auto& id : tree.get_child("zml.DeviceSettings.Rules"))
                ids.push_back(id.first + "=" + id.second.data());
            EXPECT_EQ(ids, (std::vector<std::string>{"Id=7", "Id=0", "Id=9"}));
            // The whole document merged: the web's language reached the tree.
            EXPECT_EQ(tree.get<std::string>("zml.DeviceSettings.General.Language"), kLanguage);
        }

        // Once more: every subtree replaced in place, none appended.
        const ptree first = tree;
        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
        for (const char* key : {"sport_modes", "custom_modes", "rules", "userdevicerules"}) {
            EXPECT_EQ(childCount(tree, key), 1u) << key;
            EXPECT_EQ(tree.get_child(key), first.get_child(key)) << key;
        }
        EXPECT_EQ(tree.get_child("zml.Plans"), first.get_child("zml.Plans"));
        EXPECT_EQ(childCount(tree.get_child("zml"), "Plans"), 1u);
    }
}

TEST_F(ContentChains, DisplayedUriTexts)
{
    store.putDocument("/rules/a", json{{"RuleID", 1}, {"Name", "a"}, {"ActivityID", 1}, {"Binary", "AA=="}});
    struct Row {
        std::string name;
        json mode;
        std::vector<std::string> requested;
        bool hasRuleList;
        std::size_t listed;
    } rows[] = {
        {"doubled commas", {{"DisplayedRuleURIs", ",,/rules/a,,"}}, {"GET /rules/a"}, true, 1},
        {"only commas", {{"DisplayedRuleURIs", ",,,"}}, {}, true, 0},
        {"empty text", {{"DisplayedRuleURIs", ""}}, {}, true, 0},
        {"missing key", json::object(), {}, false, 0},
        {"only logged", {{"LoggedRuleURIs", "/rules/a"}}, {}, false, 0},
        {"duplicates", {{"DisplayedRuleURIs", "/rules/a,/rules/a"}}, {"GET /rules/a", "GET /rules/a"}, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json mode = row.mode;
        mode["CustomModeID"] = 5;
        onlyCustomModes(kCorvane, json::array(), json::array({mode}));
        server.clearRequests();
        ptree tree = deviceTreeFixture("settings.xml");
        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);

        std::vector<std::string> expected{"GET /userdevices/" + kCorvane};
        expected.insert(expected.end(), row.requested.begin(), row.requested.end());
        expected.insert(expected.end(), {"GET " + kPlansPath, "GET /members/private", "GET /userdevices/" + kCorvane});
        EXPECT_EQ(contentPart(server), expected);

        // The device names no language: the plans come in the service's own.
        for (const auto& r : server.requests())
            if (r.path == kPlansPath) {
                EXPECT_FALSE(r.hasQuery("activitynamelanguage"));
            }

        const ptree& converted = tree.get_child("custom_modes.custom_mode");
        EXPECT_EQ(converted.get_child_optional("rulelist").has_value(), row.hasRuleList);
        if (row.hasRuleList) {
            EXPECT_EQ(converted.get_child("rulelist").size(), row.listed);
        }
        // "rules" comes with "custom_modes", empty or not.
        EXPECT_EQ(tree.get_child("rules").size(), row.listed);
        // No groups: the empty group list leaves "sport_modes" alone.
        EXPECT_FALSE(tree.get_child_optional("sport_modes"));
    }
}

TEST_F(ContentChains, RuleFieldsAndTheirFallbacks)
{
    struct Row {
        std::string answer;
        // custom-mode form, then device-rule form: id|name|type|activityid
        std::string customMode;
        std::string deviceRule;
    } rows[] = {
        {R"({"RuleID":12,"Name":"n","Type":"t","ActivityID":0,"Binary":"b"})", "12|n|t|0", "12|n|t|0"},
        {R"({"RuleID":"x","ActivityID":300,"Binary":"b"})", "0||generic|1", "0|||1"},
        {R"({"RuleID":-1,"ActivityID":-1,"Binary":"b"})", "4294967295||generic|1", "0|||1"},
        {R"({"RuleID":4294967295,"ActivityID":255,"Binary":"b"})", "0||generic|255", "4294967295|||255"},
        {R"({"RuleID":{"a":1},"ActivityID":"7","Binary":"b"})", "0||generic|7", "0|||7"},
        {R"({"Binary":"b"})", "0||generic|1", "0|||1"},
    };
    auto fields = [](const ptree& entry) {
        return entry.get<std::string>("id") + "|" + entry.get<std::string>("name") + "|" +
               entry.get<std::string>("type") + "|" + entry.get<std::string>("activityid");
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        const ptree answer = Ridodu::JSONAdapter::deserializeToPtree(row.answer, false);
        EXPECT_EQ(fields(Ridodu::ruleEntry(answer, "generic", true, true)), row.customMode);
        EXPECT_EQ(fields(Ridodu::ruleEntry(answer, "", false, false)), row.deviceRule);
        EXPECT_EQ(Ridodu::ruleEntry(answer, "", false, false).get<std::string>("binarydata"), "b");
    }
    // Without "Binary" a custom-mode rule cannot be built; a device rule gets
    // empty binary data.
    const ptree bare = Ridodu::JSONAdapter::deserializeToPtree("{\"RuleID\":3}", false);
    EXPECT_THROW(Ridodu::ruleEntry(bare, "generic", true, true), boost::property_tree::ptree_bad_path);
    const ptree entry = Ridodu::ruleEntry(bare, "", false, false);
    EXPECT_TRUE(entry.get_child("binarydata").empty());
    EXPECT_EQ(entry.get_child("binarydata").data(), "");
}

TEST_F(ContentChains, GroupVisibilityAndCustomModeIds)
{
    struct Row {
        std::string name;
        json groups;
        std::vector<std::string> kept; // name: exercises
        std::size_t errors;
    } rows[] = {
        {"visibility",
         json::array({{{"Name", "a"}, {"IsVisible", true}, {"CustomModeIDs", json::array()}},
                      {{"Name", "b"}, {"IsVisible", false}},
                      {{"Name", "c"}, {"CustomModeIDs", json::array()}},
                      {{"Name", "d"}, {"IsVisible", "maybe"}, {"CustomModeIDs", json::array()}},
                      {{"Name", "e"}, {"IsVisible", 0}},
                      {{"Name", "f"}, {"IsVisible", 1}, {"CustomModeIDs", json::array()}}}),
         {"a:", "c:", "d:", "f:"}, 0},
        {"all hidden", json::array({{{"Name", "a"}, {"IsVisible", false}}, {{"Name", "b"}, {"IsVisible", false}}}),
         {}, 0},
        // One unreadable id costs only itself.
        {"bad ids",
         json::array({{{"Name", "a"}, {"CustomModeIDs", json::array({1, "two", -3, 4294967296.0, json::object(), 5})}},
                      {{"Name", "b"}, {"CustomModeIDs", json::array({4294967295u})}}}),
         {"a:1,5", "b:4294967295"}, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        onlyCustomModes(kCorvane, row.groups, json::array());
        ptree tree = deviceTreeFixture("settings.xml");
        // An empty custom-mode list leaves what the tree held.
        tree.put("custom_modes.custom_mode.settings.name", "kept");
        tree.put("rules.rule.id", "77");
        const ptree before = tree;
        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);

        std::vector<std::string> kept;
        for (const auto& mode : tree.get_child("sport_modes")) {
            std::string exercises;
            for (const auto& child : mode.second)
                if (child.first == "exercise")
                    exercises += (exercises.empty() ? "" : ",") + child.second.data();
            kept.push_back(mode.second.get<std::string>("name") + ":" + exercises);
        }
        EXPECT_EQ(kept, row.kept);
        EXPECT_EQ(tree.get_child("custom_modes"), before.get_child("custom_modes"));
        EXPECT_EQ(tree.get_child("rules"), before.get_child("rules"));
        EXPECT_EQ(LogCapture::instance().count("Invalid CustomModeID entry"), row.errors);
        if (row.errors) {
            EXPECT_EQ(LogCapture::instance().count("Invalid CustomModeID entry \"two\""), 1u);
        }
    }
}

// A custom-mode part short of a member: a shown group without its ids would
// reach the device emptied, and groups that name custom modes beside no
// modes in the whole user device would name modes the device may not hold
// (and modes without groups would be named by the device's old ones). A
// group or mode without what it is known by, a display without its type, a
// switch on without its values would reach the device made up. The device
// keeps what it holds of the part and the call says a part was left out. A
// group without "IsVisible" is whole: it is shown; nor does a hidden group
// need its ids or name; and what the whole modes leave out as well means
// none.
TEST_F(ContentChains, ACustomModePartShortOfAMemberIsLeftOut)
{
    const json fixture = pathovaFixture("custom_modes.json");
    const json& groups = fixture["CustomModeGroups"];
    json noIds = groups;
    noIds[0].erase("CustomModeIDs");
    json hiddenNoIds = groups;
    hiddenNoIds[1].erase("CustomModeIDs");
    json noVisibility = groups;
    for (json& group : noVisibility)
        group.erase("IsVisible");
    // A copy of `list` whose element `at` lacks the member at `path`.
    const auto without = [](json list, std::size_t at, const std::string& path) {
        const json::json_pointer member("/" + path);
        list[at][member.parent_pointer()].erase(member.back());
        return list;
    };
    json limitsOff = fixture["CustomModes"];
    limitsOff[0]["HRLimits"] = {{"Use", 0}};
    struct Row {
        std::string name;
        json groups;
        json modes;
        const char* why; // nullptr: the part is whole
        std::vector<std::string> shown;
    } rows[] = {
        {"a shown group without its ids", noIds, fixture["CustomModes"], "a custom-mode group has no CustomModeIDs",
         {}},
        {"groups without the modes they name", groups, nullptr,
         "the custom-mode groups name custom modes the whole user device does not hold", {}},
        {"a hidden group without its ids", hiddenNoIds, fixture["CustomModes"], nullptr, {"Running", "Cycling"}},
        {"no group says whether it is shown", noVisibility, fixture["CustomModes"], nullptr,
         {"Running", "Hidden", "Cycling"}},
        {"modes without the groups that show them", nullptr, fixture["CustomModes"],
         "the whole user device holds custom modes but no custom-mode groups", {}},
        {"a shown group without its name", without(groups, 0, "Name"), fixture["CustomModes"],
         "a custom-mode group has no Name", {}},
        {"a shown group without its activity", without(groups, 2, "ActivityID"), fixture["CustomModes"],
         "a custom-mode group has no ActivityID", {}},
        {"a hidden group without its name", without(groups, 1, "Name"), fixture["CustomModes"], nullptr,
         {"Running", "Cycling"}},
        {"a mode without its id", groups, without(fixture["CustomModes"], 1, "CustomModeID"),
         "a custom mode has no CustomModeID", {}},
        {"a mode without its name", groups, without(fixture["CustomModes"], 0, "Name"),
         "a custom mode has no Name", {}},
        {"a mode without its activity", groups, without(fixture["CustomModes"], 2, "ActivityID"),
         "a custom mode has no ActivityID", {}},
        {"a display without its type", groups, without(fixture["CustomModes"], 0, "Displays/1/Type"),
         "a custom mode's display has no Type", {}},
        {"an auto-lap without its switch", groups, without(fixture["CustomModes"], 0, "AutoLap/Use"),
         "a custom mode's AutoLap has no Use", {}},
        {"an auto-lap on without its distance", groups, without(fixture["CustomModes"], 0, "AutoLap/Distance"),
         "a custom mode's AutoLap is on without its Distance", {}},
        {"limits on without the high one", groups, without(fixture["CustomModes"], 0, "HRLimits/High"),
         "a custom mode's HRLimits is on without its High", {}},
        // What whole modes leave out as well means none.
        {"limits off without their values", groups, limitsOff, nullptr, {"Running", "Cycling"}},
        {"a display without its second row", groups, without(fixture["CustomModes"], 0, "Displays/0/Row2"),
         nullptr, {"Running", "Cycling"}},
        {"a mode without its hardware", groups, without(fixture["CustomModes"], 0, "UseHW"), nullptr,
         {"Running", "Cycling"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        fillWebContent(kCorvane);
        store.setCustomModes(kCorvane, row.groups, row.modes);
        ptree tree = deviceTreeFixture("settings.xml");
        tree.put("custom_modes.custom_mode.settings.name", "kept");
        const CallOutcome outcome = runner.syncDeviceSettings(tree, false);
        EXPECT_EQ(outcome.serviceCode, 0);
        EXPECT_EQ(outcome.partLeftOut, row.why != nullptr);
        if (row.why) {
            EXPECT_EQ(LogCapture::instance().count(row.why), 1u);
            EXPECT_FALSE(tree.get_child_optional("sport_modes"));
            EXPECT_EQ(tree.get<std::string>("custom_modes.custom_mode.settings.name", ""), "kept");
            continue;
        }
        std::vector<std::string> shown;
        for (const auto& mode : tree.get_child("sport_modes"))
            shown.push_back(mode.second.get<std::string>("name", "-"));
        EXPECT_EQ(shown, row.shown);
    }
}

TEST_F(ContentChains, ThreeModesWithTwoZeroAndOneRules)
{
    for (const char* uri : {"/rules/1", "/rules/2", "/rules/3"})
        store.putDocument(uri, json{{"RuleID", std::string(uri).substr(7)}, {"Name", uri}, {"ActivityID", 1}, {"Binary", "x"}});
    onlyCustomModes(kCorvane, json::array(),
                    json::array({{{"DisplayedRuleURIs", "/rules/1,/rules/2"}, {"LoggedRuleURIs", "/rules/2"}},
                                 {{"Name", "none"}},
                                 {{"DisplayedRuleURIs", "/rules/3"}}}));
    ptree tree = deviceTreeFixture("settings.xml");
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    std::vector<std::string> lists;
    for (const auto& mode : tree.get_child("custom_modes")) {
        std::string list;
        if (auto rules = mode.second.get_child_optional("rulelist"))
            for (const auto& rule : *rules)
                list += rule.second.get<std::string>("index") + (rule.second.get<std::string>("logged") == "true" ? "L" : "") +
                        " ";
        lists.push_back(list);
    }
    EXPECT_EQ(lists, (std::vector<std::string>{"0 1L ", "", "2 "}));
    std::vector<std::string> ids;
    for (const auto& rule : tree.get_child("rules"))
        ids.push_back(rule.second.get<std::string>("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ContentChains, DeviceRuleConditions)
{
    struct Row {
        std::string name;
        json ruleIds; // null: not set at all
        std::string uri;
        bool requested;
        std::vector<std::string> ids;
        int32_t code = 0; // not 0: the list is not read and the device keeps its own
        bool leftOut = false; // the list is not read, the device keeps its own, the sync goes on
        bool idsNull = false; // the record names its list, its rule ids are null
    } rows[] = {
        {"no rule ids", nullptr, "/rules/list", false, {}},
        {"empty rule ids", json::array(), "/rules/list", false, {}},
        {"first id 0", json{0, 7}, "/rules/list", false, {}},
        {"first id negative", json{-3, 7}, "/rules/list", false, {}},
        {"first id not a number", json{"seven"}, "/rules/list", false, {}},
        // Rules selected with no list to fetch them from: read as none
        // selected, the device's own would be taken off it.
        {"no rule list", json{5}, "", false, {"41"}, 0, true},
        // A whole record that names its list but not which rules it selects.
        {"a list without the rule ids", json{5}, "/rules/list", false, {"41"}, 0, true, true},
        {"an object answer", json{5}, "/rules/object", true, {"41"}, 0, true},
        {"an error object answer", json{5}, "/rules/busy", true, {"41"}, 0, true},
        {"an unreadable answer", json{5}, "/rules/unreadable", true, {"41"}, 0, true},
        {"rule ids not a list", json(5), "/rules/list", false, {"41"}, 3},
        {"three rules", json{5}, "/rules/list", true, {"7", "0", "9"}},
        // The settings name a listed rule by its identifier: one without it
        // would be named as rule 0.
        {"a listed rule without RuleID", json{5}, "/rules/noid", true, {"41"}, 0, true},
        // Built without its name, activity or body it would take the place
        // of the user's own app on the device.
        {"a listed rule without Name", json{5}, "/rules/noName", true, {"41"}, 0, true},
        {"a listed rule without ActivityID", json{5}, "/rules/noActivityID", true, {"41"}, 0, true},
        {"a listed rule without Binary", json{5}, "/rules/noBinary", true, {"41"}, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::WebStandIn web;
        TestSupport::UserDeviceStore devices(web);
        devices.setAppkey(kAppKey);
        devices.addUser(kUser.email, kUser.userkey);
        devices.registerDevice(kUser.email, userDeviceFixture(kMirel));
        devices.putDocument("/rules/list", pathovaFixture("rules_userdevice.json"));
        devices.putDocument("/rules/object", json{{"RuleID", 4}, {"Binary", "x"}});
        devices.putDocument("/rules/busy", json{{"Error", "busy"}});
        json noId = pathovaFixture("rules_userdevice.json");
        noId[1].erase("RuleID");
        devices.putDocument("/rules/noid", noId);
        devices.scriptPath("GET", "/rules/unreadable", StandInReply::text(200, "busy"));
        for (const char* member : {"Name", "ActivityID", "Binary"}) {
            json partial = pathovaFixture("rules_userdevice.json");
            partial[1].erase(member);
            devices.putDocument(std::string("/rules/no") + member, partial);
        }
        if (!row.ruleIds.is_null())
            devices.setDeviceRules(kMirel, row.idsNull ? json(nullptr) : row.ruleIds, row.uri);
        ptree tree = deviceTreeFixture("zml_settings.xml");
        tree.put("zml.DeviceSettings.Rules.Id", "41");

        const CallOutcome outcome = ChainRunner(web.baseUrl()).syncDeviceSettings(tree, false);
        EXPECT_EQ(outcome.serviceCode, row.code);
        EXPECT_EQ(outcome.partLeftOut, row.leftOut);
        const std::vector<std::string> all = calls(web);
        EXPECT_EQ(all.back() != "GET /userdevices/" + kMirel, row.requested);
        std::vector<std::string> ids;
        for (const auto& id : tree.get_child("zml.DeviceSettings.Rules"))
            ids.push_back(id.second.data());
        EXPECT_EQ(ids, row.ids);
        if (row.code == 0 && !row.leftOut)
            EXPECT_EQ(tree.get_child("userdevicerules").size(), row.ids.size());
        else
            EXPECT_FALSE(tree.get_child_optional("userdevicerules"));
    }
}

// A download that fails leaves its part as the device holds it and the rest
// of the settings sync goes on; only an unauthorized user ends it.
TEST_F(ContentChains, AFailingDownloadLeavesOnlyItsPartOut)
{
    const std::vector<std::string> customModes = {"sport_modes", "custom_modes", "rules"};
    // The device's rule list goes only beside the custom modes' rules.
    const std::vector<std::string> rulesAndList = {"sport_modes", "custom_modes", "rules", "userdevicerules"};
    const std::string ruleList = "/rules/userdevice/" + kCorvane;
    const std::string zones = "zml.DeviceSettings.Personal.HeartRateZones";
    struct Row {
        std::string name;
        std::string path;
        StandInReply reply;
        int32_t code;
        std::vector<std::string> absent;
        std::vector<std::string> present;
    } rows[] = {
        {"second rule 503", "/rules/1002", status(503), 0, customModes, {"zml.Plans", zones, "userdevicerules"}},
        {"first rule 500", "/rules/1001", status(500), 0, customModes, {"zml.Plans", zones, "userdevicerules"}},
        {"first rule unanswered", "/rules/1001", unanswered(), 0, customModes,
         {"zml.Plans", zones, "userdevicerules"}},
        {"second rule null", "/rules/1002", StandInReply::text(200, "null"), 0, customModes,
         {"zml.Plans", zones, "userdevicerules"}},
        {"plans 404", kPlansPath, status(404), 0, {"zml.Plans"}, {"custom_modes", zones, "userdevicerules"}},
        {"plans 503", kPlansPath, status(503), 0, {"zml.Plans"}, {"custom_modes", zones, "userdevicerules"}},
        {"plans empty", kPlansPath, StandInReply::text(200, ""), 0, {"zml.Plans"},
         {"custom_modes", zones, "userdevicerules"}},
        // No zones of the device's own to show the plans with: both stay out.
        {"member 503", "/members/private", status(503), 0, {"zml.Plans", zones}, {"custom_modes", "userdevicerules"}},
        {"member cut", "/members/private", StandInReply::text(200, "{\"HeartRateZ"), 0, {"zml.Plans", zones},
         {"custom_modes", "userdevicerules"}},
        {"rule list 404", ruleList, status(404), 0, rulesAndList, {"zml.Plans", zones}},
        {"rule list 503", ruleList, status(503), 0, rulesAndList, {"zml.Plans", zones}},
        {"rule list an object", ruleList, StandInReply::text(200, "{\"Error\":\"busy\"}"), 0, rulesAndList,
         {"zml.Plans", zones}},
        // Nothing more would be let in.
        {"plans 401", kPlansPath, status(401), 2, {"zml.Plans", zones, "userdevicerules"}, {"custom_modes"}},
        {"member 401", "/members/private", status(401), 2, {"zml.Plans", zones, "userdevicerules"},
         {"custom_modes"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        fillWebContent(kCorvane);
        server.clearRequests();
        store.scriptPath("GET", row.path, row.reply);
        ptree tree = deviceTreeFixture("settings.xml");
        const CallOutcome outcome = runner.syncDeviceSettings(tree, false);
        EXPECT_EQ(outcome.serviceCode, row.code);
        EXPECT_EQ(outcome.partLeftOut, row.code == 0);
        if (row.code == 0) {
            EXPECT_EQ(calls(server).back(), "GET " + ruleList) << "the sync went on to its end";
            // The member's part and, without zones to go with, the plans;
            // the device's rule list and, without it, the custom modes.
            const std::size_t parts = row.path == "/members/private" || row.path == ruleList ? 2 : 1;
            EXPECT_EQ(LogCapture::instance().count("the rest of the settings sync goes on"), parts);
        }
        for (const std::string& path : row.absent)
            EXPECT_FALSE(tree.get_child_optional(path)) << path;
        for (const std::string& path : row.present)
            EXPECT_TRUE(tree.get_child_optional(path)) << path;
    }
}

// A rule that a custom mode names is gone from the web: that part (custom
// modes, sport modes and their rules) is left as the device holds it, with
// an ERROR line, and the rest of the settings sync goes on.
TEST_F(ContentChains, ARuleGoneFromTheWebLeavesOnlyTheCustomModesOut)
{
    LogCapture::instance().start();
    fillWebContent(kCorvane);
    store.scriptPath("GET", "/rules/1001", status(404));
    ptree tree = deviceTreeFixture("settings.xml");
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 0);
    for (const char* path : {"sport_modes", "custom_modes", "rules"})
        EXPECT_FALSE(tree.get_child_optional(path)) << path;
    EXPECT_TRUE(tree.get_child_optional("zml.Plans"));
    EXPECT_TRUE(tree.get_child_optional("userdevicerules"));
    // The client's line for the 404, and the step's.
    EXPECT_EQ(LogCapture::instance().count("[ERROR]"), 2u);
    EXPECT_EQ(LogCapture::instance().count("/rules/1001 that a custom mode names is not on the web"), 1u);
    const std::vector<std::string> made = calls(server);
    EXPECT_EQ(std::count(made.begin(), made.end(), "GET /rules/1002"), 0) << "nothing more of that part is fetched";
}

// A whole user device that a chain fetches came without its "Settings",
// where the custom modes and the device rules are named: read as naming
// none, the device would lose its own. That chain's part stays as the
// device holds it, the facade tells a part was left out, and the rest of
// the settings sync goes on.
TEST_F(ContentChains, AWholeUserDeviceWithoutSettingsLeavesItsChainsPartOut)
{
    struct Row {
        const char* name;
        const char* file;
        std::string serial;
        std::size_t wholeFetch; // which fetch of the whole document, from 0
        std::vector<const char*> asTheyWere;
        std::vector<const char*> written;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"custom modes", "settings.xml", kCorvane, 0, {"sport_modes", "custom_modes", "rules"},
         {"zml.Plans", "userdevicerules"}, "keeps its custom modes, sport modes and rules as they are"},
        // The custom modes' rules share the device's apps with its own
        // rules: without the device's list they stay as they were too.
        {"device rules", "zml_settings.xml", kMirel, 1,
         {"userdevicerules", "zml.DeviceSettings.Rules", "custom_modes"}, {"zml.Plans"},
         "keeps its device rules as they are"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        fillWebContent(row.serial);
        std::size_t whole = 0;
        server.setFault([&](const TestSupport::RecordedRequest& r, std::size_t,
                            const TestSupport::WebStandIn::RoutedAnswer& routed) {
            StandInReply reply = routed();
            if (r.method == "GET" && r.path.rfind("/userdevices/", 0) == 0 && !r.hasQuery("onlychangedsettings") &&
                whole++ == row.wholeFetch) {
                json document = json::parse(reply.body);
                document.erase("Settings");
                reply.body = document.dump();
            }
            return reply;
        });
        Ridodu::PathovaService facade{Pathova::Testing};
        facade.setUrl(server.baseUrl());
        facade.setAppkey(kAppKey);
        facade.setUser(kUser.email);
        facade.setUserkey(kUser.userkey);
        std::vector<std::string> leftOut;
        facade.setPartLeftOutObserver([&](const std::string& serial) { leftOut.push_back(serial); });
        ptree tree = deviceTreeFixture(row.file);
        const ptree before = tree;

        EXPECT_EQ(facade.syncDeviceSettings(tree, false), 0);
        server.setFault(nullptr);
        EXPECT_EQ(whole, 2u) << "both chains fetched the whole document";
        EXPECT_EQ(leftOut, (std::vector<std::string>{row.serial}));
        for (const char* path : row.asTheyWere) {
            const auto now = tree.get_child_optional(path);
            const auto was = before.get_child_optional(path);
            ASSERT_EQ(now.has_value(), was.has_value()) << path;
            if (now) {
                EXPECT_EQ(*now, *was) << path;
            }
        }
        for (const char* path : row.written)
            EXPECT_TRUE(tree.get_child_optional(path)) << path;
        EXPECT_EQ(LogCapture::instance().count(row.logged), 1u);
    }
}

TEST_F(ContentChains, AnswersThatAreNotWhatTheyShouldBe)
{
    struct Row {
        std::string name;
        std::string body; // the user device's second fetch
        std::string errorLine;
        std::vector<std::string> absent;
    } rows[] = {
        {"user device not an object", "[1]", "GetUserDevice response Exception",
         {"sport_modes", "custom_modes", "rules", "zml"}},
        // Lists that are no lists: read as lists they would replace what the
        // device holds.
        {"custom modes an object", "{\"Settings\":{\"CustomModes\":{\"Error\":\"busy\"}}}",
         "GetCustomModesRules run Exception", {"sport_modes", "custom_modes", "rules", "zml"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        fillWebContent(kCorvane);
        store.script("GET", StandInReply::text(200, "{\"Settings\":{}}"));
        store.script("GET", StandInReply::text(200, row.body));
        ptree tree = deviceTreeFixture("settings.xml");
        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 3);
        EXPECT_EQ(LogCapture::instance().count(row.errorLine), 1u);
        EXPECT_EQ(LogCapture::instance().count("[ERROR]"), 1u);
        for (const std::string& path : row.absent)
            EXPECT_FALSE(tree.get_child_optional(path)) << path;
        EXPECT_FALSE(tree.get_child_optional("userdevicerules"));
    }
}

// An answer of one part that does not read is that part's failed download:
// the part is left as the device holds it, with one ERROR line, and the rest
// of the settings sync goes on.
TEST_F(ContentChains, AnAnswerThatDoesNotReadLeavesOnlyItsPartOut)
{
    const std::string zones = "zml.DeviceSettings.Personal.HeartRateZones";
    struct Row {
        std::string name;
        std::string path;
        std::string body;
        std::string errorLine;
        std::vector<std::string> absent;
        std::vector<std::string> present;
    } rows[] = {
        {"rule not an object", "/rules/1001", "[1]", "/rules/1001 that a custom mode names is no rule",
         {"sport_modes", "custom_modes", "rules"}, {"zml.Plans", zones, "userdevicerules"}},
        // The groups are not set ahead of the modes either.
        {"rule without Binary", "/rules/1002", "{\"RuleID\":1002}", "/rules/1002 that a custom mode names is no rule",
         {"sport_modes", "custom_modes", "rules"}, {"zml.Plans", zones, "userdevicerules"}},
        // Without its name or activity the app would reach the device under
        // made-up ones.
        {"rule without Name", "/rules/1001", R"({"RuleID":1001,"ActivityID":3,"Binary":{"Size":3,"Data":"AQID"}})",
         "/rules/1001 that a custom mode names is no rule", {"sport_modes", "custom_modes", "rules"},
         {"zml.Plans", zones, "userdevicerules"}},
        {"rule without ActivityID", "/rules/1001", R"({"RuleID":1001,"Name":"Pace","Binary":{"Size":3,"Data":"AQID"}})",
         "/rules/1001 that a custom mode names is no rule", {"sport_modes", "custom_modes", "rules"},
         {"zml.Plans", zones, "userdevicerules"}},
        {"plans do not parse", kPlansPath, "not json", "the planned moves do not read", {"zml.Plans"},
         {"custom_modes", zones, "userdevicerules"}},
        {"plans an object", kPlansPath, "{\"Error\":\"busy\"}", "the planned moves do not read", {"zml.Plans"},
         {"custom_modes", zones, "userdevicerules"}},
        {"plans null", kPlansPath, "null", "the planned moves do not read", {"zml.Plans"},
         {"custom_modes", zones, "userdevicerules"}},
        {"member not an object", "/members/private", "[1]", "the member record does not read",
         {"zml.Plans", zones}, {"custom_modes", "userdevicerules"}},
        // One limit short, the zones would mix the web's with the device's.
        {"zones without one zone", "/members/private", R"({"HeartRateZones":{"Moderate":0.5,"Hard":0.6,"Maximal":0.8}})",
         "the member record does not read", {"zml.Plans", zones}, {"custom_modes", "userdevicerules"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::instance().start();
        fillWebContent(kCorvane);
        store.scriptPath("GET", row.path, StandInReply::text(200, row.body));
        ptree tree = deviceTreeFixture("settings.xml");
        const CallOutcome outcome = runner.syncDeviceSettings(tree, false);
        EXPECT_EQ(outcome.serviceCode, 0);
        EXPECT_TRUE(outcome.partLeftOut);
        EXPECT_EQ(LogCapture::instance().count(row.errorLine), 1u);
        for (const std::string& path : row.absent)
            EXPECT_FALSE(tree.get_child_optional(path)) << path;
        for (const std::string& path : row.present)
            EXPECT_TRUE(tree.get_child_optional(path)) << path;
    }
}

// An empty member answer is no member record. The plans go with the
// device's own zones where it holds any; without them they are left out as
// well, and the sync goes on to the device's rules.
TEST_F(ContentChains, PlansWithoutTheMemberRecordGoOnlyWithTheDevicesOwnZones)
{
    const std::string zones = "zml.DeviceSettings.Personal.HeartRateZones";
    for (const bool ownZones : {false, true}) {
        SCOPED_TRACE(ownZones ? "the device holds zones" : "the device holds none");
        LogCapture::instance().start();
        fillWebContent(kCorvane);
        store.scriptPath("GET", "/members/private", StandInReply::text(200, ""));
        ptree tree = deviceTreeFixture("settings.xml");
        if (ownZones)
            tree.put(zones + ".Hard", "77");
        const CallOutcome outcome = runner.syncDeviceSettings(tree, false);
        EXPECT_EQ(outcome.serviceCode, 0);
        EXPECT_TRUE(outcome.partLeftOut);
        EXPECT_EQ(LogCapture::instance().count("the member record does not read"), 1u);
        EXPECT_EQ(LogCapture::instance().count("no heart-rate zones to go with"), ownZones ? 0u : 1u);
        EXPECT_EQ(childCount(tree.get_child("zml.Plans", ptree()), "Plan"), ownZones ? 2u : 0u);
        EXPECT_EQ(tree.get<std::string>(zones + ".Hard", ""), ownZones ? "77" : "");
        EXPECT_TRUE(tree.get_child_optional("custom_modes"));
        EXPECT_TRUE(tree.get_child_optional("userdevicerules"));
    }
}

TEST_F(ContentChains, ARefusedWholeDocumentEndsTheSyncAfterTheUpload)
{
    fillWebContent(kCorvane);
    store.script("GET", StandInReply::text(200, "{\"Settings\":{\"Weight\":80}}"));
    store.script("GET", status(401));
    ptree tree = deviceTreeFixture("settings.xml");
    EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 2);
    EXPECT_EQ(calls(server), (std::vector<std::string>{"GET /userdevices/" + kCorvane, "PUT /userdevices/" + kCorvane,
                                                       "GET /userdevices/" + kCorvane}));
    // Merged and uploaded before the refusal.
    EXPECT_EQ(tree.get<std::string>("settings.personal.weight"), "80");
    EXPECT_FALSE(tree.get_child_optional("custom_modes"));
}

TEST_F(ContentChains, AMissingAdapterFailsItsStep)
{
    struct Row {
        const char* adapter;
        bool customModes;
    } rows[] = {{"sport_mode", false},
                {"custom_mode", false},
                {"custom_mode_display", false},
                {"Plan", true},
                {"member_zml2rest", true}};
    for (const Row& row : rows) {
        const char* adapter = row.adapter;
        SCOPED_TRACE(adapter);
        LogCapture::instance().start();
        std::string definitions = sourceFile("config/ServiceAdapter.xml");
        const std::string open = std::string("<tree name=\"") + adapter + "\">";
        const std::size_t start = definitions.find(open);
        ASSERT_NE(start, std::string::npos);
        definitions.erase(start, definitions.find("</tree>", start) + 7 - start);
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions));

        fillWebContent(kCorvane);
        ptree tree = deviceTreeFixture("settings.xml");
        EXPECT_EQ(runner.syncDeviceSettings(tree, false).serviceCode, 3);
        EXPECT_GE(LogCapture::instance().count(std::string("\"") + adapter + "\""), 1u);
        EXPECT_EQ(tree.get_child_optional("custom_modes").has_value(), row.customModes);
        EXPECT_FALSE(tree.get_child_optional("zml"));
    }
    loadShippedDefinitions();
}

TEST_F(ContentChains, GetDeviceSettingsMergesZmlSettingsAndBringsTheContent)
{
    fillWebContent(kMirel);
    Ridodu::PathovaService facade(Pathova::Testing);
    facade.setUrl(server.baseUrl());
    facade.setAppkey(kAppKey);
    facade.setUser(kUser.email);
    facade.setUserkey(kUser.userkey);
    ptree tree = deviceTreeFixture("zml_settings.xml");

    EXPECT_EQ(facade.getDeviceSettings(tree, true), 0);
    const std::string device = "GET /userdevices/" + kMirel;
    EXPECT_EQ(calls(server), (std::vector<std::string>{device, "GET /rules/1001", "GET /rules/1002", "GET /rules/1001",
                                                       "GET " + kPlansPath, "GET /members/private", device,
                                                       "GET /rules/userdevice/" + kMirel}));
    // Merged by the markup settings' rules, so nothing lands under "settings".
    EXPECT_FALSE(tree.get_child_optional("settings"));
    EXPECT_EQ(tree.get<std::string>("zml.DeviceSettings.General.Language"), kLanguage);
    const ptree expected = golden();
    for (const char* subtree : {"sport_modes", "custom_modes", "rules", "userdevicerules"})
        EXPECT_EQ(tree.get_child(subtree), expected.get_child(subtree)) << subtree;
    EXPECT_EQ(LogCapture::instance().count("~GetDeviceSettingsContext"), 1u);
}

} // namespace
} // namespace tests_Web_test_content_chains
