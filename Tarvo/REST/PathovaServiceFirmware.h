#pragma once

// The steps of the firmware chains: which firmware the web service offers for
// a device model and hardware version, the information record of that
// firmware, and its image.
//
// State lives on the blackboard (a Ridodu::PSContextData): the device tree
// ("device.model", "device.version.hardware"), the converted answers in
// firmwareTree (tree adapters "hardware" and "firmware" of "Pathova"), the
// image URI, and the caller's image buffer and length, which change only when
// a whole image of at least one byte arrived. None of the three requests
// carries the user's key or e-mail.
//
// Service codes: 0 success, 2 for 401 at every step, 6 for 400 on the version
// request (and for a device tree without model or hardware version, which
// sends nothing), 7 pending, 3 otherwise; an answer that is not a JSON object,
// a missing tree adapter, a version answer without "hardware.firmware.uri" or
// an information answer without "firmware.binaryUri" ends the chain with 3
// and an ERROR line before the next request. Each step returns the client's
// code unchanged (3 after such a failure), so the chain goes on only on 0.

#include <string>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

namespace Ridodu {

#define RIDODU_FIRMWARE_STEP(Name)                                                                         \
    class Name : public StateMachine::Operation {                                                          \
    public:                                                                                                 \
        static const std::string ID;                                                                        \
        std::string getID() const override { return ID; }                                                  \
        ReturnCode run(StateMachine::ContextDataPtr data) override;                                         \
        ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& status,  \
                            const std::string& body) override;                                              \
    }

// GET "/devices/{model}/{hardware}" with "maxfirmwareversion=9"; the answer
// converted into firmwareTree.
RIDODU_FIRMWARE_STEP(GetFirmwareVersion);

// GET "/devices/" + "hardware.firmware.uri"; the answer converted into
// firmwareTree and "firmware.binaryUri" kept as the image URI.
RIDODU_FIRMWARE_STEP(GetFirmwareInfo);

// Binary GET of the image URI into the caller's buffer (at most
// PVConn::kMaxFirmwareImageBytes; an empty image fails).
RIDODU_FIRMWARE_STEP(DownloadFirmwareImage);

#undef RIDODU_FIRMWARE_STEP

} // namespace Ridodu
