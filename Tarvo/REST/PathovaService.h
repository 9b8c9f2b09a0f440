#pragma once

// The facade of the maker's web service, Pathova.
//
// Each call works on a REST client of its own, made when the call starts from
// the facade's settings (base URL, application name and key, user and user
// key) and, for the settings check, the caller's user. A setter therefore
// changes only later calls; no request can leave with a key another thread
// set meanwhile, and no lock is held while a request runs, so a device sync
// never holds up the firmware check of a newly connected device.
//
// Operations that run an operation chain fill a fresh blackboard, look the
// chain up by its class name in the chain registry (ChainRegistry.h: the web
// sync operations register theirs at start-up), run it and return the service
// code it left. Neither the blackboard nor the chain outlives the call: both
// point into the caller's trees and counters.
//
// Log lines of a call begin with the masked user in brackets; the same text
// tags the tree conversions.
//
// Lock: mSettingsLock guards the settings only, for the copy a call takes.

#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/ReturnCode.h"
#include "Tarvo/REST/WebService.h"

#include <mutex>
#include <set>

namespace Ridodu {

class PVConn;

class PathovaService : public WebService {
public:
    explicit PathovaService(Pathova::ServiceType type);
    ~PathovaService() override;

    static std::string getServerUrl(Pathova::ServiceType type);
    // The service code of a direct request: 0 stays 0, UNAUTHORIZED gives 2,
    // UNAVAILABLE 8, anything else 3.
    static int32_t toServiceCode(ReturnCode code);
    // The readers of the direct requests' answers (web service input): each
    // converts a 200 answer's body for the device, writing `output` only when
    // the whole answer converted; 3 (false) with an ERROR line, headed by
    // `tag`, for a body that is not a JSON object or a missing tree adapter.
    static int32_t readFirmwareVersionAnswer(const std::string& body, ptree& output, const std::string& tag);
    static int32_t readFirmwareInfoAnswer(const std::string& body, ptree& output, const std::string& tag);
    // True when the changed settings hold more than "CustomModes" and
    // "CustomModeGroups".
    static bool readChangedSettingsAnswer(const std::string& body, const std::string& tag);

    // WebService
    std::string getServerUrl() override;
    std::string getServiceTypeStr() override;
    std::string getAppKey() override;
    void setUser(const std::string& email) override;
    void setUserkey(const std::string& userkey) override;
    std::string getUserkey() override;
    std::string createUserkey(const std::string& text) override;
    int32_t getFirmwareVersion(ptree& response, const ptree& request,
                               std::chrono::milliseconds timeLimit) override;
    int32_t syncDeviceMoves(ptree& log, int* movesSynced, bool archive, bool unused) override;
    int32_t syncDeviceSettings(ptree& device, bool full) override;
    int32_t syncDeviceWaypoints(ptree& device, bool pois, bool routes) override;
    int32_t getFirmwareInfo(ptree& info, const std::string& uri) override;
    int32_t downloadFirmware(const std::string& uri, unsigned char** image,
                             unsigned int* length) override;
    int32_t getUserDevice(ptree& output, const std::string& serial, const std::string& model,
                          const std::string& softwareVersion) override;
    int32_t getRules(ptree& output, const std::string& filter) override;
    int32_t postRule(ptree& rule) override;
    int32_t deleteRule(const std::string& uri) override;
    int32_t postTimeline(ptree& request, std::error_code& error) override;
    int32_t getTimeline(ptree& request, std::error_code& error) override;
    int32_t createDevice(ptree& device) override;
    void setAppkey(const std::string& key) override;
    std::string createUrl(const std::string& path, bool withKey) override;
    bool settingsChangedInServer(const UserCredentials& user, const std::string& serial,
                                 const std::string& model, const std::string& softwareVersion,
                                 std::chrono::milliseconds timeLimit) override;

    // The firmware image of the device's newest firmware, through the
    // firmware chain.
    virtual int32_t downloadFirmware(ptree& device, unsigned char** image, uint32_t* length);
    virtual int32_t getDeviceSettings(ptree& device, bool full);
    virtual int32_t getSgeeFile(std::string& file);
    virtual void setUrl(const std::string& url);
    virtual void setAppName(const std::string& name);
    virtual std::string getUrl();

protected:
    // What a call copies from the facade when it starts.
    struct Settings {
        std::string baseUrl;
        std::string appName;
        std::string appKey;
        std::string email;
        std::string userkey;
    };

    Settings settings() const;
    // A new client for one call, made from `settings`.
    static std::shared_ptr<PVConn> makeConnection(const Settings& settings);
    // The user as log lines and conversions name it: masked.
    static std::string tagOf(const std::string& email);

    Pathova::ServiceType serviceType() const { return mType; }

private:
    using Board = std::shared_ptr<PSContextData>;

    // A blackboard for one call with its own client and the user tag.
    Board newBoard(const Settings& settings) const;
    // Writes the trace line, runs the chain registered under `chainName` on
    // the board and returns the service code it left; 3 with an ERROR line
    // when there is no such chain or the chain raised.
    int32_t runChain(const char* operation, const char* chainName, const Board& board);

    const Pathova::ServiceType mType;
    mutable std::mutex mSettingsLock;
    Settings mSettings;
    // Devices a settings sync registered, until the waypoint sync after it:
    // their web record was made from the device's own body, which holds no
    // points, so its empty list says nothing of the device's points.
    std::mutex mRegisteredLock;
    std::set<std::string> mRegistered;
};

} // namespace Ridodu
