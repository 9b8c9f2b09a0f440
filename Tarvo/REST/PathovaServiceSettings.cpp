#include "Tarvo/REST/PathovaServiceSettings.h"

#include <map>
#include <memory>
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
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

const std::string GetUserDevice::ID = "GetUserDevice";
const std::string CreateDevice::ID = "CreateDevice";
const std::string CreateNotFoundDevice::ID = "CreateNotFoundDevice";
const std::string CreateUnauthorizedDevice::ID = "CreateUnauthorizedDevice";
const std::string ConvertSettings::ID = "ConvertSettings";
const std::string UpdateSettings::ID = "UpdateSettings";
const std::string UpdateUserDevice::ID = "UpdateUserDevice";
const std::string GetSgeeFile::ID = "GetSgeeFile";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::deviceTree;
using StepSupport::connection;
using StepSupport::treeAdapter;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;

constexpr const char* kDeviceAdapter = "device";
constexpr const char* kSettingsAdapter = "settings";
constexpr const char* kZmlSettingsAdapter = "settings_zml2rest";
constexpr const char* kSettingsPath = "settings";
constexpr const char* kZmlSettingsPath = "zml.DeviceSettings";

[[noreturn]] void refuseSerial(StateMachine::ActivityContextData& data)
{
    data.serviceCode = 6;
    throw RidoduException(std::error_code(400, urdl::http::error_category()), "Invalid Serial Number");
}

const char* settingsAdapterName(bool zml)
{
    return zml ? kZmlSettingsAdapter : kSettingsAdapter;
}

// The user-device document: the device members, then (when an adapter is
// named) the settings members on top of them.
std::string userDeviceDocument(const ptree& device, const char* settingsAdapter, const std::string& tag)
{
    std::shared_ptr<const TreeAdapter> deviceRules = treeAdapter(kDeviceAdapter, tag);
    std::shared_ptr<const TreeAdapter> settingsRules;
    if (settingsAdapter)
        settingsRules = treeAdapter(settingsAdapter, tag);

    ptree web;
    deviceRules->convert(web, device, false, tag);
    if (settingsRules)
        settingsRules->convert(web, device, false, tag);
    nlohmann::json document = JSONAdapter::convert(web, deviceRules->rules(), nullptr, false);
    if (settingsRules)
        JSONAdapter::convert(web, settingsRules->rules(), &document, false);
    return JSONAdapter::serialize(document);
}

// The tree adapter skips a web value it cannot read; for a merge that would
// leave the device with its old value while the web service believes the
// change arrived. So every value the answer carries must read as its rule's
// type (or the rule must name a default) before anything is merged.
void checkWebValues(const TreeAdapter& rules, const ptree& web)
{
    if (!rules.format().empty())
        return;
    for (const auto& child : rules.rules()) {
        if (child.first != "node")
            continue;
        boost::optional<const ptree&> found = child.second.get_child_optional("<xmlattr>");
        if (!found)
            continue;
        const ptree& attributes = *found;
        const std::string target = attributes.get<std::string>("target", "");
        const std::string type = attributes.get<std::string>("type", "");
        if (attributes.get<std::string>("key", "").empty() || target.empty())
            continue;
        boost::optional<const ptree&> value = web.get_child_optional(target);
        if (!value || attributes.get_child_optional("default"))
            continue;
        bool readable = true;
        if (type == "bool")
            readable = value->empty() && ValueText::parseUnsigned(value->data(), 0xFF).has_value();
        else if (TreeAdapter::isNumeralType(type))
            readable = value->empty() && ValueText::parseDouble(value->data()).has_value();
        if (!readable)
            throw std::runtime_error("the web value of \"" + target + "\" does not convert to " + type);
    }
}

// The n-th child of that key, or null.
ptree* nthChild(ptree& tree, const std::string& key, std::size_t n)
{
    for (auto& child : tree)
        if (child.first == key && n-- == 0)
            return &child.second;
    return nullptr;
}

const ptree* nthChild(const ptree& tree, const std::string& key, std::size_t n)
{
    for (const auto& child : tree)
        if (child.first == key && n-- == 0)
            return &child.second;
    return nullptr;
}

// Puts back into `merged` each value of `held` (the device's own before the
// web's went in) that is not as `base` holds it: the user changed it on the
// device after the web service took the settings, and it stays. A value
// `base` lacks (a setting a firmware update brought, an older library)
// tells nothing, and the web's stands. Children of one key are matched by
// their order.
void keepDeviceChanges(ptree& merged, const ptree& held, const ptree& base)
{
    std::map<std::string, std::size_t> seen;
    for (const auto& [key, value] : held) {
        const std::size_t n = seen[key]++;
        const ptree* before = nthChild(base, key, n);
        if (!before || before->empty() != value.empty())
            continue;
        ptree* into = nthChild(merged, key, n);
        if (value.empty()) {
            if (before->data() == value.data())
                continue;
            if (into)
                *into = value;
            else
                merged.push_back({key, value});
            continue;
        }
        if (!into)
            into = &merged.push_back({key, ptree()})->second;
        keepDeviceChanges(*into, value, *before);
    }
}

// Puts into `device` each value of `sent` (what an unanswered hand-over
// sent) that is not as `base` (the device's own then) holds it: the web's
// change that hand-over carried, which the device never stored, and which
// the service no longer marks as changed if it took the request. A value the
// device holds otherwise than `base` was changed on the device since, and
// stays; one `base` lacks tells nothing.
void takeUnansweredWebChanges(ptree& device, const ptree& sent, const ptree& base)
{
    std::map<std::string, std::size_t> seen;
    for (const auto& [key, value] : sent) {
        const std::size_t n = seen[key]++;
        const ptree* before = nthChild(base, key, n);
        ptree* into = nthChild(device, key, n);
        if (!before || !into || before->empty() != value.empty() || into->empty() != value.empty())
            continue;
        if (!value.empty()) {
            takeUnansweredWebChanges(*into, value, *before);
            continue;
        }
        if (before->data() != value.data() && into->data() == before->data())
            into->data() = value.data();
    }
}

} // namespace

bool isValidSerialNumber(const std::string& serial)
{
    return serial.find_first_not_of('0') != std::string::npos;
}

// --- GetUserDevice

ReturnCode GetUserDevice::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    try {
        conn = connection(board(data));
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
    if (!isValidSerialNumber(data->serial))
        refuseSerial(*data);
    std::string answer;
    const ReturnCode code =
        conn->getUserdevice(data->serial, data->model, data->softwareVersion, answer, data->full, false);
    const auto* ps = dynamic_cast<const PSContextData*>(data.get());
    if (code == NOT_FOUND && !(ps && ps->registered)) {
        // A "not found" leads to registering the device, whose settings
        // would then replace what was changed on the web. The whole document
        // (asked again where it was the one asked) tells whether the service
        // holds the device: only when it does not either is the device new
        // to it. (One this call registered and still not found ends at the
        // registration.)
        std::string whole;
        const ReturnCode again =
            conn->getUserdevice(data->serial, data->model, data->softwareVersion, whole, true, false);
        if (again == UNAVAILABLE)
            return response(data, again, "", whole);
        if (again != NOT_FOUND) {
            TLOG_ERROR("[%s] %s %s the web service answered that it does not hold the device, and then %s",
                       tag.c_str(), ID.c_str(), "run",
                       again == OK ? "gave its document; it is not registered again" : "failed");
            data->serviceCode = 3;
            return GENERAL_ERROR;
        }
    }
    return response(data, code, "", answer);
}

ReturnCode GetUserDevice::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    switch (code) {
    case OK:
        try {
            ptree answer = JSONAdapter::deserializeToPtree(body, false);
            board(data).answerTree.swap(answer);
        } catch (const std::exception& e) {
            handleException(data, "response", e.what());
            return GENERAL_ERROR;
        }
        data->serviceCode = 0;
        return OK;
    case UNAUTHORIZED:
        data->serviceCode = 2;
        return UNAUTHORIZED;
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

// --- CreateDevice

ReturnCode CreateDevice::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        const ptree& device = deviceTree(ps);
        if (!isValidSerialNumber(device.get<std::string>("device.serial", "")))
            refuseSerial(ps);

        const char* settings = nullptr;
        if (device.get_child_optional(kSettingsPath)) {
            settings = kSettingsAdapter;
            TLOG_DEBUG("[%s] %s %s Found settings from device. Convert them for sending to PV", tag.c_str(),
                       ID.c_str(), "run");
        } else if (device.get_child_optional(kZmlSettingsPath)) {
            ps.zmlPresent = true;
            settings = kZmlSettingsAdapter;
            TLOG_DEBUG("[%s] %s %s Found zml-settings from device. Convert them for sending to PV", tag.c_str(),
                       ID.c_str(), "run");
        } else {
            TLOG_DEBUG("[%s] %s %s No settings from device. Getting full settings from PV.", tag.c_str(),
                       ID.c_str(), "run");
        }
        ps.requestBody = userDeviceDocument(device, settings, tag);
        // The blackboard starts at "general error": a body built is this
        // step's success.
        ps.serviceCode = 0;
        return response(data, OK, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode CreateDevice::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

// --- CreateNotFoundDevice and CreateUnauthorizedDevice

namespace {

// The common run of the two registration steps: the serial check, then the
// POST of the body CreateDevice built. `code` receives the client's code.
bool postUserDevice(const ContextDataPtr& data, StateMachine::Operation& step, ReturnCode& code)
{
    std::shared_ptr<PVConn> conn;
    std::string serial;
    try {
        PSContextData& ps = board(data);
        ps.clearHttpCode();
        conn = connection(ps);
        serial = deviceTree(ps).get<std::string>("device.serial", "");
    } catch (const std::exception& e) {
        step.handleException(data, "run", e.what());
        return false;
    }
    if (!isValidSerialNumber(serial))
        refuseSerial(*data);
    std::string answer;
    code = conn->postUserdevice(data->requestBody, answer);
    return true;
}

// The service code of a request's outcome: success, waiting, unavailable,
// or `failed` for every other code.
int32_t serviceCodeOf(ReturnCode code, int32_t failed)
{
    switch (code) {
    case OK: return 0;
    case PENDING: return 7;
    case UNAVAILABLE: return 8;
    default: return failed;
    }
}

} // namespace

ReturnCode CreateNotFoundDevice::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    if (mPosted) {
        TLOG_ERROR("[%s] %s %s the web service still does not know the device after registering it", tag.c_str(),
                   ID.c_str(), "run");
        data->serviceCode = 3;
        return GENERAL_ERROR;
    }
    ReturnCode code = GENERAL_ERROR;
    if (!postUserDevice(data, *this, code))
        return GENERAL_ERROR;
    mPosted = true;
    return response(data, code, "", "");
}

ReturnCode CreateNotFoundDevice::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                          const std::string&)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code, 3);
    if (code == OK) {
        if (auto* ps = dynamic_cast<PSContextData*>(data.get()))
            ps->registered = true;
    }
    return code;
}

ReturnCode CreateUnauthorizedDevice::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "run");
    ReturnCode code = GENERAL_ERROR;
    if (!postUserDevice(data, *this, code))
        return GENERAL_ERROR;
    return response(data, code, "", "");
}

ReturnCode CreateUnauthorizedDevice::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                              const std::string&)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code, 2);
    return code;
}

// --- ConvertSettings

ReturnCode ConvertSettings::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        ptree& device = deviceTree(ps);
        std::shared_ptr<const TreeAdapter> rules = treeAdapter(settingsAdapterName(ps.zmlPresent), tag);
        checkWebValues(*rules, ps.answerTree);
        // All of the web's settings come after a sync whose device never
        // stored what the web gave: what the user set on the device since
        // that sync is told from the web's by the device's settings as the
        // web took them then.
        // Only the web's changed settings come after a hand-over whose
        // answer was lost: the changes that hand-over carried are marked on
        // the service no more if it took them, so they come from what it
        // was sent, and what is marked now goes over them.
        if (!ps.full && ps.settingsHandedOver && ps.settingsSentUnanswered) {
            for (const char* path : {kSettingsPath, kZmlSettingsPath}) {
                const auto sent = ps.settingsSentUnanswered->get_child_optional(path);
                const auto before = ps.settingsHandedOver->get_child_optional(path);
                auto own = device.get_child_optional(path);
                if (sent && before && own)
                    takeUnansweredWebChanges(*own, *sent, *before);
            }
        }
        ptree held;
        if (ps.full && ps.settingsHandedOver) {
            for (const char* path : {kSettingsPath, kZmlSettingsPath})
                if (const auto own = device.get_child_optional(path))
                    held.put_child(path, *own);
        }
        rules->convert(device, ps.answerTree, true, tag);
        if (ps.full && ps.settingsHandedOver) {
            for (const char* path : {kSettingsPath, kZmlSettingsPath}) {
                const auto own = held.get_child_optional(path);
                const auto before = ps.settingsHandedOver->get_child_optional(path);
                auto merged = device.get_child_optional(path);
                if (own && before && merged)
                    keepDeviceChanges(*merged, *own, *before);
            }
        }
        return OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode ConvertSettings::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

// --- UpdateSettings

ReturnCode UpdateSettings::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        ps.requestBody = userDeviceDocument(deviceTree(ps), settingsAdapterName(ps.zmlPresent), tag);
        ps.serviceCode = 0;
        return OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode UpdateSettings::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return code;
}

// --- UpdateUserDevice

ReturnCode UpdateUserDevice::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        std::shared_ptr<PVConn> conn = connection(ps);
        // The service forgets which settings were changed there as it takes
        // the request, before any answer: an answer that is lost (a time-out,
        // a cut answer, the application quitting) must not hide that the
        // device's settings may have been taken. Only a refusal that the
        // service answered, or a request that never reached it, takes the
        // mark back.
        ps.settingsTaken = true;
        std::string answer;
        const ReturnCode code = conn->updateUserdevice(data->serial, data->requestBody, answer);
        ps.settingsTaken = conn->mayHaveTaken(code);
        ps.settingsUnanswered = ps.settingsTaken && code != OK;
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode UpdateUserDevice::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code, 3);
    if (isRefusalAnswer(code)) {
        if (auto* ps = dynamic_cast<PSContextData*>(data.get())) {
            ps->settingsTaken = false;
            ps->settingsUnanswered = false;
        }
    }
    return code;
}

// --- GetSgeeFile

ReturnCode GetSgeeFile::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        std::shared_ptr<PVConn> conn = connection(board(data));
        std::string answer;
        const ReturnCode code = conn->getSgeeFile(data->satelliteFile, answer);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode GetSgeeFile::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code, 3);
    if (code == OK)
        board(data).satelliteAnswer = body;
    return code;
}

} // namespace Ridodu
