#pragma once

// The web service's user-device resource for the stand-in web service: a
// small store of devices, each registered to one user by serial number, with
// the settings the web service holds for it and the mark of the settings
// changed on the web since the device last uploaded its own.
//
//   GET  /userdevices/<serial>   404 unknown, 401 registered to another user,
//                                else the document; "onlychangedsettings=true"
//                                keeps only the changed members of "Settings"
//   POST /userdevices/           registers the body's "SerialNumber" to the
//                                caller (401 when another user holds it,
//                                unless take-over is allowed); 400 for a body
//                                that is no such object
//   PUT  /userdevices/<serial>   stores the body (404, 401 as for GET);
//                                "resetchangedsettings=true" clears the mark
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
    // A setting changed on the web: `path` is "."-separated below "Settings".
    void changeOnWeb(const std::string& serial, const std::string& path, const json& value);
    // Whether a registration of a device another user holds moves it to the
    // caller (200) or is refused (401, the default).
    void setTakeOver(bool allowed);
    // The next answer to a request of `method` ("GET", "POST", "PUT").
    void script(const std::string& method, StandInReply reply);

    bool isRegistered(const std::string& serial) const;
    std::string owner(const std::string& serial) const;
    json document(const std::string& serial) const;
    std::set<std::string> changedSettings(const std::string& serial) const;

private:
    struct Device {
        std::string owner;
        json document;
        std::set<std::string> changed;
    };

    StandInReply answer(const RecordedRequest& request);
    StandInReply get(const std::string& email, const std::string& serial, bool onlyChanged);
    StandInReply post(const std::string& email, const std::string& body);
    StandInReply put(const std::string& email, const std::string& serial, const std::string& body,
                     bool resetChanged);

    mutable std::mutex mMutex;
    std::string mAppkey;
    std::map<std::string, std::string> mUsers; // e-mail -> user key
    std::map<std::string, Device> mDevices;    // serial -> device
    std::map<std::string, std::deque<StandInReply>> mScripts;
    bool mTakeOver = false;
};

} // namespace TestSupport
