#pragma once

// The blackboard of the web service's operation chains: the fields of
// ActivityContextData plus what the chains of device settings, rules, routes,
// moves and firmware need, the lock and the call's REST client.
//
// Lock: mMutex guards the counters, statuses, saved answers and the HTTP
// result; it is held for an operation's own work only, never while a request
// runs. getRuleTree, getSavedRouteResponses and getHttpCode hand out the
// guarded fields themselves: use them from the call's thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Tarvo/REST/ActivityContextData.h"

namespace Ridodu {

class PSContextData : public StateMachine::ActivityContextData {
public:
    explicit PSContextData(std::shared_ptr<PVConn> connection = nullptr);
    ~PSContextData() override;

    bool moveArchive = false;
    ptree* deviceTree = nullptr;
    ptree answerTree;
    bool lapMarkState = false;
    int* syncedMoveCounter = nullptr;
    ptree firmwareTree;
    unsigned char** firmwareImage = nullptr;
    uint32_t* firmwareImageLength = nullptr;
    std::string firmwareUri;
    std::string satelliteAnswer;
    // Set once a PUT of the user device went through: the web service has
    // then forgotten which settings were changed there, and its changes live
    // only in the caller's device tree until the device stores them.
    bool settingsTaken = false;
    // ... and its answer was lost: whether the service took them is not known.
    bool settingsUnanswered = false;
    // A part of the settings sync that the web could not give (see
    // StepSupport::leavePartOut) is left as the device holds it: the custom
    // modes with their sport modes and rules (a rule a custom mode names),
    // the planned moves, the member's values, the device's rule list.
    bool customModesLeftOut = false;
    // The routes did not all come or did not read: the device keeps its
    // routes and their waypoints as it holds them.
    bool routesLeftOut = false;
    // A web point lacks what the device needs of it: the device keeps its
    // points and routes as it holds them, and the web is sent nothing.
    bool pointsLeftOut = false;
    bool plansLeftOut = false;
    bool memberLeftOut = false;
    // The device's rule list could not be had, or the whole user device came
    // without its settings: the device rules are left as the device holds
    // them.
    bool deviceRulesLeftOut = false;
    // The fetch did not know the device and this call registered it: the
    // web's record was made just now from the device's own body, so what it
    // lacks of the device's content is nothing the web holds.
    bool registered = false;
    bool partLeftOut() const { return customModesLeftOut || plansLeftOut || memberLeftOut || deviceRulesLeftOut; }
    // What the device tree held of the custom-mode part ("sport_modes",
    // "custom_modes", "rules") before HandleCustomModes replaced it, so that
    // a device rule list that fails later can leave it out all the same.
    bool customModesReplaced = false;
    ptree customModesBefore;
    // The device's settings as it gave them when the web service last took
    // them, for a call that takes all of the web's settings after a sync
    // whose device never stored them; null otherwise (see ConvertSettings).
    std::shared_ptr<const ptree> settingsHandedOver;
    // The settings an earlier call sent without an answer, for a call that
    // takes only the web's changed settings; null otherwise. With
    // settingsHandedOver they tell the web's changes that call carried.
    std::shared_ptr<const ptree> settingsSentUnanswered;

    void addRuleResponse(const std::string& name, const ptree& tree) override;
    ptree& getRuleTree(const std::string& uri) override;
    void ruleCounterUp(int32_t amount) override;
    int32_t ruleCounterDown() override;
    int32_t getRuleCounter() override;
    void setProcessedRulesStatus(ReturnCode status) override;
    ReturnCode getProcessedRulesStatus() override;
    void setLogCounter(int32_t count) override;
    int32_t logCounterDown() override;
    void newMoveSynced() override;
    void writeJsonMove(const std::string& basePath, const std::string& move, bool enabled) override;
    void saveRouteResponse(const std::string& uri, const RouteInfo& info) override;
    void saveRoutePointsResponse(const std::string& uri, const ptree& points) override;
    RouteMap& getSavedRouteResponses() override;
    void routeCounterUp(int32_t amount) override;
    int32_t routeCounterDown() override;
    void setProcessedRoutesStatus(ReturnCode status) override;
    ReturnCode getProcessedRoutesStatus() override;
    std::shared_ptr<PVConn> getPVConnection() override;
    // Not kept: no asynchronous answer ever reaches a chain.
    void setPVConnCallback(ConnectionCallback callback) override;
    void setHttpCode(const std::error_code& code, const std::string& details) override;
    std::error_code getHttpCode() override;
    std::string getHttpErrorDetails() override;
    void clearHttpCode();
    // The first failure as it was reported: for a failure outside the HTTP
    // category (no connection, a time-out, a cut answer, a request that
    // could not be made here), which getHttpCode shows as HTTP 500, its own
    // code. 0 of the system category while nothing failed.
    std::error_code getFailureCause();

private:
    std::string tag() const;

    std::mutex mMutex;
    std::map<std::string, ptree> mRuleAnswers;
    int32_t mRuleCounter = 0;
    ReturnCode mProcessedRulesStatus = OK;
    int32_t mLogCounter = 0;
    int32_t mRouteCounter = 0;
    RouteMap mRouteAnswers;
    ReturnCode mProcessedRoutesStatus = OK;
    std::shared_ptr<PVConn> mConnection;
    std::error_code mFailureCause{0, std::system_category()};
};

} // namespace Ridodu
