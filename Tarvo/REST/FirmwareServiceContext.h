#pragma once

// The firmware chains, each one a table of steps on WebSyncChain:
//
//   FirmwareServiceContext         GetFirmwareVersion -> GetFirmwareInfo
//                                  -> DownloadFirmwareImage, each on 0
//   FirmwareVersionServiceContext  GetFirmwareVersion
//   FirmwareInfoServiceContext     GetFirmwareInfo
//   FirmwareImageServiceContext    DownloadFirmwareImage
//
// The web service facade runs the first for downloadFirmware with a device
// tree; the one-step chains are registered for callers that run one request
// on a blackboard they filled themselves.

#include "Tarvo/REST/WebSyncChain.h"

namespace Ridodu {

#define RIDODU_FIRMWARE_CHAIN(Name)                 \
    class Name : public WebSyncChain {              \
    public:                                         \
        static const ChainTable& chainTable();      \
        Name() : WebSyncChain(chainTable()) {}      \
    }

RIDODU_FIRMWARE_CHAIN(FirmwareServiceContext);
RIDODU_FIRMWARE_CHAIN(FirmwareVersionServiceContext);
RIDODU_FIRMWARE_CHAIN(FirmwareInfoServiceContext);
RIDODU_FIRMWARE_CHAIN(FirmwareImageServiceContext);

#undef RIDODU_FIRMWARE_CHAIN

} // namespace Ridodu
