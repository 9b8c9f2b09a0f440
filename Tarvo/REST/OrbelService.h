#pragma once

// The relay client: the web service facade pointed at the relay service of
// the server environment instead of the web service. What a flow of the
// application uses of it is the diagnostic log upload, sendLogs.
//
// The upload zips the log file "vaskelapp.log" and its rotated copies from
// the data directory, with the caller's extra files, and posts the archive.
// Nothing else of the data directory goes up (the settings file and the log
// library index hold the user's keys and history), and nothing is written
// there: the archive and the extra files are staged in a private directory
// made under the temporary directory and removed with it.
//
// Runs on the calling thread; no lock of its own.

#include "Tarvo/REST/PathovaService.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Ridodu {

class OrbelService : public PathovaService {
public:
    // File name (a plain name, no directory part) to content.
    using ExtraFiles = std::map<std::string, std::vector<uint8_t>>;

    OrbelService(const std::string& appKey, Pathova::ServiceType type);

    // The relay's base URL for the environment: "INVALID URL" for Partner
    // (with an ERROR line every time), empty outside 0 to 9.
    static std::string relayUrl(Pathova::ServiceType type);
    std::string getServerUrl() override;

    // Zips the logs of `dataDirectory` and the extra files into an archive
    // under `temporaryDirectory`, posts it to "/FileUpload" and removes it
    // again. Service code: 0, 2 unauthorized, 4 time-out, 8 unavailable
    // (502-504, refused), 3 anything else, also when there was nothing to
    // zip (nothing is sent then).
    int32_t sendLogs(const std::string& temporaryDirectory, const std::string& dataDirectory,
                     const ExtraFiles* extraFiles);
    // Writes the archive at `archivePath` (which must not exist yet): the
    // log files of `directory` and the extra files, which are staged in a
    // private directory beside the archive. False, with an ERROR line, when
    // the path is taken, an extra file's name is not a plain name, there is
    // nothing to zip or a file cannot be added.
    bool makeZipFile(const std::string& archivePath, const std::string& directory,
                     const ExtraFiles* extraFiles);

    // The service code of a relay operation for a REST return code.
    static int32_t translateReturnCodeToServiceCode(ReturnCode code);
    // The service code of the log upload.
    static int32_t sendLogsServiceCode(ReturnCode code);
    // "vaskelapp.log" and its rotated copies "vaskelapp.N.log".
    static bool isLogFileName(const std::string& name);
};

} // namespace Ridodu
