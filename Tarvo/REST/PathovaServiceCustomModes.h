#pragma once

// The steps that bring the user's custom modes, custom-mode groups and rules
// (apps) from the web service into the device tree, and the stand-alone rule
// steps of the facade (list, upload, delete).
//
//   GetCustomModesRules    one GET per URI that a custom mode lists in
//                          "DisplayedRuleURIs" (duplicates requested again);
//                          each answer kept on the blackboard under its URI
//   HandleCustomModes      "sport_modes" from the visible groups,
//                          "custom_modes" with displays and rule lists, and
//                          "rules" from the downloaded answers
//   GetUserDeviceRules     GET of "Settings.RulesURI" when "Settings.RuleIDs"
//                          selects a rule
//   HandleUserDeviceRules  "userdevicerules" and the identifiers under an
//                          existing "zml.DeviceSettings.Rules"
//   GetRules               GET "/rules/private" into the answer tree
//   PostRule               POST "/rules/" of the caller's rule
//   DeleteRule             DELETE "/rules/<id>"
//
// Everything the web service answers is outside input: a value that does not
// read as what it should be takes the documented fallback, an answer that is
// not the JSON it should be fails the step (service code 3, ERROR line). Each
// subtree is built apart and set into the device tree in one step, so a
// failure never leaves half of one behind.
//
// The fields of groups, modes, displays and private rules come from the tree
// adapters "sport_mode", "custom_mode", "custom_mode_display" and "rule" of
// the service adapter "Pathova"; a missing adapter fails the step.

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

// The pieces of a comma-separated URI list: split at every ",", empty pieces
// dropped, nothing trimmed, duplicates kept in order.
std::vector<std::string> splitUriList(const std::string& text);

// One entry of "rules" (custom modes) or "userdevicerules" built from a rule
// answer: "id", "name", "type", "activityid" (0..255, else 1) and
// "binarydata". `signedId` reads "RuleID" as a signed 32-bit number written
// as its unsigned 32-bit form (custom modes), otherwise as an unsigned 32-bit
// number; 0 when it does not read. `requireBinary` raises the data tree's
// bad-path error for an answer without "Binary"; otherwise it stays empty.
boost::property_tree::ptree ruleEntry(const boost::property_tree::ptree& answer, const std::string& defaultType,
                                      bool signedId, bool requireBinary);

#define RIDODU_CONTENT_STEP_BODY                                                                            \
public:                                                                                                     \
    static const std::string ID;                                                                            \
    std::string getID() const override { return ID; }                                                      \
    ReturnCode run(StateMachine::ContextDataPtr data) override;                                             \
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,      \
                        const std::string& body) override;

class GetCustomModesRules : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
    // True when a custom mode names at least one displayed rule URI.
    static bool hasRules(const boost::property_tree::ptree& webTree, const std::string& tag);
    // Requests every displayed URI in order until one fails; `last` gets the
    // code the last response returned.
    bool getRules(StateMachine::ContextDataPtr data, ReturnCode& last);
};

class HandleCustomModes : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
    ReturnCode doHandleCustomModes(StateMachine::ContextDataPtr data);
};

class GetUserDeviceRules : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
    // "Settings.RuleIDs" has an element and its first reads as a number > 0.
    static bool hasRules(const boost::property_tree::ptree& webTree, const std::string& tag);
    bool getRules(StateMachine::ContextDataPtr data, ReturnCode& last);
};

class HandleUserDeviceRules : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
    ReturnCode handleUserDeviceRules(StateMachine::ContextDataPtr data);
};

class GetRules : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
};

class PostRule : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
};

class DeleteRule : public StateMachine::Operation {
    RIDODU_CONTENT_STEP_BODY
};

#undef RIDODU_CONTENT_STEP_BODY

} // namespace Ridodu
