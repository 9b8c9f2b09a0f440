#pragma once

// The one base of every web sync chain. A chain class is nothing but its
// table: its name, the steps it registers (start first), the transitions
// between them and the blackboard flag it sets before it runs. The base
// builds the chain from that table on every run, so a chain object run twice
// uses fresh steps and nested chains each time, and no call reuses what an
// earlier call left behind.
//
// A nested chain is an ordinary step of its parent's table. Its exit
// function is stored disabled: a nested chain that ends hands its code back
// through the parent's engine, never by calling into the parent.
//
// Runs synchronously on the calling thread; no locks of its own. The chain
// keeps the blackboard of its last run; the blackboard keeps nothing of the
// chain, so releasing the chain and the caller's blackboard frees both.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

class PSContextData;

struct ChainTable {
    // Builds one fresh step (an operation or a nested chain).
    using StepFactory = std::function<std::shared_ptr<StateMachine::Operation>()>;
    struct Transition {
        const char* from;
        ReturnCode code;
        const char* to;
    };

    // The class name without namespace: getID() and the log lines.
    const char* name;
    // In registration order; the first one starts the chain.
    std::vector<StepFactory> steps;
    std::vector<Transition> transitions;
    // Sets the blackboard's "full" flag before the chain starts, so that its
    // fetch asks for the whole user-device document.
    bool setsFullSettings = false;
    // The chain's response log line ends with "RetCode(n)".
    bool responseLogsCode = false;
    // The chain's response resumes the chain from its current step.
    bool responseResumes = false;
};

template <typename Step>
ChainTable::StepFactory step()
{
    return [] { return std::static_pointer_cast<StateMachine::Operation>(std::make_shared<Step>()); };
}

class WebSyncChain : public StateMachine::ActivityContext,
                     public StateMachine::Operation,
                     public std::enable_shared_from_this<WebSyncChain> {
public:
    explicit WebSyncChain(const ChainTable& table);
    ~WebSyncChain() override;
    WebSyncChain(const WebSyncChain&) = delete;
    WebSyncChain& operator=(const WebSyncChain&) = delete;

    // Builds and registers the table's steps and transitions and makes the
    // start step current. A table naming a step it does not build is a
    // programming fault: StateMachine::ActivityContextException.
    void init() override;
    void async_response(ReturnCode code, const std::string& status, const std::string& body,
                        const std::error_code& error) override;

    std::string getID() const override;
    // Runs the whole chain on `data` and returns the code it ended with.
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;

    const ChainTable& table() const { return mTable; }

protected:
    using StateMachine::ActivityContext::run;

private:
    const ChainTable& mTable;
};

// Registers every web sync chain class under its name with the chain
// registry (Tarvo/REST/ChainRegistry.h), where the web service facade finds
// them. Called by the library's start-up; calling it again changes nothing.
void registerWebSyncChains();

} // namespace Ridodu
