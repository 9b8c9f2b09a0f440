/*
 * Implements the REST client's operations: each one builds its URI with buildURI (the path plus a
 * percent-encoded query of the client's keys and user), appends its own parameters and sends one
 * request through the WebConnection transport. answerOf sets the resource's answer cap before the
 * send and turns a 201, which the transport raises as an exception, into an ordinary answer.
 * guarded and the explicit try blocks turn every other RidoduException into a ReturnCode through
 * handleException and makeReturnCode. buildParameters leaves mLastCarriedUser behind for
 * handleException, so a URI has to be built before its request for a refusal to be charged to the
 * right key.
 */
#include "Tarvo/REST/PVConn.h"

#include <cstring>
#include <memory>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/REST/CredentialRefusals.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

namespace {

// Compares the category by its name rather than by object identity, so any category instance named
// "HTTP" or "generic" matches.
bool isCategory(const std::error_code& code, const char* name)
{
    return std::strcmp(code.category().name(), name) == 0;
}

// The tag is the masked user from the facade; it is masked again here before any log line carries
// it.
std::string tagOf(const std::string& tag)
{
    return Tarvo::maskSecrets(tag);
}

} // namespace

// JSON is the default content type; postRule, postJson, updateWithJson and postTimeline set it
// again before their requests.
PVConn::PVConn()
{
    setContentType("application/json");
}

PVConn::PVConn(const std::string& baseUrl) : WebConnection(baseUrl)
{
    setContentType("application/json");
}

std::string PVConn::encodeParameter(const std::string& text)
{
    return ::Util::percentEncode(text);
}

// Example: appname "A", appkey "k", no user key, email "a b", appOnly false gives
// "?appname=A&appkey=k&email=a%20b". With nothing set the result is "?" alone.
std::string PVConn::buildParameters(bool appOnly) const
{
    std::string query = "?";
    auto add = [&query](const char* name, const std::string& value) {
        if (value.empty())
            return;
        // A size above 1 means a parameter already follows the "?", so only the second and later
        // ones get a "&".
        if (query.size() > 1)
            query += "&";
        query += name;
        query += "=";
        query += encodeParameter(value);
    };
    add("appname", mAppName);
    add("appkey", mAppkey);
    // Recorded before the parameters are added; the field is mutable because this method is const.
    // App-only queries and an empty user key both leave it false.
    mLastCarriedUser = !appOnly && !mUserkey.empty();
    if (!appOnly) {
        add("userkey", mUserkey);
        add("email", mEmail);
        add("serial", mSerial);
    }
    return query;
}

// Example: "rules" becomes "/rules" plus the query; an empty path becomes "/" plus the query.
std::string PVConn::buildURI(const std::string& path, bool appOnly) const
{
    std::string uri = path;
    if (uri.empty() || uri[0] != '/')
        uri.insert(uri.begin(), '/');
    return uri + buildParameters(appOnly);
}

// Only 200 and 201 count as OK. 502, 503 and 504 fold into UNAVAILABLE. Every other HTTP status,
// and any code of a category other than "HTTP" or "generic", is GENERAL_ERROR.
ReturnCode PVConn::makeReturnCode(const std::error_code& code)
{
    if (isCategory(code, "HTTP")) {
        switch (code.value()) {
        case 200:
        case 201: return OK;
        case 202: return ACCEPTED;
        case 400: return BAD_REQUEST;
        case 401: return UNAUTHORIZED;
        case 403: return FORBIDDEN;
        case 404: return NOT_FOUND;
        case 409: return CONFLICT;
        case 502:
        case 503:
        case 504: return UNAVAILABLE;
        default: return GENERAL_ERROR;
        }
    }
    if (isCategory(code, "generic")) {
        // A generic time-out is TIMEOUT; a refused connection or a protocol error is UNAVAILABLE,
        // like a gateway failure.
        if (code == std::errc::timed_out)
            return TIMEOUT;
        if (code == std::errc::connection_refused || code == std::errc::protocol_error)
            return UNAVAILABLE;
        return GENERAL_ERROR;
    }
    return GENERAL_ERROR;
}

// Runs for every failed request. It notes a refused key before mapping the code, so the note is
// made whatever the operation returns.
ReturnCode PVConn::handleException(const RidoduException& e)
{
    // Whatever service code the operation makes of it, the user's key was
    // refused: the sync asks for it to tell the user to sign in again.
    if (mLastCarriedUser && isCategory(e.code(), "HTTP") && (e.code().value() == 401 || e.code().value() == 403))
        noteCredentialsRefused(mUserkey);
    // A body equal to kCertificateRefused gets its own log line so that a rejected server
    // certificate stands out from an ordinary failure.
    if (e.body() == kCertificateRefused)
        TLOG_INFO("[%s] %s, return code %d (%s): the server's certificate was not accepted",
                  tagOf(mLogTag).c_str(), "handleException", e.code().value(), e.code().message().c_str());
    else
        TLOG_INFO("[%s] %s, return code %d (%s)", tagOf(mLogTag).c_str(), "handleException", e.code().value(),
                  e.code().message().c_str());
    return makeReturnCode(e.code());
}

namespace {

bool isCreated(const RidoduException& e)
{
    return isCategory(e.code(), "HTTP") && e.code().value() == 201;
}

} // namespace

// The cap is set before each send, so every request runs under its own resource's limit. A 201
// arrives as an exception carrying the body, which is returned like a 200's answer; any other
// exception goes on to the caller.
template <typename F>
std::string PVConn::answerOf(std::size_t cap, F&& send)
{
    setAnswerCap(cap);
    try {
        return send();
    } catch (const RidoduException& e) {
        if (isCreated(e))
            return e.body();
        throw;
    }
}

// The output is assigned inside the lambda, so a failure leaves the caller's output untouched.
template <typename F>
ReturnCode PVConn::guarded(F&& request)
{
    try {
        request();
        return OK;
    } catch (const RidoduException& e) {
        return handleException(e);
    }
}

void PVConn::traceUri(const char* operation, const std::string& uri) const
{
    TLOG_TRACE("[%s] %s, from URI %s", tagOf(mLogTag).c_str(), operation,
               Tarvo::maskSecrets(baseUrl() + uri).c_str());
}

// Example: serial "A/1" with allSettings false and allCustomModes false gives
// "/userdevices/A%2F1?...&onlychangedsettings=true&includeallcustommodes=false". Model and version
// are added only when not empty.
ReturnCode PVConn::getUserdevice(const std::string& serial, const std::string& model,
                                 const std::string& eswVersion, std::string& json, bool allSettings,
                                 bool allCustomModes)
{
    std::string uri = buildURI("/userdevices/" + encodeParameter(serial), false);
    if (!allSettings)
        uri += "&onlychangedsettings=true";
    uri += allCustomModes ? "&includeallcustommodes=true" : "&includeallcustommodes=false";
    if (!model.empty())
        uri += "&model=" + encodeParameter(model);
    if (!eswVersion.empty())
        uri += "&eswversion=" + encodeParameter(eswVersion);
    return guarded([&] { json = answerOf(AnswerCaps::kUserDevice, [&] { return get(uri); }); });
}

ReturnCode PVConn::postUserdevice(const std::string& json, std::string& response)
{
    const std::string uri = buildURI("/userdevices/", false);
    return guarded([&] { response = answerOf(AnswerCaps::kUserDevice, [&] { return post(uri, json); }); });
}

ReturnCode PVConn::updateUserdevice(const std::string& serial, const std::string& json, std::string& response)
{
    // Unlike the GET, every PUT of the user device carries resetchangedsettings=true; after one
    // goes through, the changes live only in the caller's tree (see settingsTaken in
    // PSContextData).
    const std::string uri = buildURI("/userdevices/" + encodeParameter(serial), false) +
                            "&resetchangedsettings=true";
    return guarded([&] { response = answerOf(AnswerCaps::kUserDevice, [&] { return update(uri, json); }); });
}

ReturnCode PVConn::getFirmwareVersion(const std::string& model, const std::string& hardware, std::string& json)
{
    // App-only, so no user key, e-mail or serial goes with this lookup and a refusal here never
    // notes the user's key.
    const std::string uri =
        buildURI("/devices/" + encodeParameter(model) + "/" + encodeParameter(hardware), true) +
        "&maxfirmwareversion=9";
    return guarded([&] { json = answerOf(AnswerCaps::kRecord, [&] { return get(uri); }); });
}

ReturnCode PVConn::getFirmwareInfo(const std::string& id, std::string& json)
{
    // The id is inserted into the path as given; unlike model and hardware it is not
    // percent-encoded.
    const std::string uri = buildURI("/devices/" + id, true);
    return guarded([&] { json = answerOf(AnswerCaps::kRecord, [&] { return get(uri); }); });
}

ReturnCode PVConn::downloadFirmwareImage(const std::string& uri, unsigned char** buffer, uint32_t* length)
{
    const std::string full = buildURI(uri, true);
    unsigned char* image = nullptr;
    uint32_t size = 0;
    // The transport refuses an image larger than kMaxFirmwareImageBytes while it arrives.
    const ReturnCode rc = guarded([&] { getBinary(full, &image, &size, kMaxFirmwareImageBytes); });
    // The image is owned at once, so every early return below frees it; it is released to the
    // caller only at the end.
    std::unique_ptr<unsigned char[]> owned(image);
    if (rc != OK)
        return rc;
    // A firmware image of no bytes is no image: writing it would leave the
    // device without firmware.
    if (size == 0 || !owned) {
        TLOG_ERROR("[%s] %s, the web service sent an empty firmware image", tagOf(mLogTag).c_str(),
                   "downloadFirmwareImage");
        return GENERAL_ERROR;
    }
    if (!buffer || !length) {
        TLOG_ERROR("[%s] %s, no buffer for the firmware image", tagOf(mLogTag).c_str(), "downloadFirmwareImage");
        return GENERAL_ERROR;
    }
    *buffer = owned.release();
    *length = size;
    return OK;
}

// The answer body is dropped. status becomes 200 for a 200 or a 201, the HTTP status on an HTTP
// failure, and stays as it was for a failure of another category.
ReturnCode PVConn::postMove(const std::string& json, int32_t& status)
{
    const std::string uri = buildURI("/moves/", false);
    try {
        answerOf(AnswerCaps::kRecord, [&] { return post(uri, json); });
        status = 200;
        TLOG_INFO("[%s] %s, Success (200 - OK)", tagOf(mLogTag).c_str(), "postMove");
        return OK;
    } catch (const RidoduException& e) {
        if (isCategory(e.code(), "HTTP"))
            status = e.code().value();
        return handleException(e);
    }
}

ReturnCode PVConn::getRoute(const std::string& uri, std::string& json)
{
    const std::string full = buildURI(uri, false);
    TLOG_TRACE("[%s] %s,from URI %s", tagOf(mLogTag).c_str(), "getRoute",
               Tarvo::maskSecrets(baseUrl() + full).c_str());
    return guarded([&] { json = answerOf(AnswerCaps::kRoute, [&] { return get(full); }); });
}

ReturnCode PVConn::getRoutePoints(const std::string& uri, std::string& json)
{
    // Example: "/routes/7" becomes
    // "/routes/7?...&compressdata=true&type=routepoints&maxpoints=1000", which matches the
    // per-route point count that kRoutePoints is sized for.
    const std::string full = buildURI(uri, false) + "&compressdata=true" + "&type=routepoints&maxpoints=1000";
    traceUri("getRoutePoints", full);
    return guarded([&] { json = answerOf(AnswerCaps::kRoutePoints, [&] { return get(full); }); });
}

ReturnCode PVConn::getRule(const std::string& uri, std::string& json)
{
    const std::string full = buildURI(uri, false);
    traceUri("getRule", full);
    return guarded([&] { json = answerOf(AnswerCaps::kRules, [&] { return get(full); }); });
}

ReturnCode PVConn::getRules(std::string& json, const std::string& type)
{
    // The type filter is added only when given; without it the query asks for all of the user's
    // private rules.
    std::string uri = buildURI("/rules/private", false);
    if (!type.empty())
        uri += "&type=" + encodeParameter(type);
    return guarded([&] { json = answerOf(AnswerCaps::kRules, [&] { return get(uri); }); });
}

// Like postMove, but on failure response receives the error body, so the caller can read the
// service's reason.
ReturnCode PVConn::postRule(const std::string& json, int32_t& status, std::string& response)
{
    setContentType("application/json");
    const std::string uri = buildURI("/rules/", false);
    try {
        response = answerOf(AnswerCaps::kRecord, [&] { return post(uri, json); });
        status = 200;
        TLOG_INFO("[%s] %s, Success (200 - OK)", tagOf(mLogTag).c_str(), "postRule");
        return OK;
    } catch (const RidoduException& e) {
        if (isCategory(e.code(), "HTTP"))
            status = e.code().value();
        response = e.body();
        return handleException(e);
    }
}

ReturnCode PVConn::getTrainingPlan(const std::string& start, const std::string& end, const std::string& maxCount,
                                   const std::string& language, std::string& json)
{
    // All three range values are encoded and always sent, even when empty; only the language is
    // optional.
    std::string uri = buildURI("/training/plannedtrainingprogram/plannedtrainingprogrammoves", false);
    uri += "&startdate=" + encodeParameter(start) + "&enddate=" + encodeParameter(end) +
           "&maxcount=" + encodeParameter(maxCount);
    if (!language.empty())
        uri += "&activitynamelanguage=" + encodeParameter(language);
    return guarded([&] { json = answerOf(AnswerCaps::kTrainingPlan, [&] { return get(uri); }); });
}

ReturnCode PVConn::getMember(std::string& json)
{
    const std::string uri = buildURI("/members/private", false);
    return guarded([&] { json = answerOf(AnswerCaps::kRecord, [&] { return get(uri); }); });
}

// Returns GENERAL_ERROR without building a URI or sending a request.
ReturnCode PVConn::getSgeeFile(const std::string&, std::string&)
{
    return GENERAL_ERROR;
}

ReturnCode PVConn::deleteUri(const std::string& uri)
{
    const std::string full = buildURI(uri, false);
    // The acknowledgement body is read under the record cap and then dropped; only the ReturnCode
    // reaches the caller.
    return guarded([&] { answerOf(AnswerCaps::kRecord, [&] { return del(full); }); });
}

ReturnCode PVConn::getStatus(const std::string& uri, std::string& json)
{
    const std::string full = buildURI(uri, false);
    traceUri("getStatus", full);
    return guarded([&] { json = answerOf(AnswerCaps::kRecord, [&] { return get(full); }); });
}

ReturnCode PVConn::getBinarySettings(const std::string& uri, const std::string& serial, const std::string& body,
                                     std::string& json)
{
    // The serial is appended explicitly and encoded. The request is a SEARCH whose JSON body
    // carries the query, and its answer may be as large as kAreas.
    const std::string full = buildURI(uri, false) + "&serial=" + encodeParameter(serial);
    traceUri("getBinarySettings", full);
    const ReturnCode rc = guarded([&] {
        json = answerOf(AnswerCaps::kAreas, [&] { return requestWithPayload(full, body, "application/json", "SEARCH"); });
    });
    if (rc == OK)
        TLOG_TRACE("requestWithPayload output: %zu bytes", json.size());
    return rc;
}

ReturnCode PVConn::getFirmwareService(const std::string& uri, const std::string& body, std::string& json)
{
    TLOG_DEBUG("PVConn::getFirmwareService() called.");
    const std::string full = buildURI(uri, false);
    traceUri("getFirmwareService", full);
    const ReturnCode rc = guarded([&] {
        json = answerOf(AnswerCaps::kRecord, [&] { return requestWithPayload(full, body, "application/json", "SEARCH"); });
    });
    if (rc == OK)
        TLOG_TRACE("output: %zu bytes", json.size());
    return rc;
}

// This binary variant writes straight into the caller's buffer through the transport and does not
// go through answerOf, so a 201 is not turned into an answer here. Each failure is logged at ERROR
// before it is mapped.
ReturnCode PVConn::getFirmwareService(const std::string& uri, const std::string& body, unsigned char** buffer,
                                      uint32_t* length)
{
    TLOG_DEBUG("PVConn::getFirmwareService() called.");
    const std::string full = buildURI(uri, false);
    traceUri("getFirmwareService", full);
    try {
        binaryRequestWithPayload(full, buffer, length, body, "application/json", "SEARCH");
        return OK;
    } catch (const RidoduException& e) {
        TLOG_ERROR("RidoduException: %s", e.code().message().c_str());
        return handleException(e);
    }
}

ReturnCode PVConn::updateWithJson(const std::string& uri, const std::string& json, std::string& response,
                                  const std::string& extra)
{
    setContentType("application/json");
    std::string full = buildURI(uri, false);
    // The caller's fragment is appended after a "&" without being encoded, so it has to be encoded
    // already.
    if (!extra.empty())
        full += "&" + extra;
    return guarded([&] { response = answerOf(AnswerCaps::kUserDevice, [&] { return update(full, json); }); });
}

ReturnCode PVConn::postJson(const std::string& uri, const std::string& json, std::string& response)
{
    setContentType("application/json");
    const std::string full = buildURI(uri, false);
    try {
        response = answerOf(AnswerCaps::kUserDevice, [&] { return post(full, json); });
        return OK;
    } catch (const RidoduException& e) {
        response = e.body();
        return handleException(e);
    }
}

// The same as the four-argument form with no extra query fragment.
ReturnCode PVConn::uploadFile(const std::string& uri, const std::string& file, std::string& response)
{
    return uploadFile(uri, std::string(), file, response);
}

ReturnCode PVConn::uploadFile(const std::string& uri, const std::string& extra, const std::string& file,
                              std::string& response)
{
    std::string full = buildURI(uri, false);
    if (!extra.empty())
        full += "&" + extra;
    try {
        response = answerOf(AnswerCaps::kRecord, [&] { return postFile(full, file); });
        return OK;
    } catch (const RidoduException& e) {
        response = e.body();
        return handleException(e);
    }
}

// On success code is always HTTP 201, even when the service answered 200; on failure it is the
// transport's code, of whatever category, and response is the error body.
ReturnCode PVConn::postTimeline(const std::string& json, std::error_code& code, std::string& response)
{
    setContentType("application/json");
    const std::string uri = buildURI("/timeline/", false);
    try {
        response = answerOf(AnswerCaps::kRecord, [&] { return post(uri, json); });
        code = std::error_code(201, urdl::http::error_category());
        return OK;
    } catch (const RidoduException& e) {
        code = e.code();
        response = e.body();
        return handleException(e);
    }
}

// Start and end dates and the source are each optional. On success code is always HTTP 200; on
// failure json holds the error body, not an answer.
ReturnCode PVConn::getTimeline(const std::string& source, const std::string& start, const std::string& end,
                               std::error_code& code, std::string& json)
{
    std::string uri = buildURI("/timeline/private", false);
    if (!source.empty())
        uri += "&source=" + encodeParameter(source);
    if (!start.empty())
        uri += "&startdate=" + encodeParameter(start);
    if (!end.empty())
        uri += "&enddate=" + encodeParameter(end);
    try {
        json = answerOf(AnswerCaps::kTimeline, [&] { return get(uri); });
        code = std::error_code(200, urdl::http::error_category());
        return OK;
    } catch (const RidoduException& e) {
        code = e.code();
        json = e.body();
        return handleException(e);
    }
}

// The path is not passed through buildURI: no leading "/" and no credentials are added, and
// mLastCarriedUser keeps the value of the previous URI built.
ReturnCode PVConn::getAcceptedRequestStatus(const std::string& path, std::string& json)
{
    return guarded([&] { json = answerOf(AnswerCaps::kRecord, [&] { return get(path); }); });
}

} // namespace Ridodu
