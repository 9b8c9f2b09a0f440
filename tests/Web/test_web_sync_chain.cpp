// The table-driven base of the web sync chains: a chain built from its table
// on every run, nested chains as steps, how a RidoduException inside a
// nested chain reaches the parent, and that a call leaves nothing alive.

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/REST/SyncDeviceSettingsContext.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "Tarvo/urdl/http.h"
#include "WebTestSupport.h"

namespace tests_Web_test_web_sync_chain {
using Ridodu::ChainTable;
using Ridodu::ReturnCode;
using StateMachine::ContextDataPtr;

namespace {

std::atomic<int> gLiveSteps{0};

// What each scripted step does when it runs, by step name; reset per test.
struct Script {
    std::map<std::string, std::function<ReturnCode(ContextDataPtr)>> actions;
    std::map<std::string, int> runs;
    std::vector<std::string> order;
};
Script gScript;

template <const char* Name>
class ScriptedStep : public StateMachine::Operation {
public:
    ScriptedStep() { ++gLiveSteps; }
    ~ScriptedStep() override { --gLiveSteps; }
    std::string getID() const override { return Name; }
    ReturnCode run(ContextDataPtr data) override
    {
        ++gScript.runs[Name];
        gScript.order.push_back(Name);
        auto it = gScript.actions.find(Name);
        return it == gScript.actions.end() ? Ridodu::OK : it->second(data);
    }
    ReturnCode response(ContextDataPtr, ReturnCode code, const std::string&, const std::string&) override
    {
        return code;
    }
};

constexpr char kFirst[] = "First";
constexpr char kSecond[] = "Second";
constexpr char kThird[] = "Third";
constexpr char kBefore[] = "Before";
constexpr char kAfter[] = "After";

class InnerChain : public Ridodu::WebSyncChain {
public:
    static const ChainTable& chainTable()
    {
        static const ChainTable table{
            "InnerChain",
            {Ridodu::step<ScriptedStep<kFirst>>(), Ridodu::step<ScriptedStep<kSecond>>(),
             Ridodu::step<ScriptedStep<kThird>>()},
            {{kFirst, Ridodu::OK, kSecond}, {kSecond, Ridodu::OK, kThird}},
            /*setsFullSettings=*/true,
        };
        return table;
    }
    InnerChain() : WebSyncChain(chainTable()) {}
};

class OuterChain : public Ridodu::WebSyncChain {
public:
    static const ChainTable& chainTable()
    {
        static const ChainTable table{
            "OuterChain",
            {Ridodu::step<ScriptedStep<kBefore>>(), Ridodu::step<InnerChain>(), Ridodu::step<ScriptedStep<kAfter>>()},
            {{kBefore, Ridodu::OK, "InnerChain"}, {"InnerChain", Ridodu::OK, kAfter}},
        };
        return table;
    }
    OuterChain() : WebSyncChain(chainTable()) {}
};

ReturnCode throwInvalid(ContextDataPtr)
{
    throw Ridodu::RidoduException(std::error_code(400, urdl::http::error_category()), "scripted failure");
}

class WebSyncChainTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        WebTest::TracedTest::SetUp();
        gScript = Script();
        board->userTag = "***";
        board->serviceCode = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(gLiveSteps.load(), 0);
        WebTest::TracedTest::TearDown();
    }
    // Runs a fresh outer chain and checks that chain and blackboard go with
    // the caller's last references.
    ReturnCode runOuter()
    {
        std::weak_ptr<OuterChain> chainAlive;
        std::weak_ptr<Ridodu::PSContextData> boardAlive = board;
        ReturnCode code;
        {
            auto chain = std::make_shared<OuterChain>();
            chainAlive = chain;
            code = chain->run(board);
            EXPECT_GT(gLiveSteps.load(), 0);
        }
        EXPECT_TRUE(chainAlive.expired());
        serviceCode = board->serviceCode;
        http = board->getHttpCode();
        details = board->getHttpErrorDetails();
        full = board->full;
        board.reset();
        EXPECT_TRUE(boardAlive.expired());
        return code;
    }

    std::shared_ptr<Ridodu::PSContextData> board = std::make_shared<Ridodu::PSContextData>();
    int32_t serviceCode = -1;
    std::error_code http;
    std::string details;
    bool full = false;
};

TEST_F(WebSyncChainTest, RunsItsTableAndNestedChains)
{
    EXPECT_EQ(runOuter(), Ridodu::OK);
    EXPECT_EQ(gScript.order, (std::vector<std::string>{kBefore, kFirst, kSecond, kThird, kAfter}));
    // The nested chain's flag stays on the shared blackboard.
    EXPECT_TRUE(full);
    EXPECT_EQ(WebTest::LogCapture::instance().count("~InnerChain"), 1u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("~OuterChain"), 1u);
}

TEST_F(WebSyncChainTest, AFailureAfterAStepThatSucceededLetsTheParentGoOn)
{
    gScript.actions[kSecond] = throwInvalid;
    EXPECT_EQ(runOuter(), Ridodu::OK);
    EXPECT_EQ(gScript.order, (std::vector<std::string>{kBefore, kFirst, kSecond, kAfter}));
    EXPECT_EQ(http, std::error_code(400, urdl::http::error_category()));
    EXPECT_EQ(details, "scripted failure");
}

TEST_F(WebSyncChainTest, AFailureOfTheFirstStepEndsTheNestedChainWithAGeneralError)
{
    gScript.actions[kFirst] = throwInvalid;
    EXPECT_EQ(runOuter(), Ridodu::GENERAL_ERROR);
    EXPECT_EQ(gScript.order, (std::vector<std::string>{kBefore, kFirst}));
    EXPECT_EQ(gScript.runs.count(kAfter), 0u);
    EXPECT_EQ(details, "scripted failure");
}

TEST_F(WebSyncChainTest, ACodeWithoutTransitionEndsTheChain)
{
    gScript.actions[kSecond] = [](ContextDataPtr data) {
        data->serviceCode = 8;
        return Ridodu::UNAVAILABLE;
    };
    EXPECT_EQ(runOuter(), Ridodu::UNAVAILABLE);
    EXPECT_EQ(gScript.order, (std::vector<std::string>{kBefore, kFirst, kSecond}));
    EXPECT_EQ(serviceCode, 8);
    EXPECT_EQ(WebTest::LogCapture::instance().count(
                  "transition \"9\" is not in the transition registry for state \"Second\""),
              1u);
}

TEST_F(WebSyncChainTest, RunningAgainUsesFreshSteps)
{
    auto chain = std::make_shared<Ridodu::GetSgeeFileContext>();
    chain->run(board);
    auto first = chain->getOperation("GetSgeeFile");
    chain->run(board);
    EXPECT_NE(chain->getOperation("GetSgeeFile"), first);
    EXPECT_EQ(chain->getID(), "GetSgeeFileContext");
}

TEST_F(WebSyncChainTest, RegistrationNamesEveryChainByItsClass)
{
    for (const char* name : {"SyncDeviceSettingsContext", "CreateDeviceContext", "GetSgeeFileContext",
                             "GetUserDeviceContext"})
        Ridodu::registerChain(name, nullptr);
    Ridodu::registerWebSyncChains();
    for (const char* name : {"SyncDeviceSettingsContext", "CreateDeviceContext", "GetSgeeFileContext",
                             "GetUserDeviceContext"}) {
        Ridodu::ChainFactory factory = Ridodu::findChain(name);
        ASSERT_TRUE(factory) << name;
        auto chain = factory();
        EXPECT_EQ(chain->getID(), name);
        EXPECT_NE(chain.get(), factory().get());
    }
}

} // namespace
} // namespace tests_Web_test_web_sync_chain
