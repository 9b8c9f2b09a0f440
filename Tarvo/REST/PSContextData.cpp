/*
 * Holds the shared state of one synchronisation run: the connection it uses, the rule and route
 * answers with counters of outstanding requests, a log counter, the processed statuses and the
 * first HTTP failure. All of these are read and written under one mutex. The counters rise by a
 * batch amount and fall by one per call, and each falling call returns the count after the change.
 * The HTTP result keeps the first failure until clearHttpCode. ActivityContextData's writeJsonMove
 * does nothing, while this class writes the move as a zipped JSON file.
 */
#include "Tarvo/REST/PSContextData.h"

#include <cstdio>
#include <exception>
#include <fstream>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/Common/Zipper.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"

namespace StateMachine {

ActivityContextData::~ActivityContextData()
{
    TLOG_DEBUG("%s", "~ActivityContextData");
}

// The base version ignores its arguments and writes no move file.
void ActivityContextData::writeJsonMove(const std::string&, const std::string&, bool) {}

} // namespace StateMachine

namespace Ridodu {

// The connection is shared, and getPVConnection hands out this same one.
PSContextData::PSContextData(std::shared_ptr<PVConn> connection) : mConnection(std::move(connection)) {}

PSContextData::~PSContextData()
{
    TLOG_DEBUG("%s", "~PSContextData");
}

std::string PSContextData::tag() const
{
    // The user tag is masked on every read, so log lines built with tag() never carry it as
    // stored.
    return Tarvo::maskSecrets(userTag);
}

void PSContextData::addRuleResponse(const std::string& name, const ptree& tree)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A later answer under the same name replaces the earlier one.
    mRuleAnswers[name] = tree;
}

PSContextData::ptree& PSContextData::getRuleTree(const std::string& uri)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] inserts an empty tree for an unknown uri, so the lookup never fails but adds an
    // entry.
    return mRuleAnswers[uri];
}

void PSContextData::ruleCounterUp(int32_t amount)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // `amount` lets one call count a batch of requests, while ruleCounterDown removes one per
    // call.
    mRuleCounter += amount;
    TLOG_DEBUG("[%s] %s, mruleCtr= %d", tag().c_str(), "ruleCounterUp", mRuleCounter);
}

int32_t PSContextData::ruleCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    --mRuleCounter;
    TLOG_DEBUG("[%s] %s, mruleCtr= %d", tag().c_str(), "ruleCounterDown", mRuleCounter);
    // The count after the decrement is read under the same lock, so no other change can come
    // between the two.
    return mRuleCounter;
}

int32_t PSContextData::getRuleCounter()
{
    std::lock_guard<std::mutex> lock(mMutex);
    TLOG_DEBUG("[%s] %s, mruleCtr= %d", tag().c_str(), "getRuleCounter", mRuleCounter);
    return mRuleCounter;
}

void PSContextData::setProcessedRulesStatus(ReturnCode status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mProcessedRulesStatus = status;
}

ReturnCode PSContextData::getProcessedRulesStatus()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProcessedRulesStatus;
}

void PSContextData::setLogCounter(int32_t count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLogCounter = count;
}

int32_t PSContextData::logCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns the value after the decrement, counting down from the value setLogCounter gave.
    return --mLogCounter;
}

void PSContextData::newMoveSynced()
{
    // syncedMoveCounter may be null, and then moves are not counted.
    if (syncedMoveCounter)
        ++*syncedMoveCounter;
}

void PSContextData::writeJsonMove(const std::string& basePath, const std::string& move, bool enabled)
{
    // A disabled write returns before touching the file system.
    if (!enabled)
        return;
    const std::string jsonPath = basePath + ".json";
    try {
        {
            std::ofstream out(jsonPath, std::ios::binary | std::ios::trunc);
            out << move << "\n";
            out.close();
            if (!out)
                throw std::runtime_error("cannot write " + Tarvo::maskSecrets(jsonPath));
        }
        // The archive is basePath plus ".zip" with the JSON file as its entry; a failure to add it
        // is logged, not thrown.
        Zipper::Zipper zipper(basePath + ".zip");
        if (zipper.addFileToArchive(jsonPath) != 0)
            TLOG_ERROR("[%s] %s writeJsonMove: failed to create move archive for %s", tag().c_str(),
                       "writeJsonMove", Tarvo::maskSecrets(basePath).c_str());
        else
            TLOG_DEBUG("[%s] %s: wrote move json data %s.zip", tag().c_str(), "writeJsonMove",
                       Tarvo::maskSecrets(basePath).c_str());
        // The JSON file is removed on both paths, so only the archive remains.
        std::remove(jsonPath.c_str());
    } catch (const std::exception& e) {
        std::remove(jsonPath.c_str());
        TLOG_ERROR("[%s] %s: Caught exception: %s", tag().c_str(), "writeJsonMove", e.what());
    }
}

void PSContextData::saveRouteResponse(const std::string& uri, const RouteInfo& info)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRouteAnswers[uri] = info;
}

void PSContextData::saveRoutePointsResponse(const std::string& uri, const ptree& points)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mRouteAnswers.find(uri);
    // Points for a uri with no saved route are dropped, so saveRouteResponse must come first.
    if (it != mRouteAnswers.end())
        it->second.points = points;
}

PSContextData::RouteMap& PSContextData::getSavedRouteResponses()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRouteAnswers;
}

void PSContextData::routeCounterUp(int32_t amount)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRouteCounter += amount;
    TLOG_DEBUG("[%s] %s, mrouteCtr= %d", tag().c_str(), "routeCounterUp", mRouteCounter);
}

int32_t PSContextData::routeCounterDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    --mRouteCounter;
    TLOG_DEBUG("[%s] %s, mrouteCtr= %d", tag().c_str(), "routeCounterDown", mRouteCounter);
    return mRouteCounter;
}

void PSContextData::setProcessedRoutesStatus(ReturnCode status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mProcessedRoutesStatus = status;
}

ReturnCode PSContextData::getProcessedRoutesStatus()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProcessedRoutesStatus;
}

std::shared_ptr<PVConn> PSContextData::getPVConnection()
{
    return mConnection;
}

void PSContextData::setPVConnCallback(ConnectionCallback) {}

void PSContextData::setHttpCode(const std::error_code& code, const std::string& details)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Example: a first call with a non-HTTP error such as a connection failure keeps that error as
    // the failure cause and records HTTP 500. A later failure is ignored until clearHttpCode, and
    // a zero code never changes anything.
    if (code.value() == 0 || mHttpResult.value() != 0)
        return;
    mFailureCause = code;
    if (urdl::http::is_http_category(code.category()))
        mHttpResult = code;
    else
        mHttpResult = std::error_code(500, urdl::http::error_category());
    mHttpErrorDetails = details;
}

std::error_code PSContextData::getHttpCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHttpResult;
}

std::error_code PSContextData::getFailureCause()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailureCause;
}

std::string PSContextData::getHttpErrorDetails()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHttpErrorDetails;
}

void PSContextData::clearHttpCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Both are reset to zero, which setHttpCode reads as no failure recorded.
    mHttpResult = std::error_code(0, std::system_category());
    mFailureCause = std::error_code(0, std::system_category());
    mHttpErrorDetails.clear();
}

} // namespace Ridodu
