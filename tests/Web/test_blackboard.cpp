// The call blackboard: first failure kept, counters under the lock, saved
// answers and the move archive.

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <minizip/unzip.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/urdl/http.h"

namespace tests_Web_test_blackboard {
using Ridodu::PSContextData;

namespace {

// Builds an HTTP status in urdl's category, the form getHttpCode reports, so the comparisons
// match.
std::error_code http(int status)
{
    return std::error_code(status, urdl::http::error_category());
}

// serviceCode starts as failed (3) until a step sets 0, and every pointer starts null.
TEST(Blackboard, InitialValues)
{
    PSContextData data;
    EXPECT_EQ(data.serviceCode, 3);
    EXPECT_FALSE(data.full);
    EXPECT_FALSE(data.zmlPresent);
    EXPECT_FALSE(data.moveArchive);
    EXPECT_FALSE(data.lapMarkState);
    EXPECT_EQ(data.deviceTree, nullptr);
    EXPECT_EQ(data.firmwareImage, nullptr);
    EXPECT_EQ(data.firmwareImageLength, nullptr);
    EXPECT_EQ(data.syncedMoveCounter, nullptr);
    EXPECT_EQ(data.getHttpCode().value(), 0);
    EXPECT_EQ(data.getPVConnection(), nullptr);
}

// Only the first failure is kept. Status 0 records nothing. connection_refused, which is not an
// HTTP status, is stored as 500 with its details. The later 404 is ignored, and after
// clearHttpCode the 409 is taken as given.
TEST(Blackboard, FirstFailureKeptUntilCleared)
{
    PSContextData data;
    data.setHttpCode(http(0), "nothing");
    EXPECT_EQ(data.getHttpCode().value(), 0);
    data.setHttpCode(std::make_error_code(std::errc::connection_refused), "refused details");
    EXPECT_EQ(data.getHttpCode(), http(500));
    EXPECT_EQ(data.getHttpErrorDetails(), "refused details");
    data.setHttpCode(http(404), "later");
    EXPECT_EQ(data.getHttpCode(), http(500));
    EXPECT_EQ(data.getHttpErrorDetails(), "refused details");
    data.clearHttpCode();
    EXPECT_EQ(data.getHttpCode().value(), 0);
    EXPECT_EQ(data.getHttpErrorDetails(), "");
    data.setHttpCode(http(409), "conflict body");
    EXPECT_EQ(data.getHttpCode(), http(409));
    EXPECT_EQ(data.getHttpErrorDetails(), "conflict body");
}

// With 4 threads and 500 rounds: up(2) then down nets +1 per round, so the rule counter reaches
// 2000. The route counter also reaches 2000, and one more down returns 1999. The log counter only
// goes down, so it reaches -2000 and the extra call returns -2001. Each Down call returns the
// value after the decrement.
TEST(Blackboard, CountersAndAnswersFromSeveralThreads)
{
    PSContextData data;
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&data, t] {
            for (int i = 0; i < kRounds; ++i) {
                data.ruleCounterUp(2);
                data.ruleCounterDown();
                data.routeCounterUp(1);
                data.logCounterDown();
                data.addRuleResponse("rule" + std::to_string(t) + "-" + std::to_string(i % 10),
                                     boost::property_tree::ptree("v"));
                data.setHttpCode(http(400 + t), "thread " + std::to_string(t));
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(data.getRuleCounter(), kThreads * kRounds);
    EXPECT_EQ(data.routeCounterDown(), kThreads * kRounds - 1);
    EXPECT_EQ(data.logCounterDown(), -kThreads * kRounds - 1);
    // Whichever thread set the first failure, the code and details must both come from that
    // thread, so the two are stored together.
    const int first = data.getHttpCode().value() - 400;
    ASSERT_GE(first, 0);
    ASSERT_LT(first, kThreads);
    EXPECT_EQ(data.getHttpErrorDetails(), "thread " + std::to_string(first));

    // Brings the counter from 2000 to 3, so the three downs return 2, 1 and 0.
    data.ruleCounterUp(3 - data.getRuleCounter());
    EXPECT_EQ(data.ruleCounterDown(), 2);
    EXPECT_EQ(data.ruleCounterDown(), 1);
    EXPECT_EQ(data.ruleCounterDown(), 0);
}

TEST(Blackboard, SavedAnswers)
{
    PSContextData data;
    // getRuleTree returns a reference to a stored tree, creating an empty one for an unknown URI.
    // The put below therefore persists, and addRuleResponse replaces the whole tree.
    EXPECT_TRUE(data.getRuleTree("/rules/unknown").empty());
    data.getRuleTree("/rules/unknown").put("x", 1);
    EXPECT_EQ(data.getRuleTree("/rules/unknown").get<std::string>("x"), "1");
    data.addRuleResponse("/rules/unknown", boost::property_tree::ptree("replaced"));
    EXPECT_EQ(data.getRuleTree("/rules/unknown").data(), "replaced");

    boost::property_tree::ptree points;
    points.put("p", 5);
    // Points for a route with no saved route record are dropped; no entry is created.
    data.saveRoutePointsResponse("/routes/1", points);
    EXPECT_TRUE(data.getSavedRouteResponses().empty());
    StateMachine::ActivityContextData::RouteInfo info;
    info.uri = "/routes/1";
    info.name = "loop";
    data.saveRouteResponse("/routes/1", info);
    data.saveRoutePointsResponse("/routes/1", points);
    ASSERT_EQ(data.getSavedRouteResponses().size(), 1u);
    EXPECT_EQ(data.getSavedRouteResponses().at("/routes/1").points.get<std::string>("p"), "5");
    // A route whose record did not set ascent or descent reports 65535 for both.
    EXPECT_EQ(data.getSavedRouteResponses().at("/routes/1").ascent, 65535);
    EXPECT_EQ(data.getSavedRouteResponses().at("/routes/1").descent, 65535);

    // With no synced-move counter attached, this call changes nothing; once one is attached, each
    // call adds one, here 4 to 5.
    data.newMoveSynced();
    int synced = 4;
    data.syncedMoveCounter = &synced;
    data.newMoveSynced();
    EXPECT_EQ(synced, 5);
    data.setProcessedRulesStatus(Ridodu::CONFLICT);
    EXPECT_EQ(data.getProcessedRulesStatus(), Ridodu::CONFLICT);
    data.setProcessedRoutesStatus(Ridodu::NOT_FOUND);
    EXPECT_EQ(data.getProcessedRoutesStatus(), Ridodu::NOT_FOUND);
}

TEST(Blackboard, MoveArchive)
{
    // A directory named after the process ID keeps parallel test runs apart. It is emptied first
    // in case an earlier run left files.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("tarvo-move-archive-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string base = (dir / "move_SN1_2024").string();
    PSContextData data;
    // With the flag off, nothing is written at all.
    data.writeJsonMove(base, "{\"off\":1}", false);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    const std::string move = "{\"Samples\":[1,2,3],\"name\":\"\xC3\xA4\"}";
    data.writeJsonMove(base, move, true);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"move_SN1_2024.zip"});

    // The archive holds one entry named after the base file with ".json". The 4096-byte buffer is
    // larger than the move, so one read returns it whole.
    unzFile zip = unzOpen((base + ".zip").c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(unzLocateFile(zip, "move_SN1_2024.json", 0), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    std::string content(4096, '\0');
    const int n = unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
    ASSERT_GE(n, 0);
    content.resize(static_cast<std::size_t>(n));
    unzCloseCurrentFile(zip);
    unzClose(zip);
    // The stored text is the move as given plus one line feed, and its non-ASCII bytes pass
    // through unchanged.
    EXPECT_EQ(content, move + "\n");

    // A directory that does not exist: an ERROR line, no exception, no file.
    data.writeJsonMove((dir / "missing" / "m").string(), move, true);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tests_Web_test_blackboard
