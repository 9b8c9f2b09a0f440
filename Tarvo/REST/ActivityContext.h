#pragma once

// The operation-chain engine. A web service call runs as a chain of steps
// (Operation), each making at most one request; the chain runs a step, looks
// up the transition registered for (step identifier, returned code) and goes
// on with the step it names, until a step returns PENDING or no transition
// exists. A chain is itself a step: chain classes derive from both
// ActivityContext and Operation, so chains nest.
//
// No threads and no locks of its own: a chain runs on the thread that calls
// run(); one chain object must not run on two threads at once.
//
// Ownership: a chain owns its steps (nested chains included) through its
// state registry. Nothing points back owningly: an inner chain's exit
// function reaches its outer chain through a weak reference (exitTo), so a
// chain is freed as soon as its caller lets go of it.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "Tarvo/REST/ActivityContextData.h"
#include "Tarvo/REST/ReturnCode.h"

namespace StateMachine {

using ContextDataPtr = std::shared_ptr<ActivityContextData>;

class ActivityContextException : public std::exception {
public:
    explicit ActivityContextException(std::string message) : mMessage(std::move(message)) {}
    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};

class Operation {
public:
    virtual ~Operation() = default;
    // The step's class name; a chain holds at most one step per identifier.
    virtual std::string getID() const = 0;
    virtual Ridodu::ReturnCode run(ContextDataPtr data) = 0;
    virtual Ridodu::ReturnCode response(ContextDataPtr data, Ridodu::ReturnCode code, const std::string& status,
                                        const std::string& body) = 0;
    // A step's reaction to an exception it caught: an ERROR line, HTTP 500
    // recorded (unless a failure was recorded before) and service code 3.
    virtual void handleException(ContextDataPtr data, const std::string& where, const std::string& what);
};

class ActivityContext {
public:
    using ExitFunction =
        std::function<void(ContextDataPtr, Ridodu::ReturnCode, const std::string&, const std::string&)>;

    // Steps one run or resume takes at most. A chain whose transitions form a
    // cycle (a settings chain that keeps getting 404 after creating the
    // device) ends there with service code 3 instead of looping for ever.
    static constexpr int kMaxStepsPerRun = 64;

    virtual ~ActivityContext();

    virtual void init() = 0;
    virtual void setActivityExitFunction(ExitFunction function, bool enabled);
    virtual Ridodu::ReturnCode run(ContextDataPtr data, const std::string& start);
    virtual void async_response(Ridodu::ReturnCode code, const std::string& status, const std::string& body,
                                const std::error_code& error) = 0;

    void registerOperation(const std::shared_ptr<Operation>& step);
    void registerTransition(const std::shared_ptr<Operation>& from, Ridodu::ReturnCode code,
                            const std::shared_ptr<Operation>& to);
    std::shared_ptr<Operation> getOperation(const std::string& identifier) const;
    std::shared_ptr<Operation> getNextOperation(const std::shared_ptr<Operation>& from, Ridodu::ReturnCode code) const;
    void continue_(const std::string& identifier, Ridodu::ReturnCode code);
    void clear();

    const std::shared_ptr<Operation>& currentOperation() const { return mCurrent; }
    void setContextData(ContextDataPtr data) { mContextData = std::move(data); }
    const ContextDataPtr& contextData() const { return mContextData; }

    // An exit function that hands the inner chain's end to `outer`'s
    // response without keeping `outer` alive.
    template <typename Chain>
    static ExitFunction exitTo(const std::shared_ptr<Chain>& outer)
    {
        std::weak_ptr<Chain> weak = outer;
        return [weak](ContextDataPtr data, Ridodu::ReturnCode code, const std::string& status,
                      const std::string& body) {
            if (std::shared_ptr<Chain> chain = weak.lock())
                chain->response(std::move(data), code, status, body);
        };
    }

protected:
    std::shared_ptr<Operation> mCurrent;
    ExitFunction mExitFunction;
    ContextDataPtr mContextData;
    bool mExitEnabled = false;
    std::map<std::string, std::shared_ptr<Operation>> mStates;
    std::map<std::pair<std::string, Ridodu::ReturnCode>, std::string> mTransitions;

private:
    // Runs steps from mCurrent, keeping in `last` the code of the last step
    // whose run completed; true when a step is left waiting (PENDING).
    bool loop(const ContextDataPtr& data, Ridodu::ReturnCode& last);
};

} // namespace StateMachine
