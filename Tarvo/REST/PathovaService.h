#pragma once

#include "Tarvo/REST/Pathova.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Ridodu {

// The user on whose behalf one request runs. Passed with the request instead
// of being left in the shared facade, so that a request on one thread can
// never go out under the key another thread set for a different user.
struct UserCredentials {
    std::string email;
    std::string userkey;
};

// The web service facade that the sync engine owns: one object per server
// environment, holding the application key and the user of the running
// device operation. Every request runs on the calling thread and waits for its
// answer there; implementations must allow requests from several threads at
// once.
//
// Service codes returned by the requests: 0 success, 2 the user is not
// authorized, 3 other failure, 6 the service rejected the content, 8 the
// service is unavailable.
class PathovaService {
public:
    using ptree = boost::property_tree::ptree;
    using Factory = std::function<std::unique_ptr<PathovaService>(Pathova::ServiceType)>;

    // The service code of a client that cannot reach any service.
    static constexpr int32_t kGeneralFailure = 3;

    virtual ~PathovaService() = default;

    // The facade for one environment. Until the web service client is part of
    // the build this gives a facade whose every request fails with code 3 and
    // an ERROR line saying so; setFactory replaces it.
    static std::unique_ptr<PathovaService> create(Pathova::ServiceType type);
    // Replaces what create builds; an empty function restores the default.
    static void setFactory(Factory factory);

    virtual void setAppkey(const std::string& key) = 0;
    virtual void setUser(const std::string& email) = 0;
    virtual void setUserkey(const std::string& userkey) = 0;
    virtual std::string getServiceTypeStr() = 0;
    virtual std::string getServerUrl() = 0;
    virtual std::string createUrl(const std::string& path, bool withKey) = 0;
    virtual std::string createUserkey(const std::string& text) = 0;

    // The newest firmware for the request's "device.model" and
    // "device.version.hardware"; on success the response holds
    // "hardware.firmware.version". The request is given up after `timeLimit`
    // (code 3), because the caller holds up device discovery while it waits.
    virtual int32_t getFirmwareVersion(ptree& response, const ptree& request,
                                       std::chrono::milliseconds timeLimit) = 0;
    // True when the service holds settings for the device that it should
    // receive; false also on any failure. Runs as `user`, whatever user the
    // facade holds. Given up after `timeLimit` (false), so that the engine's
    // shutdown, which waits for every such check, waits a bounded time.
    virtual bool settingsChangedInServer(const UserCredentials& user, const std::string& serial,
                                         const std::string& model,
                                         const std::string& softwareVersion,
                                         std::chrono::milliseconds timeLimit) = 0;
    virtual int32_t syncDeviceSettings(ptree& device, bool backup) = 0;
    virtual int32_t syncDeviceWaypoints(ptree& device, bool pois, bool routes) = 0;
    virtual int32_t syncDeviceMoves(ptree& log, int* movesSynced, bool first, bool second) = 0;
    virtual int32_t createDevice(ptree& device) = 0;
    virtual int32_t getFirmwareInfo(ptree& info, const std::string& uri) = 0;
    // On success *image is a new buffer the caller releases with delete[].
    virtual int32_t downloadFirmware(const std::string& uri, unsigned char** image,
                                     unsigned int* length) = 0;
};

} // namespace Ridodu
