#include "Tarvo/REST/PathovaServiceTraining.h"

#include <memory>
#include <stdexcept>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"

namespace Ridodu {

const std::string GetTPPlan::ID = "GetTPPlan";
const std::string GetTPMember::ID = "GetTPMember";
const std::string HandleTrainingProgram::ID = "HandleTrainingProgram";

namespace {

using StepSupport::tagOf;
using StepSupport::board;
using StepSupport::connection;
using StepSupport::treeAdapter;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;

int32_t serviceCodeOf(ReturnCode code)
{
    switch (code) {
    case OK: return 0;
    case UNAUTHORIZED: return 2;
    case PENDING: return 7;
    case UNAVAILABLE: return 8;
    default: return 3;
    }
}

// Every value of `fields` replaces the one at the same place in `target`;
// everything else of `target` stays, as a conversion straight into it would
// leave it.
void mergeValues(ptree& target, const ptree& fields)
{
    for (const auto& field : fields) {
        auto it = target.find(field.first);
        ptree& slot = it == target.not_found() ? target.push_back({field.first, ptree()})->second : it->second;
        if (field.second.empty())
            slot.put_value(field.second.data());
        else
            mergeValues(slot, field.second);
    }
}

} // namespace

// --- GetTPPlan

ReturnCode GetTPPlan::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        const std::string start = ::Util::DateStringByMonth(0, true);
        const std::string end = ::Util::DateStringByMonth(6, true);
        const std::string language = ps.answerTree.get<std::string>("Settings.Language", "");
        std::string body;
        const ReturnCode code =
            connection(ps)->getTrainingPlan(start, end, std::to_string(kMaxPlannedMoves), language, body);
        return response(data, code, "", body);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode GetTPPlan::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code);
    if (code == OK)
        data->planAnswer = body;
    return code;
}

// --- GetTPMember

ReturnCode GetTPMember::run(ContextDataPtr data)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "run");
    try {
        std::string body;
        const ReturnCode code = connection(board(data))->getMember(body);
        return response(data, code, "", body);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode GetTPMember::response(ContextDataPtr data, ReturnCode code, const std::string&, const std::string& body)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    data->serviceCode = serviceCodeOf(code);
    if (code == OK)
        data->memberAnswer = body;
    return code;
}

// --- HandleTrainingProgram

ReturnCode HandleTrainingProgram::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "run");
    try {
        PSContextData& ps = board(data);
        if (!ps.deviceTree)
            throw std::logic_error("no device tree on the blackboard");
        trainingProgramToZML(*ps.deviceTree, ps.planAnswer, ps.memberAnswer, tag);
        data->serviceCode = 0;
        return OK;
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return GENERAL_ERROR;
    }
}

ReturnCode HandleTrainingProgram::response(ContextDataPtr data, ReturnCode, const std::string&, const std::string&)
{
    TLOG_TRACE("[%s] %s %s", tagOf(data).c_str(), ID.c_str(), "response");
    return OK;
}

void HandleTrainingProgram::trainingProgramToZML(ptree& device, const std::string& planAnswer,
                                                 const std::string& memberAnswer, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "trainingProgramToZML");
    std::shared_ptr<const TreeAdapter> planAdapter = treeAdapter("Plan", tag);
    std::shared_ptr<const TreeAdapter> memberAdapter = treeAdapter("member_zml2rest", tag);

    // The answer is an array of planned moves; anything else is no list of
    // plans, and read as one it would replace the device's plans.
    const ptree planned = JSONAdapter::deserializeArrayToPtree(planAnswer, "Plan");
    ptree plans;
    for (const auto& element : planned) {
        ptree converted;
        planAdapter->convert(converted, element.second, true, tag);
        plans.push_back({"Plan", converted.get_child("zml.Plans.Plan")});
    }
    if (!plans.empty() && memberAnswer.empty()) {
        // The plans still reach the device; only the member's heart-rate
        // zones are missed this time. Failing here would end the whole
        // device sync (no settings saved, no move sent) for as long as the
        // service answers so.
        TLOG_ERROR("[%s] %s %s Missing member data in plan object", tag.c_str(), ID.c_str(), "trainingProgramToZML");
        ValueText::putChild(ValueText::forcePath(device, "zml"), "Plans", plans);
        return;
    }

    const ptree member = JSONAdapter::deserializeToPtree(memberAnswer, false);
    ptree memberFields;
    memberAdapter->convert(memberFields, member, true, tag);

    // Set together, after both converted.
    ValueText::putChild(ValueText::forcePath(device, "zml"), "Plans", plans);
    mergeValues(device, memberFields);
}

} // namespace Ridodu
