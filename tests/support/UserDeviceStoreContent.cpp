// The user-device store's rule, training-plan and member resources.
#include "UserDeviceStore.h"

#include <regex>

namespace TestSupport {

namespace {

StandInReply jsonReply(int status, const nlohmann::json& body)
{
    return StandInReply::text(status, body.dump());
}

StandInReply failure(int status, const std::string& message)
{
    return jsonReply(status, nlohmann::json{{"Error", message}});
}

// regex_match needs the whole text to fit, four digits, a dash, two digits, a dash, two digits, so
// a one-digit month fails. Only the shape is checked, not whether the day exists.
bool isDate(const std::string& text)
{
    static const std::regex kDate("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    return std::regex_match(text, kDate);
}

const std::string kRules = "/rules/";
// Matched against the path exactly; the query with the dates and count is not part of it.
const std::string kPlans = "/training/plannedtrainingprogram/plannedtrainingprogrammoves";
const std::string kMember = "/members/private";

} // namespace

// at() throws for an unknown serial. These web-only members survive PUT and a re-registration by
// the same owner, but not registerDevice(), a take-over or forgetDevice().
void UserDeviceStore::setCustomModes(const std::string& serial, const json& groups, const json& modes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    json& webOnly = mDevices.at(serial).webOnly;
    webOnly["CustomModeGroups"] = groups;
    webOnly["CustomModes"] = modes;
}

void UserDeviceStore::setDeviceRules(const std::string& serial, const json& ruleIds, const std::string& rulesUri)
{
    std::lock_guard<std::mutex> lock(mMutex);
    json& webOnly = mDevices.at(serial).webOnly;
    webOnly["RuleIDs"] = ruleIds;
    webOnly["RulesURI"] = rulesUri;
}

void UserDeviceStore::setLanguage(const std::string& serial, const std::string& language)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDevices.at(serial).webOnly["Language"] = language;
}

// Keyed by the exact request path, so a GET with a query still finds it. A document put at
// "/rules/private" is never served, because that GET is answered earlier.
void UserDeviceStore::putDocument(const std::string& path, const json& document)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDocuments[path] = document;
}

void UserDeviceStore::setPlans(const std::string& email, const json& plans)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPlans[email] = plans;
}

void UserDeviceStore::setMember(const std::string& email, const json& member)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMembers[email] = member;
}

// An explicit "RuleID" is kept as given and leaves the counter alone; otherwise the shared counter
// supplies the id. RuleURI is derived from the id, so id 5000 gets "/rules/5000".
void UserDeviceStore::addPrivateRule(const std::string& email, json rule)
{
    std::lock_guard<std::mutex> lock(mMutex);
    uint32_t id = rule.contains("RuleID") ? rule["RuleID"].get<uint32_t>() : mNextRuleId++;
    rule["RuleID"] = id;
    rule["RuleURI"] = kRules + std::to_string(id);
    mRules[email][id] = rule;
}

// Rules come out in ascending id order, the order of the map.
nlohmann::json UserDeviceStore::privateRules(const std::string& email) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    json list = json::array();
    auto user = mRules.find(email);
    if (user != mRules.end())
        for (const auto& rule : user->second)
            list.push_back(rule.second);
    return list;
}

// Keys join method and path with a space, as contentAnswer() builds them, so "GET /rules/private"
// matches only that exact path and method.
void UserDeviceStore::scriptPath(const std::string& method, const std::string& path, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPathScripts[method + " " + path].push_back(std::move(reply));
}

// Must be called with mMutex held, since it reads mUsers and mAppkey.
bool UserDeviceStore::authorized(const RecordedRequest& request) const
{
    auto user = mUsers.find(request.queryValue("email"));
    return request.queryValue("appkey") == mAppkey && user != mUsers.end() &&
           request.queryValue("userkey") == user->second;
}

// Path scripts come before the credential check, as in serve(). Routing then tries the plans path,
// the member path and the rules prefix, in that order; anything else under "/training/" or
// "/members/" gets 404.
StandInReply UserDeviceStore::contentAnswer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto scripted = mPathScripts.find(request.method + " " + request.path);
    if (scripted != mPathScripts.end() && !scripted->second.empty()) {
        StandInReply reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        return reply;
    }
    if (!authorized(request))
        return failure(401, "unknown user");
    const std::string email = request.queryValue("email");
    if (request.path == kPlans && request.method == "GET")
        return plansAnswer(request, email);
    if (request.path == kMember && request.method == "GET") {
        auto member = mMembers.find(email);
        return jsonReply(200, member == mMembers.end() ? json::object() : member->second);
    }
    if (request.path.compare(0, kRules.size(), kRules) == 0)
        return rulesAnswer(request, email);
    return failure(404, "no such resource");
}

StandInReply UserDeviceStore::rulesAnswer(const RecordedRequest& request, const std::string& email)
{
    const std::string rest = request.path.substr(kRules.size());
    // operator[] creates an empty rule map for a user who has none, so the lookups below need no
    // special case.
    std::map<uint32_t, json>& rules = mRules[email];
    if (request.method == "GET" && rest == "private") {
        // Without a "type" query every rule is listed; with one, only rules whose "Type" equals
        // it.
        const bool filtered = request.hasQuery("type");
        json list = json::array();
        for (const auto& rule : rules)
            if (!filtered || rule.second.value("Type", "") == request.queryValue("type"))
                list.push_back(rule.second);
        return jsonReply(200, list);
    }
    if (request.method == "POST" && rest.empty()) {
        json rule = json::parse(request.body, nullptr, false);
        if (!rule.is_object() || !rule.contains("Name") || !rule["Name"].is_string())
            return failure(400, "no rule");
        // Names are compared only within the caller's own rules, so two users may each hold a rule
        // of the same name.
        for (const auto& held : rules)
            if (held.second.value("Name", "") == rule["Name"])
                return failure(409, "rule exists");
        // The counter is shared by all users and by addPrivateRule(), so ids rise across the whole
        // store.
        const uint32_t id = mNextRuleId++;
        rule["RuleID"] = id;
        rule["RuleURI"] = kRules + std::to_string(id);
        rules[id] = rule;
        return jsonReply(200, rule);
    }
    if (request.method == "DELETE") {
        // The decoded rest of the path is compared with each id's decimal text, so "/rules/42"
        // removes rule 42 while "/rules/042" finds nothing and gets 404.
        const std::string id = decodeQueryComponent(rest);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (std::to_string(it->first) == id) {
                rules.erase(it);
                return jsonReply(200, json::object());
            }
        }
        return failure(404, "unknown rule");
    }
    auto document = mDocuments.find(request.path);
    if (request.method == "GET" && document != mDocuments.end())
        return jsonReply(200, document->second);
    return failure(404, "no such rule resource");
}

StandInReply UserDeviceStore::plansAnswer(const RecordedRequest& request, const std::string& email)
{
    const std::string start = request.queryValue("startdate");
    const std::string end = request.queryValue("enddate");
    const std::string count = request.queryValue("maxcount");
    // Allowing at most six digits keeps stoul within range; "maxcount=0" passes and yields an
    // empty list.
    if (!isDate(start) || !isDate(end) || count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
        count.size() > 6)
        return failure(400, "startdate, enddate and maxcount required");
    const std::size_t most = std::stoul(count);
    json list = json::array();
    auto plans = mPlans.find(email);
    if (plans != mPlans.end()) {
        for (const json& plan : plans->second) {
            const std::string date = plan.value("Date", "");
            // Dates of the fixed shape compare correctly as strings, and both ends are inclusive.
            // Plans keep their stored order, and the first `most` plans in range are returned.
            if (date >= start && date <= end && list.size() < most)
                list.push_back(plan);
        }
    }
    return jsonReply(200, list);
}

} // namespace TestSupport
