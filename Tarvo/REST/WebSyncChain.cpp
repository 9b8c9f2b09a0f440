/*
 * Builds a chain's steps and transitions from its table on each run, starts the engine at the
 * first step, and sends each asynchronous answer to the current step, then resumes the engine with
 * the code that step returns. Everything runs on the caller's thread.
 */
#include "Tarvo/REST/WebSyncChain.h"

#include <map>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"

namespace Ridodu {

namespace {

// The blackboard's user tag with secrets masked for the log lines; empty when there is no
// blackboard.
std::string tagOf(const StateMachine::ContextDataPtr& data)
{
    return data ? Tarvo::maskSecrets(data->userTag) : std::string();
}

} // namespace

WebSyncChain::WebSyncChain(const ChainTable& table) : mTable(table) {}

WebSyncChain::~WebSyncChain()
{
    TLOG_DEBUG("%s", (std::string("~") + mTable.name).c_str());
}

std::string WebSyncChain::getID() const
{
    return mTable.name;
}

void WebSyncChain::init()
{
    std::map<std::string, std::shared_ptr<StateMachine::Operation>> built;
    std::shared_ptr<StateMachine::Operation> start;
    // Empty when the chain is not owned by a shared_ptr; then lock() fails and nested chains get
    // no exit function.
    std::weak_ptr<WebSyncChain> self = weak_from_this();
    for (const ChainTable::StepFactory& factory : mTable.steps) {
        std::shared_ptr<StateMachine::Operation> step = factory();
        if (auto nested = std::dynamic_pointer_cast<StateMachine::ActivityContext>(step)) {
            // Stored but disabled: the nested chain's end reaches this chain
            // only through this chain's own engine.
            if (std::shared_ptr<WebSyncChain> owner = self.lock())
                nested->setActivityExitFunction(exitTo(owner), false);
        }
        registerOperation(step);
        // Steps are found by ID; a later step with the same ID replaces the earlier one here,
        // although both were registered.
        built[step->getID()] = step;
        if (!start)
            start = step;
    }
    // Throws on an ID the table does not build, so a mistyped transition fails at once rather than
    // leaving a dead edge.
    auto find = [&built, this](const char* id) {
        auto it = built.find(id);
        if (it == built.end())
            throw StateMachine::ActivityContextException(std::string("chain ") + mTable.name +
                                                         " has no step \"" + id + "\"");
        return it->second;
    };
    for (const ChainTable::Transition& transition : mTable.transitions)
        registerTransition(find(transition.from), transition.code, find(transition.to));
    // Checked after the transitions: an empty table has no transitions, so the "no steps" message
    // is the one it reports.
    if (!start)
        throw StateMachine::ActivityContextException(std::string("chain ") + mTable.name + " has no steps");
    mCurrent = start;
}

ReturnCode WebSyncChain::run(StateMachine::ContextDataPtr data)
{
    setContextData(data);
    // Set before init so the fetch step built there sees the flag.
    if (mTable.setsFullSettings && data)
        data->full = true;
    init();
    if (data) {
        // Held weakly: the blackboard's callback never keeps the chain alive, and an answer that
        // arrives after the chain is gone is dropped.
        std::weak_ptr<WebSyncChain> self = weak_from_this();
        // The blackboard keeps no callback; answers always arrive inside a
        // step's own run.
        data->setPVConnCallback([self](ReturnCode code, const std::string& status, const std::string& body,
                                       const std::error_code& error) {
            if (std::shared_ptr<WebSyncChain> chain = self.lock())
                chain->async_response(code, status, body, error);
        });
    }
    return StateMachine::ActivityContext::run(data, mCurrent->getID());
}

ReturnCode WebSyncChain::response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string&,
                                  const std::string&)
{
    if (mTable.responseLogsCode)
        TLOG_TRACE("[%s] %s %s RetCode(%d) ", tagOf(data).c_str(), mTable.name, "response", static_cast<int>(code));
    else
        TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), mTable.name, "response");
    if (mTable.responseResumes && mCurrent)
        continue_(mCurrent->getID(), code);
    return code;
}

void WebSyncChain::async_response(ReturnCode code, const std::string& status, const std::string& body,
                                  const std::error_code& error)
{
    TLOG_TRACE("[%s] %s %s", tagOf(mContextData).c_str(), mTable.name, "async_response");
    if (!mContextData || !mCurrent)
        return;
    // Set first so the step's response can read the HTTP status; that step's code picks the next
    // transition.
    mContextData->setHttpCode(error, body);
    const ReturnCode next = mCurrent->response(mContextData, code, status, body);
    continue_(mCurrent->getID(), next);
}

} // namespace Ridodu
