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
using StepSupport::leavesPartOut;
using StepSupport::leavePartOut;

using ptree = boost::property_tree::ptree;
using StateMachine::ContextDataPtr;

constexpr const char* kPlansPart = "planned moves";
constexpr const char* kMemberPart = "heart-rate zones";
// Where the member record's values go.
constexpr const char* kHeartRateZones = "zml.DeviceSettings.Personal.HeartRateZones";
// What the training program image takes from each converted plan. Missing,
// the image would carry a zero in its place (a move of no length, of no
// activity) or not build at all, and the device's own save would then be
// refused whole.
constexpr const char* kPlanNeeds[] = {"ID", "Date", "Intensity", "Activity.ID", "Duration"};

// Throws when `plan` lacks what the image needs or its date does not read.
void checkPlan(const ptree& plan)
{
    for (const char* path : kPlanNeeds)
        if (!plan.get_child_optional(path))
            throw std::runtime_error(std::string("a planned move has no \"") + path + "\"");
    ::Util::StringToDeviceDate(plan.get<std::string>("Date"));
}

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
    if (leavesPartOut(code)) {
        PSContextData& ps = board(data);
        return leavePartOut(ps, ps.plansLeftOut, ID + " response", kPlansPart, "the planned moves could not be fetched");
    }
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
    if (leavesPartOut(code)) {
        PSContextData& ps = board(data);
        return leavePartOut(ps, ps.memberLeftOut, ID + " response", kMemberPart, "the member record could not be fetched");
    }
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
        trainingProgramToZML(*ps.deviceTree, ps, tag);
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

void HandleTrainingProgram::trainingProgramToZML(ptree& device, PSContextData& ps, const std::string& tag)
{
    TLOG_TRACE("[%s] %s %s", tag.c_str(), ID.c_str(), "trainingProgramToZML");
    std::shared_ptr<const TreeAdapter> planAdapter = treeAdapter("Plan", tag);
    std::shared_ptr<const TreeAdapter> memberAdapter = treeAdapter("member_zml2rest", tag);
    const std::string step = ID + " trainingProgramToZML";

    // Each answer that does not read is a part left out, never an empty one:
    // the plans' answer is an array of planned moves, and anything else read
    // as one would replace the device's plans.
    boost::optional<ptree> plans;
    if (!ps.plansLeftOut) {
        try {
            plans.emplace();
            for (const auto& element : JSONAdapter::deserializeArrayToPtree(ps.planAnswer, "Plan")) {
                ptree converted;
                planAdapter->convert(converted, element.second, true, tag);
                const ptree& plan = converted.get_child("zml.Plans.Plan");
                checkPlan(plan);
                plans->push_back({"Plan", plan});
            }
        } catch (const std::exception& e) {
            plans.reset();
            leavePartOut(ps, ps.plansLeftOut, step, kPlansPart,
                         std::string("the planned moves do not read (") + e.what() + ")");
        }
    }
    boost::optional<ptree> memberFields;
    if (!ps.memberLeftOut) {
        try {
            const ptree member = JSONAdapter::deserializeToPtree(ps.memberAnswer, false);
            // Zones short of one would be written with that limit left as
            // the device had it, beside limits that no longer fit it.
            if (auto zones = member.get_child_optional("HeartRateZones"))
                for (const char* zone : {"Moderate", "Hard", "VeryHard", "Maximal"})
                    if (!zones->get_child_optional(zone))
                        throw std::runtime_error(std::string("the heart-rate zones have no ") + zone);
            memberFields.emplace();
            memberAdapter->convert(*memberFields, member, true, tag);
        } catch (const std::exception& e) {
            memberFields.reset();
            leavePartOut(ps, ps.memberLeftOut, step, kMemberPart,
                         std::string("the member record does not read (") + e.what() + ")");
        }
    }
    // The device shows the plans with the heart-rate zones beside them: the
    // member's, or the device's own when the member record gave none. With
    // neither they would show zones that are not the user's.
    const bool zones = (memberFields && !memberFields->empty()) || device.get_child_optional(kHeartRateZones);
    if (plans && !plans->empty() && !zones)
        leavePartOut(ps, ps.plansLeftOut, step, kPlansPart,
                     "the planned moves have no heart-rate zones to go with");

    // Set after both were read.
    if (plans && !ps.plansLeftOut)
        ValueText::putChild(ValueText::forcePath(device, "zml"), "Plans", *plans);
    if (memberFields)
        mergeValues(device, *memberFields);
}

} // namespace Ridodu
