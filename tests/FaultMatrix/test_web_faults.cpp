// Web faults at every request of a full sync, for each wrist and pod family
// (see WebFaults.h and FamilySessions.h): the stand-in answers request j of
// the sync with a server error, no answer, or a 200 whose document is of the
// wrong shape or lacks a member; the rules are judged on that sync and the
// next one.

#include "FaultMatrix/FamilySessions.h"

#include <gtest/gtest.h>

namespace tests_FaultMatrix_test_web_faults {
namespace {

using FaultMatrix::Failure;
using FaultMatrix::View;

// The rules themselves, on made-up Views: each row changes the View a
// faulted sync left from a clean one in one way and names the rules that
// must fail (none for a row that keeps them).
TEST(FaultMatrixRules, EachRuleFailsOnWhatBreaksIt)
{
    View before;
    before.deviceLogs = {"t1", "t2"};
    before.device = {{"waypoints", "old"}, {"routes", "old"}};
    before.web = {{"points", {"Web hut"}}};
    before.pending = {"Spring"};
    before.devicePoints = {"Spring"};
    View clean = before;
    clean.result = 0;
    clean.steps = {"0|0", "1|0", "2|0", "3|0"};
    clean.device = {{"waypoints", "new"}, {"routes", "new"}};
    clean.web = {{"points", {"Spring", "Web hut"}}};
    clean.pending.clear();
    clean.library = clean.uploaded = clean.webMoves = clean.marked = {"t1", "t2"};

    FaultMatrix::Family family;
    family.feeds = {{"waypoints", {"/userdevices/"}}, {"routes", {"/userdevices/", "/routes/"}}};
    family.madeOnDevice = {"Spring"};
    FaultMatrix::WebCase routeFault{FaultMatrix::WebFault::Status500, 5, "GET /routes/1", {}};

    struct Row {
        const char* what;
        std::function<void(View&)> change;
        std::set<int> faultedRules;
        std::set<int> mendedRules;
    };
    const std::vector<Row> rows = {
        {"a clean outcome", [](View&) {}, {}, {}},
        {"the route store left as it was, step failed",
         [&](View& v) {
             v.device["routes"] = "old";
             v.steps[1] = "1|2";
             v.result = 2;
         },
         {},
         {4}},
        {"a store half written", [](View& v) { v.device["routes"] = "half"; }, {1, 2}, {4}},
        {"the point cleared and not on the web",
         [](View& v) { v.web["points"] = {"Web hut"}; },
         {1, 2},
         {4}},
        {"a web point gone", [](View& v) { v.web["points"] = {"Spring"}; }, {1, 2}, {4}},
        {"a log marked synced the library lacks", [](View& v) { v.library = v.uploaded = {"t1"}; }, {2, 3}, {2, 4}},
        {"recorded uploaded, not on the web", [](View& v) { v.webMoves = {"t1"}; }, {2, 3}, {2, 4}},
        {"the waypoint store held back by a route fault",
         [&](View& v) {
             v.device["waypoints"] = "old";
             v.steps[1] = "1|2";
             v.result = 2;
         },
         {3},
         {4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        View v = clean;
        row.change(v);
        std::set<int> faulted, mended;
        for (const Failure& f : FaultMatrix::judgeFaulted(family, routeFault, before, v, clean))
            faulted.insert(f.rule);
        for (const Failure& f : FaultMatrix::judgeMended(family, v, clean))
            mended.insert(f.rule);
        EXPECT_EQ(faulted, row.faultedRules);
        EXPECT_EQ(mended, row.mendedRules);
    }

    // A member whose absence means something of its own (a group without
    // "IsVisible" is shown) makes another whole document: the store it
    // reaches may end as that says. Any other missing member may not.
    View modesBefore = before;
    modesBefore.device["custom modes"] = "old";
    View modesClean = clean;
    modesClean.device["custom modes"] = "new";
    View allShown = modesClean;
    allShown.device["custom modes"] = "all groups shown";
    for (const auto& [member, rules] : std::vector<std::pair<std::string, std::set<int>>>{
             {"Settings/CustomModeGroups/IsVisible", {}}, {"Settings/CustomModeGroups/CustomModeIDs", {1, 2}}}) {
        SCOPED_TRACE(member);
        const FaultMatrix::WebCase c{FaultMatrix::WebFault::MissingMember, 2, "GET /userdevices/x", member};
        std::set<int> faulted;
        for (const Failure& f : FaultMatrix::judgeFaulted(family, c, modesBefore, allShown, modesClean))
            faulted.insert(f.rule);
        EXPECT_EQ(faulted, rules);
    }
}

// The faulty answers, from the routed one.
TEST(FaultMatrixRules, FaultyAnswersChangeTheRoutedOne)
{
    const auto routed = [] { return TestSupport::StandInReply::text(200, "{\"Waypoints\":[1],\"RouteURIs\":\"/r\"}"); };
    const auto listed = [] { return TestSupport::StandInReply::text(200, "[{\"Name\":\"a\",\"Binary\":[1]}]"); };
    using FaultMatrix::WebFault;
    struct Row {
        WebFault fault;
        std::string member;
        bool list;
        int status;
        std::string body;
    };
    const std::vector<Row> rows = {
        {WebFault::Status503, "", false, 503, "{\"Error\":\"busy\"}"},
        {WebFault::WrongShape, "", false, 200, "[]"},
        {WebFault::WrongShape, "", true, 200, "{\"Error\":\"busy\"}"},
        {WebFault::Null, "", false, 200, "null"},
        {WebFault::EmptyBody, "", false, 200, ""},
        {WebFault::CutJson, "", false, 200, "{\"Waypoints\":[1],"},
        {WebFault::MissingMember, "Waypoints", false, 200, "{\"RouteURIs\":\"/r\"}"},
        {WebFault::MissingMember, "Binary", true, 200, "[{\"Name\":\"a\"}]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(FaultMatrix::nameOf(row.fault)) + " " + row.member);
        const FaultMatrix::WebCase c{row.fault, 0, "GET /x", row.member};
        const TestSupport::StandInReply reply = row.list ? FaultMatrix::faultyAnswer(c, listed)
                                                         : FaultMatrix::faultyAnswer(c, routed);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
    }
    EXPECT_EQ(FaultMatrix::membersOf("[{\"b\":1},{\"a\":2}]"), (std::vector<std::string>{"a", "b"}));
    // Members deeper down: a point without its time, the objects of a list
    // within a list.
    const std::string nested = "{\"R\":\"/r\",\"W\":[{\"N\":\"a\",\"T\":1},{\"N\":\"b\",\"P\":[{\"X\":1}]}]}";
    EXPECT_EQ(FaultMatrix::membersOf(nested),
              (std::vector<std::string>{"R", "W", "W/N", "W/P", "W/P/X", "W/T"}));
    const auto nestedRouted = [&nested] { return TestSupport::StandInReply::text(200, nested); };
    for (const auto& [member, body] : std::vector<std::pair<std::string, std::string>>{
             {"W/T", "{\"R\":\"/r\",\"W\":[{\"N\":\"a\"},{\"N\":\"b\",\"P\":[{\"X\":1}]}]}"},
             {"W/P/X", "{\"R\":\"/r\",\"W\":[{\"N\":\"a\",\"T\":1},{\"N\":\"b\",\"P\":[{}]}]}"}}) {
        const FaultMatrix::WebCase c{WebFault::MissingMember, 0, "GET /x", member};
        EXPECT_EQ(FaultMatrix::faultyAnswer(c, nestedRouted).body, body) << member;
    }
    EXPECT_EQ(FaultMatrix::requestType("GET /rules/1001?from=2016-01-01"), "GET /rules/#?from=");
}

TEST(FaultMatrixWebCorvane, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily());
}

TEST(FaultMatrixWebMirel, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::mirelFamily());
}

TEST(FaultMatrixWebCorvane18, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily(8));
}

TEST(FaultMatrixWebCorvane15, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily(5));
}

TEST(FaultMatrixWebVeko, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::vekoFamily());
}

TEST(FaultMatrixWebZaltor, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::zaltorFamily());
}

} // namespace
} // namespace tests_FaultMatrix_test_web_faults
