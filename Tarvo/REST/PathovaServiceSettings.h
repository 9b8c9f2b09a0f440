#pragma once

// The steps of the settings chains: looking up and registering the user's
// device on the web service, merging the web service's settings into the
// device tree and sending the merged settings back.
//
// Every step keeps the state of the call on the blackboard (a
// Ridodu::PSContextData): the device tree, the web answer, the request body
// and the service code. Each one writes a TRACE line "[tag] Name step" with
// the masked user tag at the start of its steps.
//
// The user-device document's members come from the tree adapters "device",
// "settings" (devices whose tree keeps its settings under "settings") and
// "settings_zml2rest" (settings under "zml.DeviceSettings") of the service
// adapter "Pathova".
//
// A serial number that is empty or only "0" characters is refused before
// anything is sent: service code 6 and a RidoduException carrying HTTP 400
// "Invalid Serial Number", which the chain engine records and which ends the
// chain.

#include <string>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

// False for "" and for a text of "0" characters only.
bool isValidSerialNumber(const std::string& serial);

// Declares one settings step: its constant name and the three operations
// every step overrides.
#define RIDODU_SETTINGS_STEP(Name)                                                                          \
    class Name : public StateMachine::Operation {                                                          \
    public:                                                                                                 \
        static const std::string ID;                                                                        \
        std::string getID() const override { return ID; }                                                  \
        ReturnCode run(StateMachine::ContextDataPtr data) override;                                         \
        ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,  \
                            const std::string& body) override;                                              \
    }

// GET of the user device ("onlychangedsettings" unless the blackboard asks
// for all settings); the answer replaces the blackboard's answer tree.
// Service code 0, 2 for 401 (returns 4), 8 for an unavailable service
// (returns 9), 3 otherwise (returns the client's code, so 404 returns 2).
RIDODU_SETTINGS_STEP(GetUserDevice);

// Builds the user-device document (device members, and the settings of
// "settings" or, without it, of "zml.DeviceSettings") as the request body.
// Sends nothing; service code 0 once the body is built.
RIDODU_SETTINGS_STEP(CreateDevice);

// Merges the web answer's settings into the device tree: each setting the
// answer carries replaces the device's value, nothing else changes. A value
// that does not read as its rule's type fails the merge before any value is
// written (service code 3).
RIDODU_SETTINGS_STEP(ConvertSettings);

// Builds the user-device document again from the merged device tree.
RIDODU_SETTINGS_STEP(UpdateSettings);

// PUT of the request body ("resetchangedsettings"): 0, 8 unavailable, else 3.
RIDODU_SETTINGS_STEP(UpdateUserDevice);

// The satellite-file resource of this service does not exist: service code
// 3, no request.
RIDODU_SETTINGS_STEP(GetSgeeFile);

// POST of the request body as a new user device after a fetch answered 404:
// 0, 8 unavailable, else 3. It posts once per chain run: a second run in the
// same call (the device still unknown right after it was registered) sends
// nothing and ends the chain with service code 3 and an ERROR line, instead
// of registering the device again and again.
class CreateNotFoundDevice : public StateMachine::Operation {
public:
    static const std::string ID;
    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;

private:
    bool mPosted = false;
};

// POST of the request body after a fetch answered 401, which ends the chain:
// 0 when the service took the device for this user, 8 unavailable, else 2.
class CreateUnauthorizedDevice : public StateMachine::Operation {
public:
    static const std::string ID;
    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,
                        const std::string& body) override;
};

} // namespace Ridodu
