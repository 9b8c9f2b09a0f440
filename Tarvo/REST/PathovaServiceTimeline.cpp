/*
 * Implements the timeline upload and download steps and the two single-step chains that run them.
 * PostTimeline reads the schema keys once, when it is built. Its run takes the connection, the
 * "timeline" adapter and the request tree from the blackboard. It folds each sample's non-schema
 * fields into one "Attributes" text, converts the sample through the adapter into typed JSON, and
 * posts the whole document. GetTimeline's run reads the source and date range from the request
 * tree and fetches them. Its response parses the answer array on one budget, unfolds each sample's
 * "Attributes" and lays the schema fields over it, appending each sample under the answer tree's
 * "Samples".
 */
#include "Tarvo/REST/PathovaServiceTimeline.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/exceptions.hpp>
// The "Attributes" text is the property tree's own JSON form; its reader is
// never used, and it need not pull Boost's global bind placeholders in.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

const std::string PostTimeline::ID = "PostTimeline";
const std::string GetTimeline::ID = "GetTimeline";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::connection;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;

constexpr const char* kTimelineAdapter = "timeline";
constexpr const char* kAttributes = "Attributes";
// One name for three places: the request tree's list, the posted document's root member and the
// answer tree child that a download fills.
constexpr const char* kSamples = "Samples";

// Throws instead of returning null, so each caller's catch turns a missing schema into its own
// failure path.
std::shared_ptr<const TreeAdapter> timelineAdapter(const std::string& tag)
{
    std::shared_ptr<const TreeAdapter> adapter =
        ServiceAdapterFactory::appInstance().findTreeAdapter(kTimelineAdapter, tag);
    if (!adapter)
        throw std::runtime_error("no tree adapter \"timeline\"");
    return adapter;
}

// Records an HTTP status in the http error category when no request was sent, as for the 400 of an
// unbuildable upload.
std::error_code httpStatus(int status)
{
    return std::error_code(status, urdl::http::error_category());
}

// The tree adapter copies a text only when its source holds it; a sample
// without a field that a "string" node names (and gives no default for)
// would reach the web service without a value the schema requires, so the
// upload stops at it instead.
void requireStringFields(const TreeAdapter& adapter, const ptree& sample)
{
    for (const auto& child : adapter.rules()) {
        if (child.first != "node")
            continue;
        // Nodes without attributes, of another type or with a default are skipped; only required
        // text fields are checked.
        boost::optional<const ptree&> attributes = child.second.get_child_optional("<xmlattr>");
        if (!attributes || attributes->get<std::string>("type", "") != "string" ||
            attributes->get_child_optional("default"))
            continue;
        const std::string key = attributes->get<std::string>("key", "");
        // The key is a dotted path into the sample, and ptree_bad_path derives from
        // std::exception, so run's second catch turns this into BAD_REQUEST.
        if (!key.empty() && !sample.get_child_optional(key))
            throw boost::property_tree::ptree_bad_path("No such node", ptree::path_type(key, '.'));
    }
}

} // namespace

// --- PostTimeline

PostTimeline::PostTimeline()
{
    std::shared_ptr<ServiceAdapter> service = ServiceAdapterFactory::appInstance().getAdapter(ServiceAdapterFactory::kPathova);
    // Looked up once here without a tag, while run looks the adapter up again per call; if the
    // adapter changes later, these keys still follow the old schema.
    std::shared_ptr<const TreeAdapter> adapter = service ? service->getAdapter(kTimelineAdapter) : nullptr;
    if (!adapter)
        return; // run reports the missing adapter
    for (const auto& child : adapter->rules()) {
        if (child.first != "node")
            continue;
        boost::optional<const ptree&> attributes = child.second.get_child_optional("<xmlattr>");
        if (!attributes) {
            TLOG_DEBUG("PostTimeline: Invalid timeline schema entry");
            continue;
        }
        std::string key = attributes->get<std::string>("key", "");
        // Only the first path part counts: a key "Location.Latitude" makes the whole "Location"
        // field of a sample a schema field.
        const std::string::size_type dot = key.find('.');
        if (dot != std::string::npos)
            key.erase(dot);
        bool known = false;
        // A linear check keeps each key once and in document order.
        for (const std::string& k : mSchemaKeys)
            known = known || k == key;
        if (!known)
            mSchemaKeys.push_back(key);
    }
}

ReturnCode PostTimeline::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    std::shared_ptr<const TreeAdapter> adapter;
    const ptree* request = nullptr;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        adapter = timelineAdapter(tag);
        if (!ps.deviceTree)
            throw std::logic_error("no request tree on the blackboard");
        request = ps.deviceTree;
    } catch (const std::exception& e) {
        // What is missing here (the sample schema, the connection) says
        // nothing about the samples: no HTTP status, so that the caller
        // keeps them for a later upload instead of taking them as refused.
        TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "run", Tarvo::maskSecrets(e.what()).c_str());
        if (data)
            data->setHttpCode(std::make_error_code(std::errc::operation_not_supported), e.what());
        return response(data, GENERAL_ERROR, "", "");
    }

    std::string document;
    try {
        const ptree& samples = request->get_child(kSamples);

        nlohmann::json posted = nlohmann::json::array();
        for (const auto& entry : samples) {
            // A copy, so adding "Attributes" leaves the request tree unchanged.
            ptree sample = entry.second;
            ptree attributes;
            for (const auto& field : sample) {
                bool schema = false;
                for (const std::string& key : mSchemaKeys)
                    schema = schema || key == field.first;
                if (schema)
                    continue;
                // Reached only when no node lacks a key; otherwise an empty name equals the ""
                // schema key and was skipped above.
                if (field.first.empty())
                    attributes.push_back(field); // no path to put it at
                else
                    attributes.put_child(ptree::path_type(field.first, '.'), field.second);
            }
            // A sample whose fields are all schema fields gets no "Attributes" member.
            if (!attributes.empty()) {
                try {
                    std::ostringstream text;
                    // Written indented; the writer throws for a node holding both a value and
                    // children, and the sample is then still posted without the text.
                    boost::property_tree::write_json(text, attributes, true);
                    sample.push_back(ptree::value_type(kAttributes, ptree(text.str())));
                } catch (const boost::property_tree::json_parser_error& e) {
                    TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "run",
                               Tarvo::maskSecrets(e.what()).c_str());
                }
            }
            // Checked after the fold, so a required node keyed "Attributes" is met by the folded
            // text.
            requireStringFields(*adapter, sample);
            ptree web;
            adapter->convert(web, sample, false, tag);
            // A value that the typed conversion refuses throws here, and the whole upload ends as
            // BAD_REQUEST with nothing sent.
            posted.push_back(JSONAdapter::convert(web, adapter->rules(), nullptr, false));
        }
        nlohmann::json root = nlohmann::json::object();
        root[kSamples] = std::move(posted);
        document = JSONAdapter::serialize(root);
    } catch (const std::exception& e) {
        // Nothing is sent for a request that cannot become a document.
        TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), ID.c_str(), "run", Tarvo::maskSecrets(e.what()).c_str());
        if (data)
            data->setHttpCode(httpStatus(400), "");
        return response(data, BAD_REQUEST, "", "");
    }

    std::error_code status(0, std::system_category());
    std::string answer;
    // The answer body is passed on, but response ignores it; only the code and the recorded status
    // matter.
    const ReturnCode code = conn->postTimeline(document, status, answer);
    data->setHttpCode(status, "");
    return response(data, code, "", answer);
}

// Both the status and the body parameters are unused; only the return code picks the service code.
ReturnCode PostTimeline::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    if (data) {
        switch (code) {
        case OK: data->serviceCode = 0; break;
        case PENDING: data->serviceCode = 7; break;
        case UNAVAILABLE: data->serviceCode = 8; break;
        default: data->serviceCode = 3; break;
        }
    }
    return code;
}

// --- GetTimeline

ReturnCode GetTimeline::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), ID.c_str(), "run");
    std::shared_ptr<PVConn> conn;
    std::string source, start, end;
    try {
        PSContextData& ps = board(data);
        conn = connection(ps);
        // A missing request tree is not an error: the fetch goes out with empty source and dates.
        if (ps.deviceTree) {
            source = ps.deviceTree->get<std::string>("Source", "");
            start = ps.deviceTree->get<std::string>("StartDate", "");
            end = ps.deviceTree->get<std::string>("EndDate", "");
        }
    } catch (const std::exception& e) {
        // Returns without calling response, so no service code is set here beyond what
        // handleException records.
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
    std::error_code status(0, std::system_category());
    std::string answer;
    const ReturnCode code = conn->getTimeline(source, start, end, status, answer);
    data->setHttpCode(status, "");
    return response(data, code, "", answer);
}

ReturnCode GetTimeline::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "response");
    // Without a blackboard there is nowhere to record a result, so the code goes back unchanged.
    if (!data)
        return code;
    // Every failure returns before the answer tree is touched, so no "Samples" child is added for
    // it.
    switch (code) {
    case OK: break;
    case PENDING: data->serviceCode = 7; return code;
    case UNAVAILABLE: data->serviceCode = 8; return code;
    default: data->serviceCode = 3; return code;
    }
    data->serviceCode = 0;
    try {
        PSContextData& ps = board(data);
        std::shared_ptr<const TreeAdapter> adapter = timelineAdapter(tag);
        // Samples are added one by one: those read before a bad one stay.
        ptree& samples = ps.answerTree.add_child(kSamples, ptree());
        // The samples' "Attributes" texts are read on the answer's budget:
        // thousands of small texts would otherwise each take a budget of
        // their own, and the samples kept together many times the answer.
        ::Util::TreeBudget budget(body.size());
        // The array's elements come back as children named "Samples", which is why the loop below
        // skips other names.
        const ptree answer = JSONAdapter::deserializeArrayToPtree(body, kSamples, &budget);
        // Checked once the array is read, before any sample is added.
        if (budget.exceeded())
            throw std::runtime_error("the answer of " + std::to_string(body.size()) +
                                     " bytes is too costly as a data tree");
        for (const auto& entry : answer) {
            if (entry.first != kSamples)
                continue;
            // A copy, so that erasing "Attributes" leaves the parsed answer as it was.
            ptree element = entry.second;
            ptree sample;
            boost::optional<ptree&> attributes = element.get_child_optional(kAttributes);
            // An empty or absent text starts the sample empty; the schema fields alone make it up.
            if (attributes && !attributes->data().empty()) {
                sample = JSONAdapter::deserializeToPtree(attributes->data(), false, &budget);
                element.erase(kAttributes);
            }
            // The schema fields are written over the unfolded attributes, so the same name in both
            // keeps the schema field's value.
            adapter->convert(sample, element, true, tag);
            // Swapping into the new child moves the sample in without copying its tree.
            samples.push_back(ptree::value_type("Sample", ptree()))->second.swap(sample);
        }
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return GENERAL_ERROR;
    }
    return OK;
}

// --- the chains

const ChainTable& TimelinePostServiceContext::chainTable()
{
    // A function-local static, built once on the first call; the chain holds PostTimeline alone
    // and has no second step list.
    static const ChainTable table{"TimelinePostServiceContext", {step<PostTimeline>()}, {}};
    return table;
}

const ChainTable& TimelineGetServiceContext::chainTable()
{
    static const ChainTable table{"TimelineGetServiceContext", {step<GetTimeline>()}, {}};
    return table;
}

} // namespace Ridodu
