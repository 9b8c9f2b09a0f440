#include "UserDeviceStore.h"

namespace TestSupport {

namespace {

// Both the route prefix and what serve() strips from the path to leave the serial.
const std::string kPrefix = "/userdevices/";

StandInReply jsonReply(int status, const nlohmann::json& body)
{
    return StandInReply::text(status, body.dump());
}

StandInReply error(int status, const std::string& message)
{
    return jsonReply(status, nlohmann::json{{"Error", message}});
}

// Turns a "."-separated settings path into a JSON pointer by putting "/" before each segment, so
// "Sport.Speed" becomes "/Sport/Speed".
nlohmann::json::json_pointer pointerOf(const std::string& path)
{
    std::string pointer;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        pointer += "/" + path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return nlohmann::json::json_pointer(pointer);
}

} // namespace

UserDeviceStore::UserDeviceStore(WebStandIn& server)
{
    // The "*" method sends GET, POST, PUT and anything else here; serve() answers methods it does
    // not handle with 405.
    server.onPrefix("*", kPrefix, [this](const RecordedRequest& request) { return answer(request); });
    for (const char* prefix : {"/rules/", "/training/", "/members/"})
        server.onPrefix("*", prefix, [this](const RecordedRequest& request) { return contentAnswer(request); });
}

void UserDeviceStore::setAppkey(const std::string& appkey)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAppkey = appkey;
}

void UserDeviceStore::addUser(const std::string& email, const std::string& userkey)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUsers[email] = userkey;
}

// Replaces any record already held under that serial, dropping its changed mark and its web-only
// settings. at() and get<std::string>() throw when "SerialNumber" is missing or is not a string.
void UserDeviceStore::registerDevice(const std::string& email, const json& document)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices[document.at("SerialNumber").get<std::string>()] = Device{email, document, {}};
}

void UserDeviceStore::forgetDevice(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.erase(serial);
}

// at() throws for a serial the store does not hold. Indexing with a pointer creates any missing
// objects along the path. The path is kept in its dotted form, which get() turns back into a
// pointer for a changes-only answer.
void UserDeviceStore::changeOnWeb(const std::string& serial, const std::string& path, const json& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Device& device = mDevices.at(serial);
    device.document["Settings"][pointerOf(path)] = value;
    device.changed.insert(path);
}

void UserDeviceStore::setTakeOver(bool allowed)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mTakeOver = allowed;
}

void UserDeviceStore::script(const std::string& method, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[method].push_back(std::move(reply));
}

void UserDeviceStore::loseAnswer(const std::string& method, StandInReply how)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLosses[method].push_back(std::move(how));
}

bool UserDeviceStore::isRegistered(const std::string& serial) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDevices.count(serial) != 0;
}

std::string UserDeviceStore::owner(const std::string& serial) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDevices.find(serial);
    return it == mDevices.end() ? std::string() : it->second.owner;
}

nlohmann::json UserDeviceStore::document(const std::string& serial) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDevices.find(serial);
    return it == mDevices.end() ? json() : it->second.document;
}

std::set<std::string> UserDeviceStore::changedSettings(const std::string& serial) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDevices.find(serial);
    return it == mDevices.end() ? std::set<std::string>() : it->second.changed;
}

// serve() has already applied the request to the store and released the lock, so a lost answer
// still leaves its effect behind. When `how` has an empty body, the real status, headers and body
// are copied into it while its own mode and stalls stay, which gives, for example, a Cut of the
// real answer.
StandInReply UserDeviceStore::answer(const RecordedRequest& request)
{
    StandInReply reply = serve(request);
    std::lock_guard<std::mutex> lock(mMutex);
    auto lost = mLosses.find(request.method);
    if (lost == mLosses.end() || lost->second.empty())
        return reply;
    StandInReply how = std::move(lost->second.front());
    lost->second.pop_front();
    if (how.body.empty()) {
        how.status = reply.status;
        how.headers = reply.headers;
        how.body = reply.body;
    }
    return how;
}

// A scripted reply is taken before the credential check and never touches the store, so it answers
// even a request with wrong keys.
StandInReply UserDeviceStore::serve(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto scripted = mScripts.find(request.method);
    if (scripted != mScripts.end() && !scripted->second.empty()) {
        StandInReply reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        return reply;
    }
    const std::string email = request.queryValue("email");
    auto user = mUsers.find(email);
    if (request.queryValue("appkey") != mAppkey || user == mUsers.end() ||
        request.queryValue("userkey") != user->second)
        return error(401, "unknown user");

    // The serial is percent-decoded, so "/userdevices/A%2FB" addresses serial "A/B"; a bare
    // "/userdevices/" leaves the serial empty.
    const std::string serial = decodeQueryComponent(request.path.substr(kPrefix.size()));
    // GET and PUT need a serial and POST must have none; every other combination, such as a GET on
    // the bare prefix, falls through to 405.
    if (request.method == "GET" && !serial.empty())
        return get(email, serial, request.queryValue("onlychangedsettings") == "true");
    if (request.method == "POST" && serial.empty())
        return post(email, request.body);
    if (request.method == "PUT" && !serial.empty())
        return put(email, serial, request.body, request.queryValue("resetchangedsettings") == "true");
    return error(405, "method not allowed");
}

void UserDeviceStore::leaveListsOutOfChanges(bool leaveOut)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mListsOutOfChanges = leaveOut;
}

// Works on a copy of the stored document, so the defaults and web-only members added below never
// enter the record.
StandInReply UserDeviceStore::get(const std::string& email, const std::string& serial, bool onlyChanged)
{
    auto it = mDevices.find(serial);
    if (it == mDevices.end())
        return error(404, "unknown device");
    if (it->second.owner != email)
        return error(401, "device of another user");
    json document = it->second.document;
    if (!onlyChanged) {
        // The service keeps a settings document for every device it holds,
        // however the device was registered: a whole answer carries one.
        if (!document.contains("Settings"))
            document["Settings"] = json::object();
        // Web-only members override settings of the same name, but only in this answer.
        for (auto member = it->second.webOnly.begin(); member != it->second.webOnly.end(); ++member)
            document["Settings"][member.key()] = member.value();
        // Nor a whole answer without the routes or the points: an empty
        // text and an empty list for none.
        if (!document.contains("RouteURIs"))
            document["RouteURIs"] = "";
        if (!document.contains("Waypoints"))
            document["Waypoints"] = json::array();
    }
    // Each changed path is looked up in the current settings and rebuilt at the same place, so a
    // mark on "Sport.Speed" yields {"Sport":{"Speed":value}}. A marked path whose setting a later
    // PUT removed is skipped.
    if (onlyChanged) {
        json changed = json::object();
        for (const std::string& path : it->second.changed) {
            const auto pointer = pointerOf(path);
            if (document["Settings"].contains(pointer))
                changed[pointer] = document["Settings"][pointer];
        }
        document["Settings"] = changed;
        if (mListsOutOfChanges) {
            document.erase("Waypoints");
            document.erase("RouteURIs");
        }
    }
    return jsonReply(200, document);
}

StandInReply UserDeviceStore::post(const std::string& email, const std::string& body)
{
    // Parsing without exceptions gives a discarded value for malformed text; that value is no
    // object, so the check below answers 400.
    json document = json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("SerialNumber") || !document["SerialNumber"].is_string())
        return error(400, "no user device");
    const std::string serial = document["SerialNumber"].get<std::string>();
    auto it = mDevices.find(serial);
    // A foreign device is refused unless take-over is on; with take-over it falls through to a
    // fresh record below.
    if (it != mDevices.end() && it->second.owner != email && !mTakeOver)
        return error(401, "device of another user");
    if (it != mDevices.end() && it->second.owner == email) {
        // Registering a device the caller already holds makes no new record:
        // the posted members stand for the device's settings, as an upload
        // that resets the changed mark does, and what the web keeps of the
        // device beyond them (points, routes, custom modes, rules) stays.
        for (auto member = document.begin(); member != document.end(); ++member)
            it->second.document[member.key()] = member.value();
        it->second.changed.clear();
        return jsonReply(200, it->second.document);
    }
    // Used both for a new serial and for a take-over: the record is replaced whole, with the
    // caller as owner, nothing marked changed and the web-only settings back to an empty object.
    mDevices[serial] = Device{email, document, {}};
    return jsonReply(200, document);
}

StandInReply UserDeviceStore::put(const std::string& email, const std::string& serial, const std::string& body,
                                  bool resetChanged)
{
    auto it = mDevices.find(serial);
    if (it == mDevices.end())
        return error(404, "unknown device");
    if (it->second.owner != email)
        return error(401, "device of another user");
    // A shallow merge of top-level members, so a "Settings" member in the body replaces the whole
    // settings object. The changed mark survives unless the reset flag is set.
    json update = json::parse(body, nullptr, false);
    if (!update.is_object())
        return error(400, "no user device");
    for (auto member = update.begin(); member != update.end(); ++member)
        it->second.document[member.key()] = member.value();
    if (resetChanged)
        it->second.changed.clear();
    return jsonReply(200, it->second.document);
}

} // namespace TestSupport
