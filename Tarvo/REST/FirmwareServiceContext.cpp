/*
 * Gives each firmware chain its step table, built on the first call as a function-local static and
 * returned by reference for the WebSyncChain constructor; only the full chain has transitions, and
 * each names OK as the result that leads to the next step.
 */
#include "Tarvo/REST/FirmwareServiceContext.h"

#include "Tarvo/REST/PathovaServiceFirmware.h"

namespace Ridodu {

const ChainTable& FirmwareServiceContext::chainTable()
{
    static const ChainTable table{
        "FirmwareServiceContext",
        {step<GetFirmwareVersion>(), step<GetFirmwareInfo>(), step<DownloadFirmwareImage>()},
        {
            {"GetFirmwareVersion", OK, "GetFirmwareInfo"},
            {"GetFirmwareInfo", OK, "DownloadFirmwareImage"},
        },
    };
    return table;
}

const ChainTable& FirmwareVersionServiceContext::chainTable()
{
    // No transitions: the chain holds its single step.
    static const ChainTable table{"FirmwareVersionServiceContext", {step<GetFirmwareVersion>()}, {}};
    return table;
}

const ChainTable& FirmwareInfoServiceContext::chainTable()
{
    static const ChainTable table{"FirmwareInfoServiceContext", {step<GetFirmwareInfo>()}, {}};
    return table;
}

const ChainTable& FirmwareImageServiceContext::chainTable()
{
    static const ChainTable table{"FirmwareImageServiceContext", {step<DownloadFirmwareImage>()}, {}};
    return table;
}

} // namespace Ridodu
