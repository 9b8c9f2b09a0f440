/*
 * Runs a chain of web operations as a state machine: operations are registered by ID, and
 * transitions map an operation's ID and return code to the next operation's ID. run starts at a
 * named operation and follows the transitions until an operation answers PENDING, which suspends
 * the chain, or until a code has no transition, which ends it through an ActivityContextException.
 * continue_ resumes a suspended chain from the operation that was pending. When a chain ends, the
 * exit function is called with a return code.
 */
#include "Tarvo/REST/ActivityContext.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/urdl/http.h"

namespace StateMachine {

namespace {

using Ridodu::StepSupport::tagOf;

} // namespace

void Operation::handleException(ContextDataPtr data, const std::string& where, const std::string& what)
{
    // The text goes through maskSecrets before it is logged; the data then carries HTTP 500 and
    // service code 3.
    TLOG_ERROR("[%s] %s %s Exception %s", tagOf(data).c_str(), getID().c_str(), where.c_str(),
               Tarvo::maskSecrets(what).c_str());
    if (data) {
        data->setHttpCode(std::error_code(500, urdl::http::error_category()), "");
        data->serviceCode = 3;
    }
}

ActivityContext::~ActivityContext()
{
    TLOG_DEBUG("%s", "~ActivityContext");
    clear();
}

void ActivityContext::setActivityExitFunction(ExitFunction function, bool enabled)
{
    mExitFunction = std::move(function);
    mExitEnabled = enabled;
}

void ActivityContext::registerOperation(const std::shared_ptr<Operation>& step)
{
    if (!step)
        throw ActivityContextException("Null pointer passed to registerOperation");
    // A second operation with the same ID replaces the first.
    mStates[step->getID()] = step;
}

void ActivityContext::registerTransition(const std::shared_ptr<Operation>& from, Ridodu::ReturnCode code,
                                         const std::shared_ptr<Operation>& to)
{
    if (!from || !to)
        throw ActivityContextException("Null pointer passed to registerTransition");
    // Each (operation, code) pair has one target; registering the pair again overwrites the
    // earlier target.
    mTransitions[{from->getID(), code}] = to->getID();
}

std::shared_ptr<Operation> ActivityContext::getOperation(const std::string& identifier) const
{
    const auto it = mStates.find(identifier);
    if (it == mStates.end())
        throw ActivityContextException("state \"" + identifier + "\" is not in the state registry");
    return it->second;
}

std::shared_ptr<Operation> ActivityContext::getNextOperation(const std::shared_ptr<Operation>& from,
                                                             Ridodu::ReturnCode code) const
{
    const std::string id = from->getID();
    const auto it = mTransitions.find({id, code});
    // A code with no registered transition is how a chain ends: run and continue_ catch this
    // exception and then call the exit function.
    if (it == mTransitions.end())
        throw ActivityContextException("transition \"" + std::to_string(static_cast<int32_t>(code)) +
                                       "\" is not in the transition registry for state \"" + id + "\"");
    return getOperation(it->second);
}

bool ActivityContext::loop(const ContextDataPtr& data, Ridodu::ReturnCode& last)
{
    for (int steps = 0;; ++steps) {
        // The cap stops a cycle of transitions that never reaches PENDING or an unregistered code;
        // reaching it sets service code 3 and returns false, so the chain ends.
        if (steps >= kMaxStepsPerRun) {
            TLOG_ERROR("[%s] %s: more than %d steps in one run, ending at %s", tagOf(data).c_str(), "run",
                       kMaxStepsPerRun, mCurrent->getID().c_str());
            if (data)
                data->serviceCode = 3;
            return false;
        }
        const Ridodu::ReturnCode code = mCurrent->run(data);
        if (code == Ridodu::PENDING)
            return true;
        // last is set before the lookup, so a code without a transition is still what run reports.
        // For example, OK followed by an unregistered error code leaves last as that error code.
        last = code;
        mCurrent = getNextOperation(mCurrent, code);
    }
}

Ridodu::ReturnCode ActivityContext::run(ContextDataPtr data, const std::string& start)
{
    Ridodu::ReturnCode last = Ridodu::GENERAL_ERROR;
    // Errors are recorded on the context's own data when it has some, and otherwise on the data
    // passed in.
    const ContextDataPtr& recorder = mContextData ? mContextData : data;
    try {
        mCurrent = getOperation(start);
        if (loop(data, last))
            return Ridodu::PENDING;
    } catch (const ActivityContextException& e) {
        TLOG_DEBUG("[%s] %s Exception: %s", tagOf(data).c_str(), "run", e.what());
    } catch (const Ridodu::RidoduException& e) {
        if (recorder)
            recorder->setHttpCode(e.code(), e.body());
    }
    // run calls the exit function only when it is enabled; continue_ calls it whenever one is set.
    if (mExitEnabled && mExitFunction)
        mExitFunction(mContextData, last, "", "");
    return last;
}

void ActivityContext::continue_(const std::string& identifier, Ridodu::ReturnCode code)
{
    // A resume with PENDING leaves the chain suspended and calls nothing.
    if (code == Ridodu::PENDING)
        return;
    try {
        mCurrent = getNextOperation(getOperation(identifier), code);
        Ridodu::ReturnCode last = code;
        if (loop(mContextData, last))
            return;
    } catch (const ActivityContextException& e) {
        TLOG_DEBUG("%s Exception: %s  mctx.use_count(%d)", "continue_", e.what(),
                   static_cast<int>(mContextData.use_count()));
    } catch (const Ridodu::RidoduException& e) {
        if (mContextData)
            mContextData->setHttpCode(e.code(), e.body());
    }
    // The exit function gets the code the chain was resumed with, not the last code the loop
    // reached.
    if (mExitFunction)
        mExitFunction(mContextData, code, "", "");
}

void ActivityContext::clear()
{
    TLOG_DEBUG("%s", "clear");
}

} // namespace StateMachine
