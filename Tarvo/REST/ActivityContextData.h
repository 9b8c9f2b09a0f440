#pragma once

// The blackboard that every step of one web service call shares: the
// device's identity, the caller's inputs, the answers of earlier requests,
// counters of outstanding requests, the service code the facade returns and
// the first failure of the call. One blackboard serves exactly one call.
//
// The plain fields are set by the facade before the chain runs and are not
// guarded; the counters, statuses, saved answers and the HTTP result are
// guarded by the implementation's lock (PSContextData).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {
class PVConn;
}

namespace StateMachine {

class ActivityContextData {
public:
    using ptree = boost::property_tree::ptree;
    using ConnectionCallback =
        std::function<void(Ridodu::ReturnCode, const std::string&, const std::string&, const std::error_code&)>;

    // One saved route answer. Ascent and descent are whole metres as the
    // device stores them; kUnknownAltitude when the route gives none.
    struct RouteInfo {
        static constexpr uint16_t kUnknownAltitude = 65535;
        std::string uri;
        std::string name;
        std::string lastModified;
        ptree points;
        int32_t distance = 0;
        uint16_t ascent = kUnknownAltitude;
        uint16_t descent = kUnknownAltitude;
    };
    using RouteMap = std::map<std::string, RouteInfo>;

    // A call that no step answers must not look like a success: the service
    // code starts at 3 (general error) and a step that succeeds sets 0.
    static constexpr int32_t kInitialServiceCode = 3;

    ActivityContextData() = default;
    virtual ~ActivityContextData();
    ActivityContextData(const ActivityContextData&) = delete;
    ActivityContextData& operator=(const ActivityContextData&) = delete;

    std::string model;
    std::string softwareVersion;
    std::string serial;
    bool full = false;
    bool zmlPresent = false;
    std::string satelliteFile;
    std::string ruleFilter;
    std::string ruleUri;
    std::string planAnswer;
    std::string memberAnswer;
    std::string requestBody;
    // Heads every log line of the call. The facade gives the masked form of
    // the user's e-mail address, never the address itself.
    std::string userTag;
    int32_t serviceCode = kInitialServiceCode;

    virtual void addRuleResponse(const std::string& name, const ptree& tree) = 0;
    virtual ptree& getRuleTree(const std::string& uri) = 0;
    virtual void ruleCounterUp(int32_t amount) = 0;
    virtual int32_t ruleCounterDown() = 0;
    virtual int32_t getRuleCounter() = 0;
    virtual void setProcessedRulesStatus(Ridodu::ReturnCode status) = 0;
    virtual Ridodu::ReturnCode getProcessedRulesStatus() = 0;
    virtual void setLogCounter(int32_t count) = 0;
    virtual int32_t logCounterDown() = 0;
    virtual void newMoveSynced() = 0;
    virtual void writeJsonMove(const std::string& basePath, const std::string& move, bool enabled);
    virtual void saveRouteResponse(const std::string& uri, const RouteInfo& info) = 0;
    virtual void saveRoutePointsResponse(const std::string& uri, const ptree& points) = 0;
    virtual RouteMap& getSavedRouteResponses() = 0;
    virtual void routeCounterUp(int32_t amount) = 0;
    virtual int32_t routeCounterDown() = 0;
    virtual void setProcessedRoutesStatus(Ridodu::ReturnCode status) = 0;
    virtual Ridodu::ReturnCode getProcessedRoutesStatus() = 0;
    virtual std::shared_ptr<Ridodu::PVConn> getPVConnection() = 0;
    virtual void setPVConnCallback(ConnectionCallback callback) = 0;
    // Keeps the first failure of the call (as an HTTP status) and its details.
    virtual void setHttpCode(const std::error_code& code, const std::string& details) = 0;
    virtual std::error_code getHttpCode() = 0;
    virtual std::string getHttpErrorDetails() = 0;

protected:
    std::error_code mHttpResult{0, std::system_category()};
    std::string mHttpErrorDetails;
};

} // namespace StateMachine
