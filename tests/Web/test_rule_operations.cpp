// The facade's rule list, upload and deletion and the device-rule download
// against the stand-in web service: the main paths, and every operation under
// each answer the web service may give.

#include <gtest/gtest.h>

#include "SettingsChainSupport.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/PathovaServiceCustomModes.h"
#include "Tarvo/urdl/http.h"

namespace tests_Web_test_rule_operations {
using nlohmann::json;
using TestSupport::StandInReply;
using namespace WebTest;

namespace {

// The device-rule download alone, as a chain of one step, so that its
// service code can be seen without the fetches around it.
class GetUserDeviceRulesOnly : public Ridodu::WebSyncChain {
public:
    static const Ridodu::ChainTable& chainTable()
    {
        static const Ridodu::ChainTable table{"GetUserDeviceRulesOnly", {Ridodu::step<Ridodu::GetUserDeviceRules>()}, {}};
        return table;
    }
    GetUserDeviceRulesOnly() : WebSyncChain(chainTable()) {}
};

StandInReply status(int code)
{
    return StandInReply::text(code, "{\"Error\":\"scripted\"}");
}

class RuleOperations : public TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        loadShippedDefinitions();
        Ridodu::registerWebSyncChains();
        Ridodu::registerChain("GetUserDeviceRulesOnly", [] {
            return std::static_pointer_cast<StateMachine::Operation>(std::make_shared<GetUserDeviceRulesOnly>());
        });
        store.setAppkey(kAppKey);
        store.addUser(kUser.email, kUser.userkey);
        facade = makeFacade(server.baseUrl());
    }

    static std::unique_ptr<Ridodu::PathovaService> makeFacade(const std::string& url)
    {
        auto service = std::make_unique<Ridodu::PathovaService>(Pathova::Testing);
        service->setUrl(url);
        service->setAppkey(kAppKey);
        service->setUser(kUser.email);
        service->setUserkey(kUser.userkey);
        return service;
    }

    static ptree newRule(const std::string& name)
    {
        ptree rule;
        rule.put("Name", name);
        rule.put("Type", "app");
        rule.put("ActivityID", "3");
        rule.put("Source", "print(1)");
        return rule;
    }

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    std::unique_ptr<Ridodu::PathovaService> facade;
};

TEST_F(RuleOperations, ListingTheUsersRules)
{
    store.addPrivateRule(kUser.email, {{"RuleID", 21}, {"Name", "Tide"}, {"Type", "app"}, {"ActivityID", 4},
                                       {"Source", "cHJpbnQoMSk="}, {"Binary", json{"AAA", "BBB"}}});
    store.addPrivateRule(kUser.email, {{"RuleID", 22}, {"Name", "Shade"}, {"Type", "other"}, {"Binary", "CCC"}});
    store.addPrivateRule(kOtherUser.email, {{"RuleID", 23}, {"Name", "Not mine"}});

    ptree rules;
    ASSERT_EQ(facade->getRules(rules, ""), 0);
    EXPECT_EQ(server.requests().back().path, "/rules/private");
    EXPECT_FALSE(server.requests().back().hasQuery("type"));
    ASSERT_EQ(rules.count("Rules"), 1u);
    const ptree& list = rules.get_child("Rules");
    ASSERT_EQ(list.size(), 2u);
    const ptree& tide = list.begin()->second;
    EXPECT_EQ(tide.get<std::string>("RuleID"), "21");
    EXPECT_EQ(tide.get<std::string>("Name"), "Tide");
    EXPECT_EQ(tide.get<std::string>("ActivityID"), "4");
    // The facade hands the source over as the plain text.
    EXPECT_EQ(tide.get<std::string>("Source"), "print(1)");
    std::vector<std::string> pieces;
    for (const auto& piece : tide.get_child("Binary"))
        pieces.push_back(piece.first + "=" + piece.second.data());
    EXPECT_EQ(pieces, (std::vector<std::string>{"Binary=AAA", "Binary=BBB"}));
    // A single text where pieces should be: no piece.
    EXPECT_TRUE(std::next(list.begin())->second.get_child("Binary").empty());

    ptree filtered;
    ASSERT_EQ(facade->getRules(filtered, "app & more"), 0);
    EXPECT_EQ(server.requests().back().queryValue("type"), "app & more");
    EXPECT_NE(server.requests().back().rawQuery.find("type=app%20%26%20more"), std::string::npos);
    EXPECT_TRUE(filtered.get_child("Rules").empty());

    // An answer that is no array is no list, not an empty one.
    store.scriptPath("GET", "/rules/private", StandInReply::text(200, "{\"RuleID\":1}"));
    ptree none;
    EXPECT_EQ(facade->getRules(none, ""), 3);
    EXPECT_FALSE(none.get_child_optional("Rules"));
}

TEST_F(RuleOperations, UploadingARule)
{
    ptree rule = newRule("Pace");
    ASSERT_EQ(facade->postRule(rule), 0);
    const auto post = server.requests().back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/rules/");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body, R"({"ActivityID":3,"Name":"Pace","Source":"cHJpbnQoMSk=","Type":"app"})");
    const json held = store.privateRules(kUser.email);
    ASSERT_EQ(held.size(), 1u);
    const std::string id = std::to_string(held[0]["RuleID"].get<uint32_t>());
    EXPECT_EQ(rule.get<std::string>("RuleID"), id);
    EXPECT_EQ(rule.get<std::string>("SelfURI"), "/rules/" + id);
    EXPECT_EQ(rule.get<std::string>("Source"), "print(1)");

    // The service holds it already: no failure, and nothing to copy back.
    ptree again = newRule("Pace");
    ASSERT_EQ(facade->postRule(again), 0);
    EXPECT_EQ(server.requests().back().method, "POST");
    EXPECT_FALSE(again.get_child_optional("RuleID"));
    EXPECT_FALSE(again.get_child_optional("SelfURI"));
    EXPECT_EQ(store.privateRules(kUser.email).size(), 1u);
}

TEST_F(RuleOperations, ARuleTheAdapterCannotConvertIsNeverSent)
{
    std::string definitions = sourceFile("config/ServiceAdapter.xml");
    const std::size_t start = definitions.find("<tree name=\"rule\">");
    ASSERT_NE(start, std::string::npos);
    definitions.erase(start, definitions.find("</tree>", start) + 7 - start);
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions));

    ptree rule = newRule("Pace");
    const CallOutcome outcome = ChainRunner(server.baseUrl()).run("PostRuleContext", [&](Ridodu::PSContextData& board) {
        board.deviceTree = &rule;
    });
    EXPECT_EQ(outcome.serviceCode, 6);
    EXPECT_EQ(outcome.httpError, std::error_code(400, urdl::http::error_category()));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(LogCapture::instance().count("PostRule run Exception"), 1u);
    EXPECT_EQ(LogCapture::instance().count("PostRule response Bad Request"), 1u);
    loadShippedDefinitions();
}

TEST_F(RuleOperations, DeletingARule)
{
    store.addPrivateRule(kUser.email, {{"RuleID", 31}, {"Name", "Old"}});
    // No identifier: nothing to delete, nothing sent.
    EXPECT_EQ(facade->deleteRule(""), 0);
    EXPECT_EQ(server.requestCount(), 0u);

    EXPECT_EQ(facade->deleteRule("31"), 0);
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(server.requests().back().path, "/rules/31");
    EXPECT_TRUE(store.privateRules(kUser.email).empty());
    EXPECT_EQ(facade->deleteRule("31"), 10);

    // The identifier stays one path segment.
    EXPECT_EQ(facade->deleteRule("../userdevices/1?x=1"), 10);
    EXPECT_EQ(server.requests().back().path, "/rules/..%2Fuserdevices%2F1%3Fx%3D1");
}

// Each operation under each answer: the service code it leaves.
TEST_F(RuleOperations, EveryOperationUnderEveryAnswer)
{
    struct Answer {
        std::string name;
        int status; // 0: the connection is refused
    };
    const Answer answers[] = {{"200", 200}, {"400", 400}, {"401", 401}, {"404", 404},
                              {"409", 409}, {"503", 503}, {"refused", 0}};
    struct Operation {
        std::string name;
        std::string method;
        std::string path;
        std::string okBody;
        std::vector<int32_t> codes; // in the order of `answers`
    };
    const Operation operations[] = {
        // A device rule list that fails is left out (the device keeps its
        // own) and the sync goes on; only an unauthorized user ends it.
        {"device rules", "GET", "/rules/list", "[]", {0, 0, 3, 0, 0, 0, 0}},
        {"list", "GET", "/rules/private", "[]", {0, 3, 2, 3, 3, 8, 8}},
        {"upload", "POST", "/rules/", "{\"RuleID\":5}", {0, 6, 2, 10, 0, 3, 3}},
        {"delete", "DELETE", "/rules/5", "{}", {0, 6, 2, 10, 3, 3, 3}},
    };
    TestSupport::RefusedPort refused;
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.port());
    for (const Operation& operation : operations) {
        for (std::size_t i = 0; i < std::size(answers); ++i) {
            const Answer& answer = answers[i];
            SCOPED_TRACE(operation.name + " " + answer.name);
            const std::string url = answer.status ? server.baseUrl() : refusedUrl;
            if (answer.status)
                store.scriptPath(operation.method, operation.path,
                                 answer.status == 200 ? StandInReply::text(200, operation.okBody)
                                                      : status(answer.status));
            server.clearRequests();
            int32_t code = -1;
            if (operation.name == "device rules") {
                ptree device;
                code = ChainRunner(url)
                           .run("GetUserDeviceRulesOnly", [&](Ridodu::PSContextData& board) {
                               board.deviceTree = &device;
                               board.answerTree.put("Settings.RuleIDs.RuleIDs", "5");
                               board.answerTree.put("Settings.RulesURI", "/rules/list");
                           })
                           .serviceCode;
            } else if (operation.name == "list") {
                ptree out;
                code = makeFacade(url)->getRules(out, "");
            } else if (operation.name == "upload") {
                ptree rule = newRule("Pace");
                code = makeFacade(url)->postRule(rule);
            } else {
                code = makeFacade(url)->deleteRule("5");
            }
            EXPECT_EQ(code, operation.codes[i]);
            if (answer.status) {
                ASSERT_EQ(server.requestCount(), 1u);
                EXPECT_EQ(server.requests()[0].method + " " + server.requests()[0].path,
                          operation.method + " " + operation.path);
            }
        }
    }
}

} // namespace
} // namespace tests_Web_test_rule_operations
