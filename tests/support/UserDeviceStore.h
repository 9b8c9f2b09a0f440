#pragma once

// The web service's user-device resource for the stand-in web service: a
// small store of devices, each registered to one user by serial number, with
// the settings the web service holds for it and the mark of the settings
// changed on the web since the device last uploaded its own.
//
//   GET  /userdevices/<serial>   404 unknown, 401 registered to another user,
//                                else the document; "onlychangedsettings=true"
//                                keeps only the changed members of "Settings";
//                                a whole one always names the points and the
//                                routes ("Waypoints" [] and "RouteURIs" "")
//   POST /userdevices/           registers the body's "SerialNumber" to the
//                                caller (401 when another user holds it,
//                                unless take-over is allowed); 400 for a body
//                                that is no such object. A device the caller
//                                already holds keeps its record: the body is
//                                taken as a PUT with "resetchangedsettings"
//   PUT  /userdevices/<serial>   stores the body (404, 401 as for GET);
//                                "resetchangedsettings=true" clears the mark
//
// What the web service keeps of a device beyond its settings (custom modes
// and groups, the selected rules and their list, the language) comes only
// with a full GET and no PUT replaces it. Beside the user devices it serves
// (UserDeviceStoreContent.cpp):
//
//   GET  /rules/private          the caller's private rules ("type" filters)
//   POST /rules/                 adds a private rule; 409 when the caller
//                                holds one of that "Name", 400 without one
//   DELETE /rules/<id>           removes one; 404 for an id the caller lacks
//   GET  /rules/...              a rule document or rule list put at the path
//   GET  /training/plannedtrainingprogram/plannedtrainingprogrammoves
//                                the caller's planned moves dated from
//                                "startdate" to "enddate", at most "maxcount";
//                                400 when any of the three is missing or
//                                malformed
//   GET  /members/private        the caller's member record
//
// Every request must carry the app key and a known user's key and e-mail
// (401 otherwise). Scripted answers take the place of the store's own, in
// order, without touching the store. All operations are thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "WebStandIn.h"

namespace TestSupport {

class UserDeviceStore {
public:
    using json = nlohmann::json;

    // Serves "/userdevices/" on `server`, which must outlive the store's use.
    explicit UserDeviceStore(WebStandIn& server);

    void setAppkey(const std::string& appkey);
    void addUser(const std::string& email, const std::string& userkey);
    // Registers the device of `document` ("SerialNumber", the device members
    // and "Settings") to `email`, nothing marked changed.
    void registerDevice(const std::string& email, const json& document);
    // The web holds the device no more: a GET answers 404 until a POST
    // registers it again.
    void forgetDevice(const std::string& serial);
    // A setting changed on the web: `path` is "."-separated below "Settings".
    void changeOnWeb(const std::string& serial, const std::string& path, const json& value);
    // Whether a registration of a device another user holds moves it to the
    // caller (200) or is refused (401, the default).
    void setTakeOver(bool allowed);
    // Whether a changes-only GET also leaves out the lists that only a full
    // one is sure to carry, "Waypoints" and "RouteURIs" (off by default).
    void leaveListsOutOfChanges(bool leaveOut);
    // The next answer to a request of `method` ("GET", "POST", "PUT").
    void script(const std::string& method, StandInReply reply);

    // What only a full GET returns under "Settings": "CustomModeGroups" and
    // "CustomModes"; "RuleIDs" and "RulesURI"; "Language".
    void setCustomModes(const std::string& serial, const json& groups, const json& modes);
    void setDeviceRules(const std::string& serial, const json& ruleIds, const std::string& rulesUri);
    void setLanguage(const std::string& serial, const std::string& language);
    // A document (a rule, or a rule list) served at `path` ("/rules/...").
    void putDocument(const std::string& path, const json& document);
    // The user's planned moves (each with "Date" "YYYY-MM-DD") and member
    // record; none set: no planned move and an empty record.
    void setPlans(const std::string& email, const json& plans);
    void setMember(const std::string& email, const json& member);
    // A private rule of `email`; "RuleID" picks its id, else the next one.
    void addPrivateRule(const std::string& email, json rule);
    json privateRules(const std::string& email) const;
    // The next request of `method` is taken as usual, but its answer is
    // lost on the way: `how` goes out instead, with the real status and
    // body where it sets none (a Cut of the real answer, a Close, a stall).
    void loseAnswer(const std::string& method, StandInReply how);
    // The next answer to a request of `method` at exactly `path`, before any
    // answer of script().
    void scriptPath(const std::string& method, const std::string& path, StandInReply reply);

    bool isRegistered(const std::string& serial) const;
    std::string owner(const std::string& serial) const;
    json document(const std::string& serial) const;
    std::set<std::string> changedSettings(const std::string& serial) const;

private:
    struct Device {
        std::string owner;
        json document;
        std::set<std::string> changed;
        json webOnly = json::object();
    };

    StandInReply answer(const RecordedRequest& request);
    StandInReply serve(const RecordedRequest& request);
    StandInReply get(const std::string& email, const std::string& serial, bool onlyChanged);
    StandInReply post(const std::string& email, const std::string& body);
    StandInReply put(const std::string& email, const std::string& serial, const std::string& body,
                     bool resetChanged);
    // The request carries the app key and a known user's key and e-mail.
    bool authorized(const RecordedRequest& request) const;
    StandInReply contentAnswer(const RecordedRequest& request);
    StandInReply rulesAnswer(const RecordedRequest& request, const std::string& email);
    StandInReply plansAnswer(const RecordedRequest& request, const std::string& email);

    mutable std::mutex mMutex;
    std::string mAppkey;
    std::map<std::string, std::string> mUsers; // e-mail -> user key
    std::map<std::string, Device> mDevices;    // serial -> device
    std::map<std::string, std::deque<StandInReply>> mScripts;
    std::map<std::string, std::deque<StandInReply>> mLosses;
    bool mTakeOver = false;
    bool mListsOutOfChanges = false;
    std::map<std::string, json> mDocuments;                  // path -> document
    std::map<std::string, json> mPlans;                      // e-mail -> array
    std::map<std::string, json> mMembers;                    // e-mail -> object
    std::map<std::string, std::map<uint32_t, json>> mRules;  // e-mail -> id -> rule
    uint32_t mNextRuleId = 5000;
    std::map<std::string, std::deque<StandInReply>> mPathScripts; // "METHOD path"
};

} // namespace TestSupport
