// The operation-chain engine driven by scripted steps: transitions, waiting
// and resuming, endings, failures, nesting, bounded cycles and that a
// finished call frees every chain, step and blackboard.

#include <atomic>
#include <deque>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/urdl/http.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_activity_context {
using Ridodu::ReturnCode;
using StateMachine::ActivityContext;
using StateMachine::ActivityContextException;
using StateMachine::ContextDataPtr;
using StateMachine::Operation;

namespace {

// Each counter is raised in a constructor and lowered in a destructor.
// NestedChainsAndTheirLifetime expects both back at zero once every chain and step is dropped.
std::atomic<int> gLiveSteps{0};
std::atomic<int> gLiveChains{0};

// A step that returns its scripted codes in turn (the last one repeats), or
// throws what it is told to.
class ScriptedStep : public Operation {
public:
    // codes must hold at least one entry, because run reads front() unconditionally.
    ScriptedStep(std::string id, std::deque<ReturnCode> codes) : mId(std::move(id)), mCodes(std::move(codes))
    {
        ++gLiveSteps;
    }
    ~ScriptedStep() override { --gLiveSteps; }
    std::string getID() const override { return mId; }
    // The action runs before a code is read, so an action that throws leaves the scripted codes
    // untouched. A code is popped only while more than one remain: {NOT_FOUND} answers NOT_FOUND
    // on every run, and {OK, PENDING} answers OK, then PENDING from then on.
    ReturnCode run(ContextDataPtr data) override
    {
        ++runs;
        if (action)
            action(data);
        const ReturnCode code = mCodes.front();
        if (mCodes.size() > 1)
            mCodes.pop_front();
        return code;
    }
    // Hands the given code back unchanged, so a resumed chain follows the code it was resumed
    // with.
    ReturnCode response(ContextDataPtr, ReturnCode code, const std::string&, const std::string&) override
    {
        return code;
    }
    // Public so that a test can script a side effect and count the calls after the chain has run.
    int runs = 0;
    std::function<void(ContextDataPtr)> action;

private:
    std::string mId;
    std::deque<ReturnCode> mCodes;
};

// A chain class as the web operations build them: itself a step.
class TestChain : public ActivityContext, public Operation, public std::enable_shared_from_this<TestChain> {
public:
    using Setup = std::function<void(TestChain&)>;
    // The setup is only stored here; init calls it on each run, so the registrations and the start
    // step are rebuilt every time.
    TestChain(std::string id, Setup setup) : mId(std::move(id)), mSetup(std::move(setup)) { ++gLiveChains; }
    ~TestChain() override { --gLiveChains; }

    void init() override { mSetup(*this); }
    std::string getID() const override { return mId; }
    using ActivityContext::run;
    // The setup run by init must call setStart, because the engine starts from mCurrent's ID. A
    // chain built with a null setup therefore needs setSetup before run. The blackboard is stored
    // before init so that the setup and later async answers can reach it.
    ReturnCode run(ContextDataPtr data) override
    {
        mContextData = data;
        init();
        data->setPVConnCallback([](ReturnCode, const std::string&, const std::string&, const std::error_code&) {});
        return ActivityContext::run(data, mCurrent->getID());
    }
    // Counts the call and resumes at the current step with the code. NestedChainsAndTheirLifetime
    // expects an inner chain's exit during a synchronous run not to arrive here.
    ReturnCode response(ContextDataPtr, ReturnCode code, const std::string&, const std::string&) override
    {
        ++responses;
        continue_(mCurrent->getID(), code);
        return code;
    }
    // The transport error and body are recorded on the blackboard first. The current step then
    // turns the answer into a code, and the chain continues from that step with it.
    void async_response(ReturnCode code, const std::string& status, const std::string& body,
                        const std::error_code& error) override
    {
        mContextData->setHttpCode(error, body);
        continue_(mCurrent->getID(), mCurrent->response(mContextData, code, status, body));
    }
    // Meant to be called inside the setup, to pick the step the run starts from.
    void setStart(const std::shared_ptr<Operation>& step) { mCurrent = step; }
    void setSetup(Setup setup) { mSetup = std::move(setup); }
    int responses = 0;

private:
    std::string mId;
    Setup mSetup;
};

std::shared_ptr<ScriptedStep> step(const std::string& id, std::deque<ReturnCode> codes)
{
    return std::make_shared<ScriptedStep>(id, std::move(codes));
}

// status and body start as "unset", which shows whether the exit function wrote empty strings or
// never ran.
struct ExitRecord {
    int calls = 0;
    ReturnCode code = Ridodu::OK;
    std::string status = "unset";
    std::string body = "unset";
};

// The lambda holds a reference to record, which must outlive every exit the chain can still take.
ActivityContext::ExitFunction recordExit(ExitRecord& record)
{
    return [&record](ContextDataPtr, ReturnCode code, const std::string& status, const std::string& body) {
        ++record.calls;
        record.code = code;
        record.status = status;
        record.body = body;
    };
}

// Each test gets a fresh blackboard, TRACE capture and the credential check at teardown.
class ChainTest : public WebTest::TracedTest {
protected:
    std::shared_ptr<Ridodu::PSContextData> data = std::make_shared<Ridodu::PSContextData>();
};

// B's PENDING halts the run with that code and leaves B as the current step. continue_ with
// PENDING keeps waiting. continue_ with OK takes B's transition to C, which runs once; C's code
// has no transition, so the chain ends and its exit runs once.
TEST_F(ChainTest, PendingThenContinue)
{
    auto a = step("A", {Ridodu::OK});
    auto b = step("B", {Ridodu::PENDING});
    auto c = step("C", {Ridodu::NOT_FOUND});
    auto chain = std::make_shared<TestChain>("Chain", [&](TestChain& ch) {
        ch.registerOperation(a);
        ch.registerOperation(b);
        ch.registerOperation(c);
        ch.registerTransition(a, Ridodu::OK, b);
        ch.registerTransition(b, Ridodu::OK, c);
        ch.setStart(a);
    });
    ExitRecord exit;
    chain->setActivityExitFunction(recordExit(exit), true);
    EXPECT_EQ(chain->run(data), Ridodu::PENDING);
    EXPECT_EQ(chain->currentOperation(), b);
    EXPECT_EQ(exit.calls, 0);

    chain->continue_("B", Ridodu::PENDING);
    EXPECT_EQ(c->runs, 0);
    EXPECT_EQ(exit.calls, 0);

    chain->continue_("B", Ridodu::OK);
    EXPECT_EQ(c->runs, 1);
    EXPECT_EQ(exit.calls, 1);
    EXPECT_EQ(exit.code, Ridodu::OK); // the code continue_ was given
    EXPECT_EQ(exit.status, "");
    EXPECT_EQ(exit.body, "");
}

TEST_F(ChainTest, EndingsAndRegistry)
{
    // No transition for the returned code: the chain ends with it, even when
    // the step has transitions for other codes.
    auto a = step("A", {Ridodu::OK});
    // B's CONFLICT matches no transition, since only NOT_FOUND has one. run therefore returns
    // CONFLICT, the exit function receives it, and Other never runs.
    auto b = step("B", {Ridodu::CONFLICT});
    auto other = step("Other", {Ridodu::OK});
    auto chain = std::make_shared<TestChain>("Chain", [&](TestChain& ch) {
        ch.registerOperation(a);
        ch.registerOperation(b);
        ch.registerOperation(other);
        ch.registerTransition(a, Ridodu::OK, b);
        ch.registerTransition(b, Ridodu::NOT_FOUND, other);
        ch.setStart(a);
    });
    ExitRecord exit;
    chain->setActivityExitFunction(recordExit(exit), true);
    EXPECT_EQ(chain->run(data), Ridodu::CONFLICT);
    EXPECT_EQ(exit.calls, 1);
    EXPECT_EQ(exit.code, Ridodu::CONFLICT);
    EXPECT_EQ(exit.status, "");
    EXPECT_EQ(exit.body, "");
    EXPECT_EQ(other->runs, 0);
    EXPECT_EQ(WebTest::LogCapture::instance().count(
                  "transition \"6\" is not in the transition registry for state \"B\""),
              1u);

    // A transition to an unregistered step ends with the code that took it.
    auto ghost = step("Ghost", {Ridodu::OK});
    auto lone = step("Lone", {Ridodu::TIMEOUT});
    auto broken = std::make_shared<TestChain>("Broken", [&](TestChain& ch) {
        ch.registerOperation(lone);
        ch.registerTransition(lone, Ridodu::TIMEOUT, ghost);
        ch.setStart(lone);
    });
    // Lone's TIMEOUT leads to Ghost, which was never registered. The lookup fails and run returns
    // TIMEOUT, the code that took the transition.
    EXPECT_EQ(broken->run(data), Ridodu::TIMEOUT);
    EXPECT_EQ(WebTest::LogCapture::instance().count("state \"Ghost\" is not in the state registry"), 1u);

    // Same identifier or same (identifier, code): the later one replaces.
    auto first = step("X", {Ridodu::OK});
    auto second = step("X", {Ridodu::FORBIDDEN});
    auto y = step("Y", {Ridodu::OK});
    auto z = step("Z", {Ridodu::UNAVAILABLE});
    // X is registered twice and the second step is kept. The second transition for (X, FORBIDDEN)
    // replaces Y with Z, and Z's UNAVAILABLE has no transition, so it becomes the result.
    auto replaced = std::make_shared<TestChain>("Replaced", [&](TestChain& ch) {
        ch.registerOperation(first);
        ch.registerOperation(second);
        ch.registerOperation(y);
        ch.registerOperation(z);
        ch.registerTransition(second, Ridodu::FORBIDDEN, y);
        ch.registerTransition(second, Ridodu::FORBIDDEN, z);
        ch.setStart(second);
    });
    EXPECT_EQ(replaced->run(data), Ridodu::UNAVAILABLE);
    EXPECT_EQ(replaced->getOperation("X"), second);
    EXPECT_EQ(first->runs, 0);
    EXPECT_EQ(y->runs, 0);
    EXPECT_EQ(z->runs, 1);
}

TEST_F(ChainTest, ExceptionTexts)
{
    // The setup registers nothing and run is never called, so every lookup below misses.
    auto chain = std::make_shared<TestChain>("Chain", [](TestChain&) {});
    auto a = step("A", {Ridodu::OK});
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[&] { chain->registerOperation(nullptr); }, "Null pointer passed to registerOperation"},
        {[&] { chain->registerTransition(a, Ridodu::OK, nullptr); }, "Null pointer passed to registerTransition"},
        {[&] { chain->registerTransition(nullptr, Ridodu::OK, a); }, "Null pointer passed to registerTransition"},
        {[&] { chain->getOperation("Missing"); }, "state \"Missing\" is not in the state registry"},
        {[&] { chain->getNextOperation(a, Ridodu::TIMEOUT); },
         "transition \"5\" is not in the transition registry for state \"A\""},
    };
    // An exception of another type is not caught here and fails the test as it is thrown.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const ActivityContextException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST_F(ChainTest, FailuresOfSteps)
{
    // A RidoduException ends the chain and is recorded with its body; the
    // chain's code is the one of the step before.
    auto a = step("A", {Ridodu::OK});
    auto thrower = step("Thrower", {Ridodu::OK});
    thrower->action = [](ContextDataPtr) {
        throw Ridodu::RidoduException(std::make_error_code(std::errc::invalid_argument), "invalid url");
    };
    auto chain = std::make_shared<TestChain>("Chain", [&](TestChain& ch) {
        ch.registerOperation(a);
        ch.registerOperation(thrower);
        ch.registerTransition(a, Ridodu::OK, thrower);
        ch.setStart(a);
    });
    // Thrower throws before it returns a code, so the chain ends with A's OK. The RidoduException
    // becomes HTTP 500 in urdl's category, with its text as the details.
    EXPECT_EQ(chain->run(data), Ridodu::OK);
    EXPECT_EQ(data->getHttpCode(), std::error_code(500, urdl::http::error_category()));
    EXPECT_EQ(data->getHttpErrorDetails(), "invalid url");

    // Anything else reaches the caller of run.
    auto bad = step("Bad", {Ridodu::OK});
    bad->action = [](ContextDataPtr) { throw std::logic_error("bug in a step"); };
    auto failing = std::make_shared<TestChain>("Failing", [&](TestChain& ch) {
        ch.registerOperation(bad);
        ch.setStart(bad);
    });
    EXPECT_THROW(failing->run(data), std::logic_error);

    // The common reaction of a step to an exception it caught.
    auto fresh = std::make_shared<Ridodu::PSContextData>();
    fresh->serviceCode = 0;
    fresh->userTag = "***";
    // Sets serviceCode to 3, records HTTP 500 and logs one line: the user tag in brackets, the
    // step ID, the place, "Exception" and the text.
    bad->handleException(fresh, "run", "parse error");
    EXPECT_EQ(fresh->serviceCode, 3);
    EXPECT_EQ(fresh->getHttpCode(), std::error_code(500, urdl::http::error_category()));
    EXPECT_EQ(WebTest::LogCapture::instance().count("[***] Bad run Exception parse error"), 1u);
}

TEST_F(ChainTest, CycleEndsAfterBoundedSteps)
{
    // The settings chain's 404 -> create -> get loop, reduced to two steps.
    auto get = step("GetUserDevice", {Ridodu::NOT_FOUND});
    auto create = step("CreateUserDevice", {Ridodu::OK});
    auto chain = std::make_shared<TestChain>("SyncDeviceSettingsContext", [&](TestChain& ch) {
        ch.registerOperation(get);
        ch.registerOperation(create);
        ch.registerTransition(get, Ridodu::NOT_FOUND, create);
        ch.registerTransition(create, Ridodu::OK, get);
        ch.setStart(get);
    });
    // Starts at 0, so the 3 checked below can only come from the step cap.
    data->serviceCode = 0;
    // GetUserDevice answers NOT_FOUND on every run and CreateUserDevice answers OK, so the two
    // alternate. The engine stops once the runs reach kMaxStepsPerRun in total, marks the call
    // failed and logs once.
    chain->run(data);
    EXPECT_EQ(get->runs + create->runs, ActivityContext::kMaxStepsPerRun);
    EXPECT_EQ(data->serviceCode, 3);
    EXPECT_EQ(WebTest::LogCapture::instance().count("more than 64 steps"), 1u);
}

TEST_F(ChainTest, NestedChainsAndTheirLifetime)
{
    std::weak_ptr<TestChain> outerWeak;
    std::weak_ptr<TestChain> innerWeak;
    std::weak_ptr<Ridodu::PSContextData> dataWeak = data;
    {
        auto after = step("AfterInner", {Ridodu::OK});
        auto before = step("BeforeInner", {Ridodu::OK});
        auto innerStep = step("InnerStep", {Ridodu::ACCEPTED});
        // Built without a setup; setSetup below adds it once inner exists, because the setup
        // captures inner.
        auto outer = std::make_shared<TestChain>("Outer", nullptr);
        // InnerStep's ACCEPTED has no transition inside Inner, so Inner ends with ACCEPTED.
        auto inner = std::make_shared<TestChain>("Inner", [innerStep](TestChain& ch) {
            ch.registerOperation(innerStep);
            ch.setStart(innerStep);
        });
        outerWeak = outer;
        innerWeak = inner;
        outer->setSetup([before, inner, after](TestChain& ch) {
            ch.registerOperation(before);
            ch.registerOperation(inner);
            ch.registerOperation(after);
            ch.registerTransition(before, Ridodu::OK, inner);
            // The inner chain's result is the outer step's code.
            ch.registerTransition(inner, Ridodu::ACCEPTED, after);
            // Runs inside init during outer's run, when a shared_ptr already owns outer, so
            // shared_from_this succeeds. exitTo does not keep outer alive (see the next test), so
            // the setup capturing inner and inner's exit pointing back at outer form no ownership
            // cycle.
            inner->setActivityExitFunction(ActivityContext::exitTo(ch.shared_from_this()), false);
            ch.setStart(before);
        });
        EXPECT_EQ(outer->run(data), Ridodu::OK);
        EXPECT_EQ(innerStep->runs, 1);
        EXPECT_EQ(after->runs, 1);
        EXPECT_EQ(outer->responses, 0); // exit flag off inside a synchronous run
        EXPECT_GT(gLiveSteps.load(), 0);
    }
    // Drops the fixture's reference. The checks below then show that no chain, step or lambda
    // still owns the blackboard or one another.
    data.reset();
    EXPECT_TRUE(outerWeak.expired());
    EXPECT_TRUE(innerWeak.expired());
    EXPECT_TRUE(dataWeak.expired());
    EXPECT_EQ(gLiveSteps.load(), 0);
    EXPECT_EQ(gLiveChains.load(), 0);
}

TEST_F(ChainTest, ExitToDoesNotKeepTheOuterChainAlive)
{
    auto innerStep = step("InnerStep", {Ridodu::OK});
    auto inner = std::make_shared<TestChain>("Inner", [innerStep](TestChain& ch) {
        ch.registerOperation(innerStep);
        ch.setStart(innerStep);
    });
    std::weak_ptr<TestChain> outerWeak;
    {
        auto outer = std::make_shared<TestChain>("Outer", [](TestChain&) {});
        outerWeak = outer;
        // This block holds the only owner of outer, so outer is destroyed at its end even though
        // inner's exit function refers to it.
        inner->setActivityExitFunction(ActivityContext::exitTo(outer), true);
    }
    EXPECT_TRUE(outerWeak.expired());
    EXPECT_EQ(inner->run(data), Ridodu::OK); // the exit function finds no outer chain
}

TEST_F(ChainTest, ChainCallsTheStandInTwice)
{
    // Both routes require kAllCredentials. These are real requests logged at TRACE, and TearDown
    // checks that no captured line shows a credential.
    TestSupport::WebStandIn server;
    server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
    server.on("GET", "/members/private", TestSupport::StandInReply::text(200, "{\"member\":\"m\"}"),
              TestSupport::WebStandIn::kAllCredentials);
    server.on("GET", "/rules/private", TestSupport::StandInReply::text(200, "[]"),
              TestSupport::WebStandIn::kAllCredentials);
    auto conn = std::make_shared<Ridodu::PVConn>(server.baseUrl());
    conn->setAppkey(WebTest::kAppKey);
    conn->setUserkey(WebTest::kUserKey);
    conn->setUser(WebTest::kEmail);
    auto board = std::make_shared<Ridodu::PSContextData>(conn);
    board->userTag = "***";

    auto member = step("GetMember", {Ridodu::OK});
    // Each action makes its request through the blackboard's connection and maps the client's code
    // to serviceCode: 0 for OK, 3 otherwise. The step's own scripted OK still drives the
    // transition.
    member->action = [](ContextDataPtr d) {
        std::string json;
        const ReturnCode rc = d->getPVConnection()->getMember(json);
        d->memberAnswer = json;
        d->serviceCode = rc == Ridodu::OK ? 0 : 3;
    };
    auto rules = step("GetRules", {Ridodu::OK});
    rules->action = [](ContextDataPtr d) {
        std::string json;
        d->serviceCode = d->getPVConnection()->getRules(json, "") == Ridodu::OK ? 0 : 3;
    };
    auto chain = std::make_shared<TestChain>("MemberChain", [&](TestChain& ch) {
        ch.registerOperation(member);
        ch.registerOperation(rules);
        ch.registerTransition(member, Ridodu::OK, rules);
        ch.setStart(member);
    });
    chain->run(board);
    // One request per step: GetMember, then GetRules, each run once.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(board->memberAnswer, "{\"member\":\"m\"}");
    EXPECT_EQ(board->serviceCode, 0);
}

} // namespace
} // namespace tests_Web_test_activity_context
