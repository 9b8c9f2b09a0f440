#include "Tarvo/REST/PathovaServiceCustomModes.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

const std::string GetCustomModesRules::ID = "GetCustomModesRules";
const std::string HandleCustomModes::ID = "HandleCustomModes";
const std::string GetUserDeviceRules::ID = "GetUserDeviceRules";
const std::string HandleUserDeviceRules::ID = "HandleUserDeviceRules";
const std::string GetRules::ID = "GetRules";
const std::string PostRule::ID = "PostRule";
const std::string DeleteRule::ID = "DeleteRule";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::deviceTree;
using StepSupport::connection;
using StepSupport::treeAdapter;
using StepSupport::leavesPartOut;
using StepSupport::leavePartOut;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;
using ValueText::putChild;

constexpr const char* kCustomModeGroups = "Settings.CustomModeGroups";
constexpr const char* kCustomModes = "Settings.CustomModes";
constexpr const char* kRuleIds = "Settings.RuleIDs";
constexpr const char* kRulesUri = "Settings.RulesURI";
constexpr const char* kZmlRules = "zml.DeviceSettings.Rules";
constexpr const char* kAreas = "zml.BinaryDataAreas";
constexpr const char* kDeviceRulesPart = "rule list";
constexpr const char* kCustomModesPart = "custom modes, sport modes and rules";
constexpr const char* kCustomModeParts[] = {"sport_modes", "custom_modes", "rules"};

// The text of a direct child; nothing when the child is absent.
boost::optional<std::string> childText(const ptree& tree, const char* key)
{
    auto it = tree.find(key);
    if (it == tree.not_found())
        return boost::none;
    return it->second.data();
}

// JSON booleans arrive as "true" and "false"; a number counts by being 0 or
// not. Anything else does not read.
boost::optional<bool> readBoolean(const std::string& text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    if (std::optional<int64_t> number = ValueText::parseSigned(text, INT64_MIN, INT64_MAX))
        return *number != 0;
    return boost::none;
}

int32_t failedDownloadCode(ReturnCode code)
{
    // An unavailable service reads as such in every other step of the
    // settings sync; the rule downloads keep it too.
    return code == UNAVAILABLE ? 8 : 3;
}

// The whole user device keeps what these chains read under "Settings": a
// whole one without it says nothing of them, and read as holding none it
// would take from the device what it holds. True (with an ERROR line) when
// that part is to be left as the device holds it.
bool settingsMissing(const ContextDataPtr& data, const std::string& operation, const char* part)
{
    if (!data->full || board(data).answerTree.get_child_optional("Settings"))
        return false;
    TLOG_ERROR("[%s] %s %s the user device came without its Settings; the device keeps its %s as they are",
               tagOf(data).c_str(), operation.c_str(), "run", part);
    return true;
}

// A member of the user device that must be a list when it is there: read as
// one, an object or a text would replace what the device holds.
void requireList(const ptree& web, const std::string& path)
{
    boost::optional<const ptree&> member = web.get_child_optional(path);
    if (member && !JSONAdapter::isListNode(*member, JSONAdapter::getNameFromPath(path)))
        throw std::runtime_error("the user device's " + path + " is not a list");
}

// The first of `members` that `node` lacks, or nothing.
const char* firstMissing(const ptree& node, std::initializer_list<const char*> members)
{
    for (const char* member : members)
        if (node.find(member) == node.not_found())
            return member;
    return nullptr;
}

// Why a custom mode is short, or nothing. Its id, name and activity are
// what the device and its groups know it by: made up, they would put
// another mode in place of the user's. A display is nothing without its
// type. A lap or heart-rate switch comes with its values while it is on:
// without them the device would get made-up ones. What the web leaves out
// besides (a display's rows and views, the mode's hardware, limits or lap
// as a whole, its rule lists) the modes it sends whole leave out as well,
// and means none.
std::string shortCustomMode(const ptree& mode)
{
    if (const char* member = firstMissing(mode, {"CustomModeID", "Name", "ActivityID"}))
        return std::string("a custom mode has no ") + member;
    for (const char* object : {"AutoLap", "HRLimits"}) {
        auto it = mode.find(object);
        if (it == mode.not_found())
            continue;
        boost::optional<std::string> use = childText(it->second, "Use");
        if (!use)
            return std::string("a custom mode's ") + object + " has no Use";
        boost::optional<bool> on = readBoolean(*use);
        if (on && !*on)
            continue;
        const bool lap = std::string(object) == "AutoLap";
        const char* member = lap ? firstMissing(it->second, {"Distance"}) : firstMissing(it->second, {"Low", "High"});
        if (member)
            return std::string("a custom mode's ") + object + " is on without its " + member;
    }
    auto displays = mode.find("Displays");
    if (displays != mode.not_found())
        for (const auto& display : displays->second)
            if (firstMissing(display.second, {"Type"}))
                return "a custom mode's display has no Type";
    return std::string();
}

// Why the user device's custom-mode part is short, or nothing when it is
// whole. A shown group's "CustomModeIDs" is all it holds: without the list
// the group would reach the device emptied, so a group short of it is no
// group (one without "IsVisible" is whole: it is shown); without its name
// or activity it would reach the device under made-up ones. Groups that
// name custom modes in a whole user device come with the modes: without
// them they would name modes the device may not hold, beside modes the user
// may have changed. And the other way round: a whole user device's modes
// come with the groups that show them, or the device's groups would name
// modes it no longer holds.
std::string shortCustomModes(const ContextDataPtr& data)
{
    const ptree& web = board(data).answerTree;
    requireList(web, kCustomModeGroups);
    requireList(web, kCustomModes);
    boost::optional<const ptree&> groups = web.get_child_optional(kCustomModeGroups);
    boost::optional<const ptree&> modes = web.get_child_optional(kCustomModes);
    if (modes)
        for (const auto& mode : *modes) {
            const std::string why = shortCustomMode(mode.second);
            if (!why.empty())
                return why;
        }
    if (!groups) {
        if (data->full && modes && !modes->empty())
            return "the whole user device holds custom modes but no custom-mode groups";
        return std::string();
    }
    bool namesModes = false;
    for (const auto& entry : *groups) {
        const ptree& group = entry.second;
        if (boost::optional<std::string> visible = childText(group, "IsVisible")) {
            boost::optional<bool> shown = readBoolean(*visible);
            if (shown && !*shown)
                continue;
        }
        auto ids = group.find("CustomModeIDs");
        if (ids == group.not_found())
            return "a custom-mode group has no CustomModeIDs";
        if (const char* member = firstMissing(group, {"Name", "ActivityID"}))
            return std::string("a custom-mode group has no ") + member;
        namesModes = namesModes || !ids->second.empty();
    }
    if (data->full && namesModes && !modes)
        return "the custom-mode groups name custom modes the whole user device does not hold";
    return std::string();
}

// What the device tree holds of the custom-mode part, in order.
ptree customModeParts(const ptree& device)
{
    ptree parts;
    for (const char* key : kCustomModeParts)
        for (const auto& held : device)
            if (held.first == key)
                parts.push_back(held);
    return parts;
}

// The custom modes' displayed rule URIs, one list per mode that names any.
std::vector<std::vector<std::string>> displayedLists(const ptree& web)
{
    std::vector<std::vector<std::string>> lists;
    requireList(web, kCustomModes);
    boost::optional<const ptree&> modes = web.get_child_optional(kCustomModes);
    if (!modes)
        return lists;
    for (const auto& mode : *modes) {
        boost::optional<std::string> text = childText(mode.second, "DisplayedRuleURIs");
        if (!text)
            continue;
        std::vector<std::string> uris = splitUriList(*text);
        if (!uris.empty())
            lists.push_back(std::move(uris));
    }
    return lists;
}

// --- HandleCustomModes' parts

bool handleCustomModeGroups(ptree& device, const ptree& web, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s", tag.c_str(), HandleCustomModes::ID.c_str(), "handleCustomModeGroups");
    std::shared_ptr<const TreeAdapter> adapter = treeAdapter("sport_mode", tag);
    const ptree& groups = web.get_child(kCustomModeGroups);
    if (groups.empty())
        return true;

    ptree sportModes;
    for (const auto& entry : groups) {
        const ptree& group = entry.second;
        if (boost::optional<std::string> visible = childText(group, "IsVisible")) {
            boost::optional<bool> shown = readBoolean(*visible);
            if (shown && !*shown)
                continue;
        }
        ptree mode;
        adapter->convert(mode, group, true, tag);
        auto ids = group.find("CustomModeIDs");
        if (ids != group.not_found()) {
            for (const auto& id : ids->second) {
                std::optional<uint64_t> number = ValueText::parseUnsigned(id.second.data(), UINT32_MAX);
                if (!number || !id.second.empty()) {
                    // One unreadable id costs that mode its place in the group,
                    // not the user every custom mode.
                    TLOG_ERROR("[%s] %s %s Invalid CustomModeID entry \"%s\" skipped", tag.c_str(),
                               HandleCustomModes::ID.c_str(), "handleCustomModeGroups",
                               id.second.data().c_str());
                    continue;
                }
                mode.push_back({"exercise", ptree(std::to_string(*number))});
            }
        }
        sportModes.push_back({"sport_mode", mode});
    }
    putChild(device, "sport_modes", sportModes);
    return true;
}

bool handleDisplayedRuleURIs(const ptree& mode, ptree& converted, ptree& rules, uint32_t& index, PSContextData& ps,
                             const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s", tag.c_str(), HandleCustomModes::ID.c_str(), "handleDisplayedRuleURIs");
    boost::optional<std::string> displayedText = childText(mode, "DisplayedRuleURIs");
    if (!displayedText)
        return true;
    const std::vector<std::string> displayed = splitUriList(*displayedText);
    const std::vector<std::string> loggedList = splitUriList(childText(mode, "LoggedRuleURIs").value_or(""));
    const std::set<std::string> logged(loggedList.begin(), loggedList.end());

    ptree ruleList;
    for (const std::string& uri : displayed) {
        const ptree answer = ps.getRuleTree(uri);
        ptree entry = ruleEntry(answer, "generic", true, true);
        ptree item;
        item.push_back({"index", ptree(std::to_string(index++))});
        item.push_back({"displayed", ptree("true")});
        item.push_back({"logged", ptree(logged.count(uri) ? "true" : "false")});
        ruleList.push_back({"rule", item});
        rules.push_back({"rule", entry});
    }
    putChild(converted, "rulelist", ruleList);
    return true;
}

bool handleCustomModes(ptree& device, PSContextData& ps, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s", tag.c_str(), HandleCustomModes::ID.c_str(), "handleCustomModes");
    std::shared_ptr<const TreeAdapter> modeAdapter = treeAdapter("custom_mode", tag);
    std::shared_ptr<const TreeAdapter> displayAdapter = treeAdapter("custom_mode_display", tag);
    const ptree& modes = ps.answerTree.get_child(kCustomModes);
    if (modes.empty())
        return true;

    ptree customModes;
    ptree rules;
    uint32_t index = 0;
    for (const auto& entry : modes) {
        const ptree& mode = entry.second;
        ptree displays;
        auto webDisplays = mode.find("Displays");
        if (webDisplays != mode.not_found()) {
            for (const auto& display : webDisplays->second) {
                ptree converted;
                displayAdapter->convert(converted, display.second, true, tag);
                auto views = display.second.find("Views");
                if (views != display.second.not_found()) {
                    ptree viewList;
                    for (const auto& view : views->second)
                        viewList.push_back({"view", view.second});
                    putChild(converted, "views", viewList);
                }
                displays.push_back({"display", converted});
            }
        }
        ptree converted;
        modeAdapter->convert(converted, mode, true, tag);
        putChild(converted, "displays", displays);
        if (!handleDisplayedRuleURIs(mode, converted, rules, index, ps, tag))
            return false;
        customModes.push_back({"custom_mode", converted});
    }
    // Both replace what an earlier sync left: the converter and the device
    // writers read the first "custom_modes" and the first "rules", so an
    // appended list would never be seen.
    putChild(device, "custom_modes", customModes);
    putChild(device, "rules", rules);
    return true;
}

bool hasPositiveFirstRuleId(const ptree& web)
{
    requireList(web, kRuleIds);
    boost::optional<const ptree&> ids = web.get_child_optional(kRuleIds);
    if (!ids || ids->empty())
        return false;
    std::optional<int64_t> first = ValueText::parseSigned(ids->begin()->second.data(), INT32_MIN, INT32_MAX);
    return first && *first > 0;
}

// Why the user device's rule selection is short, or nothing. Read without
// the list it names, or without the ids a whole record names its list
// with, it would select no rule and take the device's own off it. A record
// the web made just now from the device's body selects none of its own.
std::string shortRuleSelection(const ContextDataPtr& data)
{
    const PSContextData& ps = board(data);
    const ptree& web = ps.answerTree;
    const bool namesList = !web.get<std::string>(kRulesUri, "").empty();
    if (hasPositiveFirstRuleId(web) && !namesList)
        return "the user device selects rules but names no list to fetch them from";
    if (data->full && namesList && !web.get_child_optional(kRuleIds) && !ps.registered)
        return "the user device names its rule list but not the rules it selects";
    return std::string();
}

// Whether the device lists an "Apps" data area, the one store that takes
// both the custom modes' rules and the device's own.
bool hasAppsArea(const ptree& device)
{
    boost::optional<const ptree&> areas = device.get_child_optional(kAreas);
    if (!areas)
        return false;
    for (const auto& area : *areas)
        if (childText(area.second, "Name") == std::string("Apps"))
            return true;
    return false;
}

// Whether a rule's answer is one HandleCustomModes can build the rule of:
// an object with the rule's name, activity and binary data. Built without
// the name or the activity, the app would reach the device under a made-up
// one in place of the user's.
bool readableRule(const std::string& body)
{
    try {
        const ptree answer = JSONAdapter::deserializeToPtree(body, false);
        for (const char* member : {"Name", "ActivityID"})
            if (!childText(answer, member))
                return false;
        ruleEntry(answer, "generic", true, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::vector<std::string> splitUriList(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

ptree ruleEntry(const ptree& answer, const std::string& defaultType, bool signedId, bool requireBinary)
{
    uint32_t id = 0;
    if (boost::optional<std::string> text = childText(answer, "RuleID")) {
        if (signedId) {
            if (std::optional<int64_t> value = ValueText::parseSigned(*text, INT32_MIN, INT32_MAX))
                id = static_cast<uint32_t>(static_cast<int32_t>(*value));
        } else if (std::optional<uint64_t> value = ValueText::parseUnsigned(*text, UINT32_MAX)) {
            id = static_cast<uint32_t>(*value);
        }
    }
    int64_t activity = 1;
    if (boost::optional<std::string> text = childText(answer, "ActivityID")) {
        if (std::optional<int64_t> value = ValueText::parseSigned(*text, 0, 255))
            activity = *value;
    }
    ptree entry;
    entry.push_back({"id", ptree(std::to_string(id))});
    entry.push_back({"name", ptree(childText(answer, "Name").value_or(""))});
    entry.push_back({"type", ptree(childText(answer, "Type").value_or(defaultType))});
    entry.push_back({"activityid", ptree(std::to_string(activity))});
    auto binary = answer.find("Binary");
    if (binary != answer.not_found())
        entry.push_back({"binarydata", binary->second});
    else if (requireBinary)
        throw boost::property_tree::ptree_bad_path("the rule answer has no \"Binary\"", ptree::path_type("Binary"));
    else
        entry.push_back({"binarydata", ptree()});
    return entry;
}

// --- GetCustomModesRules

ReturnCode GetCustomModesRules::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    ReturnCode last = OK;
    try {
        if (settingsMissing(data, ID, "custom modes, sport modes and rules")) {
            board(data).customModesLeftOut = true;
            return OK;
        }
        const std::string shortBy = shortCustomModes(data);
        if (!shortBy.empty())
            return leavePartOut(board(data), board(data).customModesLeftOut, ID + " run", kCustomModesPart, shortBy);
        if (!hasRules(board(data).answerTree, tag))
            return last;
        if (!getRules(data, last))
            data->serviceCode = failedDownloadCode(last);
        return last;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

bool GetCustomModesRules::hasRules(const ptree& webTree, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "hasRules");
    return !displayedLists(webTree).empty();
}

bool GetCustomModesRules::getRules(ContextDataPtr data, ReturnCode& last)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "getRules");
    PSContextData& ps = board(data);
    const std::vector<std::vector<std::string>> lists = displayedLists(ps.answerTree);
    std::shared_ptr<PVConn> conn = connection(ps);
    for (const auto& uris : lists) {
        for (const std::string& uri : uris) {
            std::string body;
            const ReturnCode code = conn->getRule(uri, body);
            // A rule gone from the web (or not to be had this time): built
            // without it, the mode would reach the device broken, and built
            // without the mode the device would lose it; so the device keeps
            // what it holds of this part, and nothing more of it is fetched.
            std::string why;
            if (leavesPartOut(code))
                why = code == NOT_FOUND ? "is not on the web" : "could not be fetched";
            else if (code == OK && !readableRule(body))
                why = "is no rule that can be built";
            if (!why.empty()) {
                leavePartOut(ps, ps.customModesLeftOut, ID + " getRules", kCustomModesPart,
                             "the rule " + uri + " that a custom mode names " + why);
                return true;
            }
            ps.ruleCounterUp(1);
            last = response(data, code, uri, body);
            if (last != OK && last != PENDING)
                return false;
        }
    }
    return true;
}

ReturnCode GetCustomModesRules::response(ContextDataPtr data, ReturnCode code, const std::string& uri,
                                         const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    if (code == PENDING) {
        data->serviceCode = 7;
        return PENDING;
    }
    const bool failedBefore = data->getProcessedRulesStatus() != OK;
    try {
        if (code != OK) {
            if (!failedBefore) {
                data->serviceCode = failedDownloadCode(code);
                data->setProcessedRulesStatus(code);
            }
        } else if (!failedBefore) {
            ptree answer = JSONAdapter::deserializeToPtree(body, false);
            data->addRuleResponse(uri, answer);
            data->serviceCode = 0;
        }
    } catch (const std::exception& e) {
        if (failedBefore) {
            TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "response",
                       Tarvo::maskSecrets(e.what()).c_str());
        } else {
            handleException(data, "response", e.what());
            data->setProcessedRulesStatus(GENERAL_ERROR);
        }
    }
    const int32_t outstanding = data->ruleCounterDown();
    const ReturnCode status = data->getProcessedRulesStatus();
    if (outstanding <= 0)
        return status;
    if (status == OK)
        data->serviceCode = 7;
    return PENDING;
}

// --- HandleCustomModes

ReturnCode HandleCustomModes::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        return doHandleCustomModes(data);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode HandleCustomModes::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

ReturnCode HandleCustomModes::doHandleCustomModes(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "doHandleCustomModes");
    PSContextData& ps = board(data);
    ptree& device = deviceTree(ps);
    if (ps.customModesLeftOut)
        return OK;
    ps.customModesBefore = customModeParts(device);
    ps.customModesReplaced = true;
    requireList(ps.answerTree, kCustomModeGroups);
    requireList(ps.answerTree, kCustomModes);
    if (ps.answerTree.get_child_optional(kCustomModeGroups) && !handleCustomModeGroups(device, ps.answerTree, tag))
        return GENERAL_ERROR;
    if (ps.answerTree.get_child_optional(kCustomModes))
        return handleCustomModes(device, ps, tag) ? OK : GENERAL_ERROR;
    return OK;
}

// --- GetUserDeviceRules

ReturnCode GetUserDeviceRules::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    ReturnCode last = OK;
    try {
        if (settingsMissing(data, ID, "device rules")) {
            board(data).deviceRulesLeftOut = true;
            return OK;
        }
        const std::string shortBy = shortRuleSelection(data);
        if (!shortBy.empty())
            return leavePartOut(board(data), board(data).deviceRulesLeftOut, ID + " run", kDeviceRulesPart, shortBy);
        if (!hasRules(board(data).answerTree, tag))
            return OK;
        if (!getRules(data, last))
            data->serviceCode = failedDownloadCode(last);
        return last;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

bool GetUserDeviceRules::hasRules(const ptree& webTree, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "hasRules");
    return hasPositiveFirstRuleId(webTree);
}

bool GetUserDeviceRules::getRules(ContextDataPtr data, ReturnCode& last)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "getRules");
    PSContextData& ps = board(data);
    const std::string uri = ps.answerTree.get<std::string>(kRulesUri, "");
    if (uri.empty())
        return true;
    std::string body;
    const ReturnCode code = connection(ps)->getRule(uri, body);
    if (leavesPartOut(code)) {
        last = leavePartOut(ps, ps.deviceRulesLeftOut, ID + " getRules", kDeviceRulesPart,
                            "the device's rule list " + uri + " could not be fetched");
        return true;
    }
    last = response(data, code, uri, body);
    return last == OK || last == PENDING;
}

ReturnCode GetUserDeviceRules::response(ContextDataPtr data, ReturnCode code, const std::string& uri,
                                        const std::string& body)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "response");
    switch (code) {
    case OK:
        try {
            ptree list = JSONAdapter::deserializeArrayToPtree(body, "Rules");
            // The identifier is what the device's settings name the rule by:
            // a listed rule without one would be named as rule 0. Without its
            // name, activity or body it would replace the user's app on the
            // device with an unnamed or empty one.
            for (const auto& element : list) {
                if (!childText(element.second, "RuleID"))
                    throw std::runtime_error("a listed rule has no \"RuleID\"");
                for (const char* member : {"Name", "ActivityID", "Binary"})
                    if (element.second.find(member) == element.second.not_found())
                        throw std::runtime_error(std::string("a listed rule has no \"") + member + "\"");
            }
            data->addRuleResponse(uri, list);
        } catch (const std::exception& e) {
            // No list, so nothing to write: read as an empty one it would
            // take every rule off the device.
            if (auto* ps = dynamic_cast<PSContextData*>(data.get()))
                return leavePartOut(*ps, ps->deviceRulesLeftOut, ID + " response", kDeviceRulesPart,
                                    "the device's rule list " + uri + " does not read (" + e.what() + ")");
            handleException(data, "response", e.what());
            return GENERAL_ERROR;
        }
        data->serviceCode = 0;
        return OK;
    case PENDING:
        data->serviceCode = 7;
        return PENDING;
    case UNAVAILABLE:
        data->serviceCode = 8;
        return UNAVAILABLE;
    default:
        data->serviceCode = 3;
        return code;
    }
}

// --- HandleUserDeviceRules

ReturnCode HandleUserDeviceRules::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        return handleUserDeviceRules(data);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode HandleUserDeviceRules::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                           const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

ReturnCode HandleUserDeviceRules::handleUserDeviceRules(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "handleUserDeviceRules");
    PSContextData& ps = board(data);
    // A record the web made just now from the device's own body selects no
    // rules of its own: read as an empty selection it would take the
    // device's rules off it, so the device keeps them.
    const bool freshRecord = ps.registered && !ps.answerTree.get_child_optional(kRuleIds);
    if (freshRecord)
        TLOG_INFO("[%s] %s %s the device was registered just now; it keeps its own rules", tagOf(data).c_str(),
                  ID.c_str(), "handleUserDeviceRules");
    // A device with an apps area keeps its own rules there beside those of
    // its custom modes: the device's written without the custom modes' would
    // take the custom modes' rules off it, so with the custom modes left out
    // the device's list stays out as well.
    if (ps.customModesLeftOut && !ps.deviceRulesLeftOut && ps.deviceTree && hasAppsArea(*ps.deviceTree))
        leavePartOut(ps, ps.deviceRulesLeftOut, ID + " handleUserDeviceRules", kDeviceRulesPart,
                     "the device's rules go to the device only beside its custom modes' rules");
    // The other way round, the custom modes' written without the device's
    // would take the device's off it, so without its list they stay out.
    if (ps.deviceRulesLeftOut || freshRecord) {
        const bool replaced = ps.customModesReplaced && ps.deviceTree &&
                              (ps.deviceRulesLeftOut || customModeParts(*ps.deviceTree) != ps.customModesBefore);
        if (replaced && !ps.customModesLeftOut) {
            ptree& device = *ps.deviceTree;
            for (const char* key : kCustomModeParts)
                device.erase(key);
            for (const auto& held : ps.customModesBefore)
                device.push_back(held);
            leavePartOut(ps, ps.customModesLeftOut, ID + " handleUserDeviceRules", kCustomModesPart,
                         "the custom modes' rules go to the device only beside its own rule list");
        }
        return OK;
    }
    const std::string uri = ps.answerTree.get<std::string>(kRulesUri, "");
    // Only a list this call asked for counts: a device that selects no rule
    // gets an empty list even when an answer under the same URI was kept.
    ptree answer;
    if (!uri.empty() && hasPositiveFirstRuleId(ps.answerTree))
        answer = ps.getRuleTree(uri);

    ptree rules;
    ptree ids;
    for (const auto& element : answer) {
        ptree entry = ruleEntry(element.second, "", false, false);
        ids.push_back({"Id", ptree(entry.get<std::string>("id"))});
        rules.push_back({"rule", entry});
    }
    if (ps.deviceTree) {
        ptree& device = *ps.deviceTree;
        // Set, not appended: the device writers read the first one.
        putChild(device, "userdevicerules", rules);
        if (boost::optional<ptree&> existing = device.get_child_optional(kZmlRules))
            *existing = ids;
    }
    return OK;
}

// --- GetRules

ReturnCode GetRules::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        std::string body;
        const ReturnCode code = connection(board(data))->getRules(body, data->ruleFilter);
        return response(data, code, "", body);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode GetRules::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    switch (code) {
    case UNAUTHORIZED:
        data->serviceCode = 2;
        return UNAUTHORIZED;
    case OK:
        try {
            PSContextData& ps = board(data);
            std::shared_ptr<const TreeAdapter> adapter = treeAdapter("rule", tag);
            const ptree list = JSONAdapter::deserializeArrayToPtree(body, "Rule");
            ptree rules;
            for (const auto& element : list) {
                if (element.first != "Rule")
                    continue;
                ptree rule;
                adapter->convert(rule, element.second, true, tag);
                auto binary = element.second.find("Binary");
                if (binary != element.second.not_found()) {
                    ptree pieces;
                    for (const auto& piece : binary->second)
                        if (piece.first == "Binary")
                            pieces.push_back({"Binary", ptree(piece.second.data())});
                    rule.push_back({"Binary", pieces});
                }
                rules.push_back({"Rule", rule});
            }
            ps.answerTree.push_back({"Rules", rules});
            data->serviceCode = 0;
            return OK;
        } catch (const std::exception& e) {
            handleException(data, "response", e.what());
            return GENERAL_ERROR;
        }
    case UNAVAILABLE:
        data->serviceCode = 8;
        return UNAVAILABLE;
    default:
        data->serviceCode = 3;
        return code;
    }
}

// --- PostRule

ReturnCode PostRule::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    const ptree* rule = nullptr;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        rule = &deviceTree(ps);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }

    std::string body;
    try {
        std::shared_ptr<const TreeAdapter> adapter = treeAdapter("rule", tag);
        ptree web;
        adapter->convert(web, *rule, false, tag);
        body = JSONAdapter::serialize(JSONAdapter::convert(web, adapter->rules(), nullptr, false));
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "run", Tarvo::maskSecrets(e.what()).c_str());
        data->setHttpCode(std::error_code(400, urdl::http::error_category()), "");
        return response(data, BAD_REQUEST, "", "");
    }

    TLOG_DEBUG("[%s] %s, Sending rule to pathova...", tag.c_str(), "run");
    int32_t status = 0;
    std::string answer;
    const ReturnCode code = conn->postRule(body, status, answer);
    return response(data, code, "", answer);
}

ReturnCode PostRule::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    switch (code) {
    case OK:
        data->serviceCode = 0;
        if (!body.empty()) {
            try {
                ptree answer = JSONAdapter::deserializeToPtree(body, false);
                board(data).answerTree.swap(answer);
            } catch (const std::exception& e) {
                handleException(data, "response", e.what());
                return GENERAL_ERROR;
            }
        }
        return OK;
    case NOT_FOUND:
        data->serviceCode = 10;
        return GENERAL_ERROR;
    case UNAUTHORIZED:
        TLOG_ERROR("[%s] %s %s Not authorized. You need to go to pathova and allow access from this software.",
                   tag.c_str(), ID.c_str(), "response");
        data->serviceCode = 2;
        return UNAUTHORIZED;
    case CONFLICT:
        data->serviceCode = 0;
        TLOG_DEBUG("[%s] %s %s, Rule already in Pathova. Continuing from next.", tag.c_str(), ID.c_str(),
                   "response");
        return CONFLICT;
    case PENDING:
        data->serviceCode = 7;
        return PENDING;
    case BAD_REQUEST:
        TLOG_ERROR("[%s] %s %s Bad Request", tag.c_str(), ID.c_str(), "response");
        data->serviceCode = 6;
        return BAD_REQUEST;
    default:
        data->serviceCode = 3;
        return GENERAL_ERROR;
    }
}

// --- DeleteRule

ReturnCode DeleteRule::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    try {
        ReturnCode code = OK;
        if (!data->ruleUri.empty()) {
            TLOG_DEBUG("[%s] %s, Deleting rule %s from pathova...", tag.c_str(), "run", data->ruleUri.c_str());
            // The identifier is one path segment, whatever it holds.
            code = connection(board(data))->deleteUri("/rules/" + PVConn::encodeParameter(data->ruleUri));
        }
        return response(data, code, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode DeleteRule::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    switch (code) {
    case OK:
        data->serviceCode = 0;
        return OK;
    case NOT_FOUND:
        data->serviceCode = 10;
        return GENERAL_ERROR;
    case UNAUTHORIZED:
        TLOG_ERROR("[%s] %s %s Not authorized. You need to go to pathova and allow access from this software.",
                   tag.c_str(), ID.c_str(), "response");
        data->serviceCode = 2;
        return UNAUTHORIZED;
    case PENDING:
        data->serviceCode = 7;
        return PENDING;
    case BAD_REQUEST:
        TLOG_ERROR("[%s] %s %s Bad Request", tag.c_str(), ID.c_str(), "response");
        data->serviceCode = 6;
        return BAD_REQUEST;
    default:
        data->serviceCode = 3;
        return GENERAL_ERROR;
    }
}

} // namespace Ridodu
