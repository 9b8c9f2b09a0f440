/*
 * Runs the three firmware steps of a chain, which depend on running in this order. The version
 * step reads the model and hardware version from the blackboard's device tree and asks which
 * firmware is offered. The information step reads the URI that the version answer left in
 * firmwareTree and asks for that firmware's record. The image step downloads from the binary URI
 * that the record left in firmwareUri. Each run gathers its inputs, calls the REST client and
 * passes the result to its own response, which sets the service code and, for a 200, converts the
 * body with a tree adapter.
 */
#include "Tarvo/REST/PathovaServiceFirmware.h"

#include <memory>
#include <stdexcept>

#include <boost/property_tree/exceptions.hpp>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

const std::string GetFirmwareVersion::ID = "GetFirmwareVersion";
const std::string GetFirmwareInfo::ID = "GetFirmwareInfo";
const std::string DownloadFirmwareImage::ID = "DownloadFirmwareImage";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::connection;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;

// Converts a 200 answer with the tree adapter `treeName` into the firmware
// tree. Throws for a body that is not a JSON object or a missing adapter.
void convertAnswer(PSContextData& data, const std::string& body, const char* treeName, const std::string& tag)
{
    const ptree answer = JSONAdapter::deserializeToPtree(body, false);
    // The adapter is looked up by its name and the call's tag. A null result becomes an exception,
    // so the calling step's catch ends it with GENERAL_ERROR.
    std::shared_ptr<const TreeAdapter> adapter = ServiceAdapterFactory::appInstance().findTreeAdapter(treeName, tag);
    if (!adapter)
        throw std::runtime_error(std::string("no tree adapter \"") + treeName + "\"");
    // Writes into the shared firmwareTree, where the information step later finds
    // "hardware.firmware.uri" and the record's "firmware.binaryUri" is read from.
    adapter->convert(data.firmwareTree, answer, true, tag);
}

// The service code of the information and image requests.
ReturnCode mapCommon(const ContextDataPtr& data, ReturnCode code)
{
    // Unlike the version step's own switch, this has no case for BAD_REQUEST, so a 400 here gets
    // service code 3 through the default. The code itself is returned unchanged.
    switch (code) {
    case OK: data->serviceCode = 0; break;
    case UNAUTHORIZED: data->serviceCode = 2; break;
    case PENDING: data->serviceCode = 7; break;
    default: data->serviceCode = 3; break;
    }
    return code;
}

} // namespace

// --- GetFirmwareVersion

ReturnCode GetFirmwareVersion::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    std::string model;
    std::string hardware;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        // A missing tree is not a bad request: the logic_error goes to the outer catch and ends
        // the step with GENERAL_ERROR.
        if (!ps.deviceTree)
            throw std::logic_error("no device tree on the blackboard");
        try {
            // get<std::string> throws ptree_bad_path when either path is absent, which the inner
            // catch handles before any request is sent.
            model = ps.deviceTree->get<std::string>("device.model");
            hardware = ps.deviceTree->get<std::string>("device.version.hardware");
        } catch (const boost::property_tree::ptree_bad_path& e) {
            // The caller's tree cannot name a firmware: a bad request, and
            // nothing is sent.
            TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "run",
                       Tarvo::maskSecrets(e.what()).c_str());
            // The context records HTTP 400, and response then maps BAD_REQUEST to service code 6.
            data->setHttpCode(std::error_code(400, urdl::http::error_category()), "");
            return response(data, BAD_REQUEST, "", "");
        }
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
    std::string body;
    // The request runs outside the try, only after the connection, model and hardware are all
    // known.
    const ReturnCode code = conn->getFirmwareVersion(model, hardware, body);
    return response(data, code, "", body);
}

ReturnCode GetFirmwareVersion::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                        const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    switch (code) {
    case OK:
        // The code is set to 0 before the conversion. A failing conversion goes through
        // handleException and returns GENERAL_ERROR instead of OK.
        data->serviceCode = 0;
        try {
            convertAnswer(board(data), body, "hardware", tag);
        } catch (const std::exception& e) {
            handleException(data, "response", e.what());
            return GENERAL_ERROR;
        }
        return OK;
    case UNAUTHORIZED:
        data->serviceCode = 2;
        return code;
    case PENDING:
        data->serviceCode = 7;
        return code;
    case BAD_REQUEST:
        data->serviceCode = 6;
        return code;
    default:
        data->serviceCode = 3;
        return code;
    }
}

// --- GetFirmwareInfo

ReturnCode GetFirmwareInfo::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    std::string id;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        // A version answer that names no firmware ends the call here, as a
        // failed step, instead of raising out of the web service facade.
        id = ps.firmwareTree.get<std::string>("hardware.firmware.uri");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
    std::string body;
    // id is the "hardware.firmware.uri" text exactly as the version answer gave it.
    const ReturnCode code = conn->getFirmwareInfo(id, body);
    return response(data, code, "", body);
}

ReturnCode GetFirmwareInfo::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                     const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "response");
    if (code != OK)
        return mapCommon(data, code);
    data->serviceCode = 0;
    try {
        PSContextData& ps = board(data);
        convertAnswer(ps, body, "firmware", tag);
        // Read only after the conversion has succeeded. A record without "firmware.binaryUri"
        // throws into the catch, so firmwareUri keeps whatever it held before.
        ps.firmwareUri = ps.firmwareTree.get<std::string>("firmware.binaryUri");
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return GENERAL_ERROR;
    }
    return OK;
}

// --- DownloadFirmwareImage

ReturnCode DownloadFirmwareImage::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "run");
    ReturnCode code = GENERAL_ERROR;
    try {
        PSContextData& ps = board(data);
        // The client fills the image buffer and length on the blackboard directly. response only
        // maps the code, because there is no body to convert.
        code = connection(ps)->downloadFirmwareImage(ps.firmwareUri, ps.firmwareImage, ps.firmwareImageLength);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
    return response(data, code, "", "");
}

ReturnCode DownloadFirmwareImage::response(ContextDataPtr data, ReturnCode code, const std::string&,
                                           const std::string&)
{
    TLOG_TRACE("[%s] %s %s ", tagOf(data).c_str(), ID.c_str(), "response");
    return mapCommon(data, code);
}

} // namespace Ridodu
