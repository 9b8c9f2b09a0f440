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
// Both answers are outside input. Either one that fails (or does not read;
// for the plans, also a planned move without what the training program image
// needs of it) is a part left out (StepSupport::leavePartOut): the device keeps what it
// holds of it and the other is written all the same. Plans go only with
// heart-rate zones beside them, the member's or the device's own: without
// any the device would show zones that are not the user's.

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

class PSContextData;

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

// Service code 0 (the answer kept), 2 for 401 (the chain ends), 7 pending;
// any other failure leaves the part out and returns OK.
RIDODU_TRAINING_STEP(GetTPPlan);
RIDODU_TRAINING_STEP(GetTPMember);

class HandleTrainingProgram : public StateMachine::Operation {
public:
    static const std::string ID;
    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;

    // Writes "zml.Plans" and the member fields of the answers on `ps` into
    // `device`, each unless its part is (or turns out to be) left out.
    static void trainingProgramToZML(boost::property_tree::ptree& device, PSContextData& ps,
                                     const std::string& tag);
};

#undef RIDODU_TRAINING_STEP

} // namespace Ridodu
