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
// The relay also carries versions of the facade's settings, firmware,
// user-device, rule, timeline and move operations that talk to relay
// resources directly: one request per resource, no operation chain. Each
// request runs on a client of its own made for it, so the serial number that
// the ZML settings, ZML points-of-interest and JSON move requests add to
// their query never reaches another request. Relay answers (area records,
// accepted-request and status documents, URLs) are outside input: an area is
// stored only under a plain file name in the data directory and never larger
// than the area, a move file is read only from the data directory, and a
// status address is followed only on the relay's own scheme, host and port,
// for a bounded time.
//
// Runs on the calling thread; no lock of its own.

#include "Tarvo/REST/PathovaService.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // ---- relay-routed operations ----------------------------------------
    //
    // Service codes as the facade's, with 4 for a time-out. Mappings of the
    // REST return code: the common one (getStatus, getBinarySettings, the
    // ZML operations, getUserDevice) OK 0, UNAUTHORIZED 2, TIMEOUT 4, else 3;
    // translateReturnCodeToServiceCode for rules and timeline; OK 0, else 3
    // for the firmware service. A request document that cannot be written
    // as JSON gives 6 (3 in the ZML operations), an unreadable answer 3.

    static int32_t commonServiceCode(ReturnCode code);

    // GET "/status".
    int32_t getStatus(std::string& answer);
    // SEARCH "/Area" with the serial number in the query.
    int32_t getBinarySettings(std::string& answer, const std::string& serialNumber,
                              const std::string& requestDocument);
    // ZML settings when the tree has "zml.DeviceSettings", binary data areas
    // when it has "zml.BinaryDataAreas" (each ends the call when it fails),
    // then the points of interest always.
    int32_t syncDeviceSettings(ptree& device, bool full) override;
    // PUT "/ZmlSettings" with "device" and "zml.DeviceSettings" (without the
    // device's web-service credentials); the answer's two subtrees replace
    // the tree's. `full` is not used.
    virtual int32_t syncZMLSettings(ptree& device, bool full);
    // PUT "/ZmlPois" with "device" and "zml.WayPoints" (an empty text when the
    // tree has none); the answer's "zml.WayPoints" replaces the tree's.
    virtual int32_t syncZMLPois(ptree& device);
    // Asks for the areas of "zml.BinaryDataAreas" and stores what comes back.
    virtual int32_t getBinaryAreas(ptree& device);
    // {"Data": {"BinaryDataArea": [...], "device": {...}}}; empty when it
    // cannot be written. The tree must hold "zml.BinaryDataAreas".
    std::string createBinaryAreaRequest(const ptree& device);
    // Matches the answer's records to the tree's areas by address, stores
    // each matched area's content in the data directory as "<Name>.bin" and
    // sets "ChecksumDevice", "ChecksumServer" and "PathToFile"; the apps
    // area's "udids" become the rule ids of "zml.DeviceSettings.Rules". False
    // when the answer is unreadable or an area could not be stored (a name
    // that is not a plain file name is skipped).
    bool handleBinaryAreaResponse(ptree& device, const std::string& answer);
    // Decodes Base64, gunzips at most `maxBytes` and replaces the file at
    // `path` atomically; false (and no file) on any failure.
    bool storeBinaryData(const std::string& path, const std::string& content, std::size_t maxBytes);

    // SEARCH "/fwservice" with "service" = "version", "info" or "image".
    int32_t getFirmwareVersion(ptree& result, const ptree& device, std::chrono::milliseconds timeLimit) override;
    int32_t getFirmwareInfo(ptree& result, const std::string& uri) override;
    int32_t getFirmwareService(const ptree& request, ptree& result);
    int32_t downloadFirmware(const std::string& uri, unsigned char** image, unsigned int* length) override;

    // The answer replaces the whole tree.
    int32_t getUserDevice(ptree& output, const std::string& serial, const std::string& model,
                          const std::string& softwareVersion) override;
    // Each rule's "Source" comes back decoded from Base64.
    int32_t getRules(ptree& output, const std::string& type) override;
    // Sends "Source" Base64-encoded; sets "RuleId" and "SelfURI".
    int32_t postRule(ptree& rule) override;
    int32_t deleteRule(const std::string& ruleId) override;
    int32_t postTimeline(ptree& request, std::error_code& httpResult) override;
    // Adds a child "Samples" each call.
    int32_t getTimeline(ptree& request, std::error_code& httpResult) override;

    // The relay registers no device and checks no settings: these send
    // nothing. They do not replace the facade's operations of those names.
    using PathovaService::createDevice;
    using PathovaService::settingsChangedInServer;
    using PathovaService::syncDeviceWaypoints;
    int32_t createDevice(const ptree& readOnlyDevice);          // 5
    bool settingsChangedInServer(const std::string& serialNumber); // false
    int32_t syncDeviceWaypoints(ptree& device);                  // 0

    // ---- move upload ------------------------------------------------------

    // Uploads every log-book entry ("zml.DeviceLogBook.Summary.Entries")
    // with "IsPvSynced" false and a "FileName": raw to "/MovesBinary" in
    // `binaryMode`, else as a JSON document to "/Moves". An upload the relay
    // accepts for later is followed at its status address until it is final.
    // Entries that went up get "IsPvSynced" true, rejected and unreadable
    // ones "ValidContent" false; each outcome is recorded in the log library
    // (sync group 1). 0, 2 unauthorized, 3 failure (also: only rejected
    // entries), 4 time-out, 6 no log book or a document that cannot be
    // written. `archive` is not used.
    int32_t syncDeviceMoves(ptree& device, int* movesSynced, bool archive, bool binaryMode) override;

    // How the move upload waits for an accepted upload: each round waits the
    // relay's "ETC" seconds but at least `minimumRound`, and the waiting ends
    // with a time-out once `totalBound` would pass. Tests replace the clock
    // and the sleep.
    struct StatusPolling {
        std::chrono::milliseconds minimumRound{1000};
        std::chrono::milliseconds totalBound{30 * 60 * 1000};
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::milliseconds)> sleep;
    };
    void setStatusPolling(StatusPolling polling) { mPolling = std::move(polling); }

    // The relay's answers to an accepted upload (outside input): "URL" and
    // "ETC" of the accepted document, "PV_HTTP_Status" of the status
    // document as a return code. False, with an ERROR line, when the text is
    // not a JSON object or a member is missing or not an integer.
    static bool readAcceptedAnswer(const std::string& body, std::string& url, int& etc, const std::string& tag);
    static bool readStatusAnswer(const std::string& body, ReturnCode& code, const std::string& tag);
    // True when `url` has the scheme, host and port of `relayBase`.
    static bool isRelayAddress(const std::string& url, const std::string& relayBase);

private:
    // ACCEPTED answer `body` to the upload's final return code.
    ReturnCode followAcceptedRequest(const std::string& body, const std::string& relayBase,
                                     const std::string& tag);
    int32_t firmwareService(const ptree& request, ptree& result, std::chrono::milliseconds timeLimit);

    StatusPolling mPolling;
};

} // namespace Ridodu
