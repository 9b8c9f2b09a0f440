// The relay's versions of the facade's settings, firmware, user-device, rule
// and timeline operations: each makes its one request per resource on a
// client of its own and reads the answer back into the caller's tree.
#include "Tarvo/REST/OrbelService.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/REST/BinaryAreaFiles.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/optional.hpp>

#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace Ridodu {

namespace {

using ptree = boost::property_tree::ptree;
using json = nlohmann::json;

// What the relay's ZML settings must never receive: the user's web-service
// key as the device holds it.
constexpr const char* kCredentialsPath = "zml.DeviceSettings.Personal.PathovaCredentials";
// The credentials' path below zml.DeviceSettings, used to put them back after the relay's answer
// replaces that subtree.
constexpr const char* kCredentialsBelowSettings = "Personal.PathovaCredentials";

// Returned when a request document cannot be written as JSON.
constexpr int32_t kBadDocument = 6;
// The only result of createDevice, which the relay does not carry.
constexpr int32_t kNoDeviceCreated = 5;

// Copies `path` of `from` over the same path of `to` when `from` has it.
void copySubtree(const ptree& from, ptree& to, const char* path)
{
    // put_child replaces the node at that path in `to`, creating any parents it lacks; when `from`
    // lacks the path, `to` stays as it was.
    if (boost::optional<const ptree&> sub = from.get_child_optional(path))
        to.put_child(path, *sub);
}

// The data tree's JSON reader into `out`; false with an ERROR line when the
// text does not parse.
bool readAnswer(const std::string& text, ptree& out, const char* operation)
{
    // out is replaced only when the whole text parses; on an exception it keeps its previous
    // content.
    try {
        out = ::Util::jsonStringToTree(text);
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService::%s: unreadable answer: %s", operation, e.what());
        return false;
    }
}

// The data tree's JSON writer; false with an ERROR line when it fails.
bool writeDocument(const ptree& document, std::string& out, const char* operation)
{
    try {
        out = ::Util::toJsonString(document);
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService::%s: cannot write the request document: %s", operation, e.what());
        return false;
    }
}

// Reads a whole number and falls back to 0 when the key is missing or its text does not convert,
// so "Size": "abc" gives 0.
int64_t integerOr0(const ptree& area, const char* key)
{
    boost::optional<int64_t> value = area.get_optional<int64_t>(key);
    return value ? *value : 0;
}

} // namespace

// Maps a connection result to the service's numbers: OK to 0, UNAUTHORIZED to 2, TIMEOUT to 4, and
// any other result to kGeneralFailure.
int32_t OrbelService::commonServiceCode(ReturnCode code)
{
    switch (code) {
    case OK: return 0;
    case UNAUTHORIZED: return 2;
    case TIMEOUT: return 4;
    default: return kGeneralFailure;
    }
}

// ---- status and binary settings ----------------------------------------------

int32_t OrbelService::getStatus(std::string& answer)
{
    TLOG_DEBUG("OrbelService: getStatus.");
    const ReturnCode rc = makeConnection(settings())->getStatus("/status", answer);
    const int32_t code = commonServiceCode(rc);
    // Only results without a number of their own are logged.
    if (rc != OK && rc != UNAUTHORIZED && rc != TIMEOUT)
        TLOG_ERROR("OrbelService:getStatus: %d", static_cast<int>(rc));
    return code;
}

int32_t OrbelService::getBinarySettings(std::string& answer, const std::string& serialNumber,
                                        const std::string& requestDocument)
{
    TLOG_DEBUG("OrbelService: getBinarySettings.");
    const ReturnCode rc =
        makeConnection(settings())->getBinarySettings("/Area", serialNumber, requestDocument, answer);
    const int32_t code = commonServiceCode(rc);
    if (rc != OK && rc != UNAUTHORIZED && rc != TIMEOUT)
        TLOG_ERROR("OrbelService:getBinarySettings: %d", static_cast<int>(rc));
    return code;
}

// ---- device settings ----------------------------------------------------------

int32_t OrbelService::syncDeviceSettings(ptree& device, bool full)
{
    // Runs the parts in a fixed order, ZML settings and binary areas only when the tree holds
    // their node and POIs always, and returns the first nonzero code without running the rest.
    TLOG_DEBUG("OrbelService: syncDeviceSettings.");
    if (device.get_child_optional("zml.DeviceSettings")) {
        const int32_t code = syncZMLSettings(device, full);
        TLOG_DEBUG("OrbelService: syncDeviceSettings: sync settings return code: %d", code);
        if (code != 0)
            return code;
    }
    if (device.get_child_optional("zml.BinaryDataAreas")) {
        const int32_t code = getBinaryAreas(device);
        TLOG_DEBUG("OrbelService: syncDeviceSettings: sync binary areas return code: %d", code);
        if (code != 0)
            return code;
    }
    const int32_t code = syncZMLPois(device);
    TLOG_DEBUG("OrbelService: syncDeviceSettings: sync POIs return code: %d", code);
    return code;
}

int32_t OrbelService::syncZMLSettings(ptree& device, bool)
{
    TLOG_DEBUG("OrbelService: syncZMLSettings.");
    // The request carries the device identity and a copy of its settings; the credentials are
    // erased from that copy only, and the device tree keeps them.
    ptree document;
    copySubtree(device, document, "device");
    copySubtree(device, document, "zml.DeviceSettings");
    if (boost::optional<ptree&> settingsNode = document.get_child_optional("zml.DeviceSettings")) {
        if (boost::optional<ptree&> personal = settingsNode->get_child_optional("Personal"))
            personal->erase("PathovaCredentials");
    }
    std::string text;
    if (!writeDocument(document, text, "syncZMLSettings"))
        return kGeneralFailure;

    std::shared_ptr<PVConn> connection = makeConnection(settings());
    const std::string serial = device.get<std::string>("device.serial", "");
    // The serial is set for this one request and cleared after it, whatever the result; a device
    // without a serial sends empty text.
    connection->setSerial(serial);
    std::string response;
    // The request text passes convertUnicodeEscapes before it is sent.
    const ReturnCode rc = connection->updateWithJson("/ZmlSettings", ::Util::convertUnicodeEscapes(text), response,
                                                     std::string());
    connection->setSerial(std::string());
    // Unless the service answered with a refusal or the request never
    // reached it, it may hold the device's settings now, whatever became of
    // the answer, and have forgotten what was changed there.
    if (connection->mayHaveTaken(rc))
        settingsTaken(serial);
    // Only an OK answer is read back; any other result leaves the device tree unchanged.
    if (rc != OK)
        return commonServiceCode(rc);

    ptree answer;
    if (!readAnswer(response, answer, "syncZMLSettings"))
        return kGeneralFailure;
    // The relay never saw the device's credentials; they stay in the tree.
    boost::optional<ptree> credentials;
    // The credentials are copied before the answer overwrites device and zml.DeviceSettings, and
    // are put back only when the answer's settings lack them, so a copy the answer does hold is
    // kept.
    if (boost::optional<ptree&> held = device.get_child_optional(kCredentialsPath))
        credentials = *held;
    copySubtree(answer, device, "device");
    copySubtree(answer, device, "zml.DeviceSettings");
    if (credentials && !device.get_child_optional(kCredentialsPath))
        device.get_child("zml.DeviceSettings").put_child(kCredentialsBelowSettings, *credentials);
    return 0;
}

int32_t OrbelService::syncZMLPois(ptree& device)
{
    TLOG_DEBUG("OrbelService: syncZMLPois");
    ptree document;
    copySubtree(device, document, "device");
    // Without waypoints the key is still sent, with an empty value.
    if (boost::optional<ptree&> waypoints = device.get_child_optional("zml.WayPoints"))
        document.put_child("zml.WayPoints", *waypoints);
    else
        document.put("zml.WayPoints", "");
    std::string text;
    if (!writeDocument(document, text, "syncZMLPois"))
        return kGeneralFailure;

    std::shared_ptr<PVConn> connection = makeConnection(settings());
    connection->setSerial(device.get<std::string>("device.serial", ""));
    std::string response;
    // Unlike the settings request, the text goes out unconverted; the answer passes
    // convertUnicodeEscapes before parsing instead.
    const ReturnCode rc = connection->updateWithJson("/ZmlPois", text, response, std::string());
    connection->setSerial(std::string());
    if (rc != OK)
        return commonServiceCode(rc);

    ptree answer;
    if (!readAnswer(::Util::convertUnicodeEscapes(response), answer, "syncZMLPois"))
        return kGeneralFailure;
    // Only the waypoints are taken from the answer; nothing else of it is copied into the device.
    copySubtree(answer, device, "zml.WayPoints");
    return 0;
}

// ---- binary data areas ----------------------------------------------------------

int32_t OrbelService::getBinaryAreas(ptree& device)
{
    TLOG_DEBUG("OrbelService: getBinaryAreas");
    // Sends the request for every binary area and stores the answer only on code 0; a failed store
    // turns that 0 into kGeneralFailure, and any other code is returned as it came.
    const std::string document = createBinaryAreaRequest(device);
    std::string answer;
    const int32_t code = getBinarySettings(answer, device.get<std::string>("device.serial", ""), document);
    if (code == 0 && !handleBinaryAreaResponse(device, answer))
        return kGeneralFailure;
    return code;
}

std::string OrbelService::createBinaryAreaRequest(const ptree& device)
{
    // Areas are collected in an nlohmann array, so Address and Size go out as JSON numbers;
    // missing ones become 0, and missing names or checksums become empty text.
    json areas = json::array();
    // get_child throws when zml.BinaryDataAreas is absent, and this loop is outside the try;
    // syncDeviceSettings calls in only when the node exists.
    for (const auto& child : device.get_child("zml.BinaryDataAreas")) {
        const ptree& area = child.second;
        areas.push_back(json{{"Name", area.get<std::string>("Name", "")},
                             {"Checksum", area.get<std::string>("Checksum", "")},
                             {"Address", integerOr0(area, "Address")},
                             {"Size", integerOr0(area, "Size")}});
    }
    try {
        ptree identity;
        identity.put("Data.device.model", device.get<std::string>("device.model", ""));
        identity.put("Data.device.version.software", device.get<std::string>("device.version.software", ""));
        identity.put("Data.device.version.hardware", device.get<std::string>("device.version.hardware", ""));
        // The identity is built as a tree, written and read back as JSON, and the areas array is
        // set beside it under Data.BinaryDataArea.
        json document = JSONAdapter::deserialize(::Util::toJsonString(identity));
        document["Data"]["BinaryDataArea"] = std::move(areas);
        return JSONAdapter::serialize(document);
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService::createBinaryAreaRequest: failed to create json stream");
        return std::string();
    }
}

// Rewrites each area's checksum and file fields from the relay's records and stores the matching
// binary data; returns false when any area was refused or a store failed, and true otherwise,
// including when no record matched.
bool OrbelService::handleBinaryAreaResponse(ptree& device, const std::string& answer)
{
    try {
        // The records are iterated as the adapter's children, one per element of the answer.
        const ptree records = JSONAdapter::deserializeToPtree(answer, false);
        const std::string dataDirectory = Tarvo::LogLibrary::appInstance().getDataDirectory();
        bool allStored = true;
        for (auto& child : device.get_child("zml.BinaryDataAreas")) {
            ptree& area = child.second;
            // Every area is reset first, so an area that no record matches ends with the device
            // checksum copied and an empty server checksum and path.
            area.put("ChecksumDevice", area.get<std::string>("Checksum", ""));
            area.put("ChecksumServer", "");
            area.put("PathToFile", "");
            // Areas and records match on the address text, and the two defaults differ, so an area
            // and a record that both lack an address never match each other.
            const std::string address = area.get<std::string>("Address", "NoAddressD");
            for (const auto& record : records) {
                if (record.second.get<std::string>("loc", "NoAddressS") != address)
                    continue;
                // The name must pass the check both bare and with ".bin" appended.
                const std::string name = area.get<std::string>("Name", "NoName");
                // The name comes from the device: it may only ever name a
                // file directly in the folder of the area files.
                if (!::Util::isSafeFileName(name) || !::Util::isSafeFileName(name + ".bin")) {
                    TLOG_ERROR("OrbelService::handleBinaryAreaResponse: refused the area name \"%s\"",
                               ::Util::makeSafeFileName(name).c_str());
                    area.put("ChecksumServer", "");
                    area.put("PathToFile", "");
                    allStored = false;
                    // A refused name stops the search for this area only; the other areas are
                    // still handled, and the result becomes false.
                    break;
                }
                // A missing data directory or folder ends the whole handling with false, leaving
                // later areas unreset.
                if (dataDirectory.empty()) {
                    TLOG_ERROR("OrbelService::handleBinaryAreaResponse: no data directory");
                    return false;
                }
                const std::string path = Tarvo::binaryAreaFilePath(dataDirectory, name);
                if (path.empty() || !Tarvo::makeBinaryAreaFolder(dataDirectory)) {
                    TLOG_ERROR("OrbelService::handleBinaryAreaResponse: no folder for the area files in %s",
                               dataDirectory.c_str());
                    return false;
                }
                // get without a default throws when the record lacks Checksum, which ends the
                // handling with false through the catch.
                area.put("ChecksumServer", record.second.get<std::string>("Checksum"));
                area.put("PathToFile", path);
                // The area holds no more than its size; content that would
                // grow past it is refused before anything lands on disk.
                const int64_t size = integerOr0(area, "Size");
                // The area's Size caps the decoded content; a missing or non-positive size passes
                // 0.
                if (!storeBinaryData(path, record.second.get<std::string>("bin"),
                                     size > 0 ? static_cast<std::size_t>(size) : 0)) {
                    TLOG_ERROR("OrbelService::handleBinaryAreaResponse: failed to write file: %s", path.c_str());
                    return false;
                }
                // For the Apps area, the device's Rules, when present, are replaced by one Id
                // child per element of the record's udids; a record without udids leaves Rules
                // empty.
                if (name == "Apps") {
                    if (boost::optional<ptree&> rules = device.get_child_optional("zml.DeviceSettings.Rules")) {
                        // The adapter keeps an array as a node of its
                        // own name holding one child per element.
                        ptree ids;
                        if (boost::optional<const ptree&> udids = record.second.get_child_optional("udids")) {
                            for (const auto& udid : *udids)
                                ids.add("Id", udid.second.data());
                        }
                        *rules = ids;
                    }
                }
            }
        }
        return allStored;
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService::handleBinaryAreaResponse: failed with exception: %s",
                   Tarvo::maskSecrets(e.what()).c_str());
        return false;
    }
}

bool OrbelService::storeBinaryData(const std::string& path, const std::string& content, std::size_t maxBytes)
{
    TLOG_DEBUG("OrbelService::storeBinaryData called. path: %s", path.c_str());
    try {
        // The content is decoded from Base64 and decompressed with maxBytes as the cap, then
        // written atomically; a decoding error or any other exception gives false.
        const std::string data = decompressFromBase64(content, maxBytes);
        if (!::Util::writeFileAtomically(path, data)) {
            TLOG_ERROR("OrbelService: failed with std::exception: cannot write %s", path.c_str());
            return false;
        }
        return true;
    } catch (const CompressedTextError& e) {
        TLOG_ERROR("OrbelService: failed with CryptoPP::Exception: %s", e.what());
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService: failed with std::exception: %s", e.what());
    }
    return false;
}

// ---- firmware service --------------------------------------------------------------

int32_t OrbelService::firmwareService(const ptree& request, ptree& result, std::chrono::milliseconds timeLimit)
{
    TLOG_DEBUG("OrbelService::getFirmwareService() called.");
    // Writes the request as JSON, sends it to /fwservice under the given time limit and parses the
    // answer into result; any non-OK result becomes kGeneralFailure, never 2 or 4.
    std::string body;
    if (!writeDocument(request, body, "getFirmwareService"))
        return kBadDocument;
    std::shared_ptr<PVConn> connection = makeConnection(settings());
    connection->setTimeLimit(timeLimit);
    TLOG_DEBUG("mpConnection->getFirmwareService... %p", static_cast<void*>(connection.get()));
    std::string answer;
    const ReturnCode rc = connection->getFirmwareService("/fwservice", body, answer);
    TLOG_DEBUG(" ret = %d", static_cast<int>(rc));
    if (rc != OK)
        return kGeneralFailure;
    try {
        result = ::Util::jsonStringToTree(answer);
    } catch (const std::exception& e) {
        TLOG_ERROR(" json_parser_error: %s", e.what());
        return kGeneralFailure;
    }
    return 0;
}

int32_t OrbelService::getFirmwareService(const ptree& request, ptree& result)
{
    // setTimeLimit receives zero for the plain service call.
    return firmwareService(request, result, std::chrono::milliseconds(0));
}

int32_t OrbelService::getFirmwareVersion(ptree& result, const ptree& device, std::chrono::milliseconds timeLimit)
{
    ptree request;
    request.put("service", "version");
    // Both are required: a tree without them raises the bad-path error.
    request.put("device.model", device.get<std::string>("device.model"));
    request.put("device.version.hardware", device.get<std::string>("device.version.hardware"));
    return firmwareService(request, result, timeLimit);
}

int32_t OrbelService::getFirmwareInfo(ptree& result, const std::string& uri)
{
    ptree request;
    request.put("service", "info");
    request.put("uri", uri);
    // The info request goes through getFirmwareService, so it carries the zero time limit.
    return getFirmwareService(request, result);
}

int32_t OrbelService::downloadFirmware(const std::string& uri, unsigned char** image, unsigned int* length)
{
    TLOG_DEBUG("OrbelService::downloadFirmware() called. uri: %s", Tarvo::maskSecrets(uri).c_str());
    ptree request;
    request.put("service", "image");
    request.put("uri", uri);
    std::string body;
    if (!writeDocument(request, body, "downloadFirmware"))
        return kBadDocument;
    std::shared_ptr<PVConn> connection = makeConnection(settings());
    TLOG_DEBUG("mpConnection->getFirmwareService2... %p", static_cast<void*>(connection.get()));
    // This overload fills the caller's image and length instead of a text answer; only OK gives 0.
    const ReturnCode rc = connection->getFirmwareService("/fwservice", body, image, length);
    TLOG_DEBUG("mpConnection->getFirmwareService OK, ret=%d", static_cast<int>(rc));
    return rc == OK ? 0 : kGeneralFailure;
}

// ---- user device, rules, timeline ----------------------------------------------------

int32_t OrbelService::getUserDevice(ptree& output, const std::string& serial, const std::string& model,
                                    const std::string& softwareVersion)
{
    TLOG_DEBUG("OrbelService::getUserDevice: device %s", serial.c_str());
    std::string body;
    const ReturnCode rc = makeConnection(settings())->getUserdevice(serial, model, softwareVersion, body, true, false);
    if (rc != OK)
        return commonServiceCode(rc);
    ptree answer;
    if (!readAnswer(body, answer, "getUserDevice"))
        return kGeneralFailure;
    // swap replaces output whole; on any failure, output is left as the caller had it.
    output.swap(answer);
    return 0;
}

int32_t OrbelService::getRules(ptree& output, const std::string& type)
{
    std::string body;
    const ReturnCode rc = makeConnection(settings())->getRules(body, type);
    // Rules, rule posting, deletion and the timeline map their results through
    // translateReturnCodeToServiceCode rather than commonServiceCode.
    if (rc != OK)
        return translateReturnCodeToServiceCode(rc);
    ptree answer;
    if (!readAnswer(body, answer, "getRules"))
        return kGeneralFailure;
    // Each Rule's Source arrives Base64-encoded and is decoded in place; other children of Rules
    // are skipped.
    if (boost::optional<ptree&> rules = answer.get_child_optional("Rules")) {
        for (auto& child : *rules) {
            if (child.first != "Rule")
                continue;
            if (boost::optional<ptree&> source = child.second.get_child_optional("Source"))
                source->put_value(decodeBase64(source->data()));
        }
    }
    output.swap(answer);
    return 0;
}

int32_t OrbelService::postRule(ptree& rule)
{
    // The encoding happens on a copy, so the caller's rule keeps its plain Source; only after
    // success are RuleID and RuleURI stored on it as RuleId and SelfURI.
    ptree copy = rule;
    if (boost::optional<ptree&> source = copy.get_child_optional("Source"))
        source->put_value(encodeBase64(source->data()));
    std::string body;
    if (!writeDocument(copy, body, "postRule"))
        return kBadDocument;
    std::string response;
    const ReturnCode rc = makeConnection(settings())->postJson("/Rules", body, response);
    if (rc != OK)
        return translateReturnCodeToServiceCode(rc);
    ptree answer;
    if (!readAnswer(response, answer, "postRule"))
        return kGeneralFailure;
    // A missing or non-numeric RuleID, or a missing RuleURI, leaves that field of the rule
    // unchanged.
    if (boost::optional<int> id = answer.get_optional<int>("RuleID"))
        rule.put("RuleId", *id);
    if (boost::optional<std::string> uri = answer.get_optional<std::string>("RuleURI"))
        rule.put("SelfURI", *uri);
    return 0;
}

int32_t OrbelService::deleteRule(const std::string& ruleId)
{
    // The id is one path segment, whatever text the caller holds.
    return translateReturnCodeToServiceCode(
        makeConnection(settings())->deleteUri("/Rules/" + PVConn::encodeParameter(ruleId)));
}

int32_t OrbelService::postTimeline(ptree& request, std::error_code& httpResult)
{
    std::string body;
    if (!writeDocument(request, body, "postTimeline"))
        return kBadDocument;
    std::string response;
    // The response text is dropped; httpResult is handed to the connection along with the body.
    return translateReturnCodeToServiceCode(makeConnection(settings())->postTimeline(body, httpResult, response));
}

int32_t OrbelService::getTimeline(ptree& request, std::error_code& httpResult)
{
    std::string body;
    // A missing Source, StartDate or EndDate is sent as empty text.
    const ReturnCode rc = makeConnection(settings())->getTimeline(request.get<std::string>("Source", ""),
                                                                  request.get<std::string>("StartDate", ""),
                                                                  request.get<std::string>("EndDate", ""),
                                                                  httpResult, body);
    if (rc != OK)
        return translateReturnCodeToServiceCode(rc);
    ptree answer;
    if (!readAnswer(body, answer, "getTimeline"))
        return kGeneralFailure;
    // add_child appends a Samples node even when the request already has one; an answer without
    // Samples adds an empty node.
    request.add_child("Samples", answer.get_child("Samples", ptree()));
    return 0;
}

// ---- operations the relay does not carry -----------------------------------------------

int32_t OrbelService::createDevice(const ptree&)
{
    // The relay creates no devices, so this always reports code 5.
    return kNoDeviceCreated;
}

bool OrbelService::settingsChangedInServer(const std::string&)
{
    // No server-side change is ever reported.
    return false;
}

int32_t OrbelService::syncDeviceWaypoints(ptree&)
{
    // Reports success without making any request.
    return 0;
}

} // namespace Ridodu
