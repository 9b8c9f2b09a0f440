#pragma once

// The steps that bring the user's planned training moves of the coming six
// months and the user's member record into the device tree:
//
//   GetTPPlan              GET of the planned moves from today to six months
//                          on (local calendar), at most 60, in the web tree's
//                          "Settings.Language" when it names one
//   GetTPMember            GET "/members/private"
//   HandleTrainingProgram  each planned move through the tree adapter "Plan"
//                          into "zml.Plans", the member record through
//                          "member_zml2rest" into the device tree
//
// Both answers are outside input. "zml.Plans" and the member fields are set
// together, only after both converted: plans without the member's heart-rate
// zones would make the device show zones that are not the user's, so an
// empty member answer next to plans fails the step (service code 3).

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

// The most planned moves one request asks for.
constexpr int kMaxPlannedMoves = 60;

#define RIDODU_TRAINING_STEP(Name)                                                                          \
    class Name : public StateMachine::Operation {                                                          \
    public:                                                                                                 \
        static const std::string ID;                                                                        \
        std::string getID() const override { return ID; }                                                  \
        ReturnCode run(StateMachine::ContextDataPtr data) override;                                         \
        ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,  \
                            const std::string& body) override;                                              \
    }

// Service code 0 (the answer kept), 2 for 401, 8 unavailable, 7 pending,
// else 3; returns the client's code.
RIDODU_TRAINING_STEP(GetTPPlan);
RIDODU_TRAINING_STEP(GetTPMember);

class HandleTrainingProgram : public StateMachine::Operation {
public:
    static const std::string ID;
    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;

    // Writes "zml.Plans" and the member fields into `device`, both or
    // neither; throws for an answer that does not convert.
    static void trainingProgramToZML(boost::property_tree::ptree& device, const std::string& planAnswer,
                                     const std::string& memberAnswer, const std::string& tag);
};

#undef RIDODU_TRAINING_STEP

} // namespace Ridodu
