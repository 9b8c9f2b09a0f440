#pragma once

#include "Tarvo/REST/Pathova.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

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
// once, and a setter changes only the calls that start after it.
//
// Service codes returned by the requests: 0 success, 2 the user is not
// authorized, 3 other failure, 6 the service rejected the content or the
// serial number, 7 pending, 8 the service is unavailable, 10 not found.
class WebService {
public:
    using ptree = boost::property_tree::ptree;
    using Factory = std::function<std::unique_ptr<WebService>(Pathova::ServiceType)>;

    // The service code of a call that failed for any reason the other codes
    // do not name.
    static constexpr int32_t kGeneralFailure = 3;

    virtual ~WebService() = default;

    // The facade for one environment with the application key: the relay
    // client (OrbelService) when `thruOrbel` is set, else a PathovaService.
    // A function installed with setFactory builds the plain facade instead
    // (tests point it at a stand-in); the key is set on whatever it builds.
    // A relay client is never the factory's: the relay flag always gets one.
    static std::unique_ptr<WebService> create(const std::string& appKey, Pathova::ServiceType type,
                                              bool thruOrbel);
    // Replaces what create builds; an empty function restores the default.
    static void setFactory(Factory factory);

    virtual std::string getServerUrl() = 0;
    virtual std::string getServiceTypeStr() = 0;
    virtual std::string getAppKey() = 0;
    virtual void setUser(const std::string& email) = 0;
    virtual void setUserkey(const std::string& userkey) = 0;
    virtual std::string getUserkey() = 0;
    // 14 random characters of letters and digits.
    virtual std::string createUserkey(const std::string& text) = 0;

    // The newest firmware for the request's "device.model" and
    // "device.version.hardware" (a request without them raises the data
    // tree's bad-path error); on success the response holds
    // "hardware.firmware.version" and "hardware.firmware.uri". The request is
    // given up after `timeLimit` (code 3), because the caller holds up device
    // discovery while it waits.
    virtual int32_t getFirmwareVersion(ptree& response, const ptree& request,
                                       std::chrono::milliseconds timeLimit) = 0;
    // Uploads one log; *movesSynced (when not null) goes up by one when the
    // move went up. The last flag is not used.
    virtual int32_t syncDeviceMoves(ptree& log, int* movesSynced, bool archive, bool unused) = 0;
    virtual int32_t syncDeviceSettings(ptree& device, bool full) = 0;
    // Told, on the thread of the call, the serial of each device whose
    // settings the web service took, or may have taken (the request went out
    // and its answer was lost), from a syncDeviceSettings or
    // syncDeviceWaypoints call, whatever the call returns: taking them made
    // the service forget which settings were changed there, so from then on
    // those changes live only in the caller's device tree. Set it before the
    // facade is used from more than one thread.
    using SettingsTakenObserver = std::function<void(const std::string& serial)>;
    void setSettingsTakenObserver(SettingsTakenObserver observer) { mSettingsTaken = std::move(observer); }
    // Told as well, after the settings-taken report, when the request that
    // may have handed the settings over went out and its answer was lost:
    // the service may hold them with its changes forgotten, or may never
    // have seen them with its changes still marked.
    void setSettingsUnansweredObserver(SettingsTakenObserver observer) { mSettingsUnanswered = std::move(observer); }
    // Told, on the thread of the call, the serial of each device whose
    // syncDeviceSettings (or getDeviceSettings) or syncDeviceWaypoints call
    // left a part of the web's content out and the device's own in its place
    // (the custom modes when a rule they name could not be had, the planned
    // moves, the member's heart-rate zones, the device's rule list, a route
    // that did not come): the call may return 0, but it did not do all its
    // work.
    using PartLeftOutObserver = std::function<void(const std::string& serial)>;
    void setPartLeftOutObserver(PartLeftOutObserver observer) { mPartLeftOut = std::move(observer); }
    // Asked, on the thread of a syncDeviceSettings call that takes all of
    // the web's settings, for the device's own settings ("settings" and
    // "zml.DeviceSettings" of its tree) as the device gave them when the web
    // service last took them; false when there are none. A setting the
    // device holds otherwise now was changed on the device since: it stays,
    // and goes to the web, where every other setting is the web's. Set it
    // before the facade is used from more than one thread.
    using HandedOverSettingsSource = std::function<bool(const std::string& serial, ptree& settings)>;
    void setHandedOverSettingsSource(HandedOverSettingsSource source) { mHandedOver = std::move(source); }
    // Asked, on the thread of a syncDeviceSettings call that takes only the
    // web's changed settings, for the settings ("settings" and
    // "zml.DeviceSettings") an earlier call sent without an answer; false
    // when there are none. Where they differ from the handed-over settings
    // the difference was the web's, which the device never stored: it goes
    // to the device unless the device changed that setting since. Set it
    // before the facade is used from more than one thread.
    void setUnansweredSettingsSource(HandedOverSettingsSource source) { mUnanswered = std::move(source); }
    virtual int32_t syncDeviceWaypoints(ptree& device, bool pois, bool routes) = 0;
    // "firmware.version" and "firmware.binaryUri" of the firmware resource.
    virtual int32_t getFirmwareInfo(ptree& info, const std::string& uri) = 0;
    // On success *image is a new buffer the caller releases with delete[].
    // An empty image or one over PVConn::kMaxFirmwareImageBytes fails (3)
    // and leaves *image and *length as they were.
    virtual int32_t downloadFirmware(const std::string& uri, unsigned char** image,
                                     unsigned int* length) = 0;
    virtual int32_t getUserDevice(ptree& output, const std::string& serial, const std::string& model,
                                  const std::string& softwareVersion) = 0;
    // Each rule's "Source" comes back as plain text.
    virtual int32_t getRules(ptree& output, const std::string& filter) = 0;
    // Sets the rule's "RuleID" and "SelfURI" from the answer.
    virtual int32_t postRule(ptree& rule) = 0;
    virtual int32_t deleteRule(const std::string& uri) = 0;
    virtual int32_t postTimeline(ptree& request, std::error_code& error) = 0;
    // Adds a child "Samples" to the request tree.
    virtual int32_t getTimeline(ptree& request, std::error_code& error) = 0;

    // The timeline sync, built on getTimeline and postTimeline and on the
    // log library's devices, sync times (group 16) and the timeline store.
    //
    // Downloads each known device's events since its last successful
    // timeline sync and uploads the events the store holds as pending: only
    // the device whose library "Serial" is `serialFilter` when that is not
    // empty. 2 without a user key; 0 when no device was synced.
    virtual int32_t syncTimeline(const std::string& serialFilter);
    // Stores the events of the device (its own serial, the library's
    // "RealSerial") from `startDate` (the library's sync-time text;
    // "2015-01-01" when empty) as not pending.
    virtual int32_t getPathovaTimeline(const std::string& deviceSerial, const std::string& startDate);
    // Posts the device's pending events in one batch, and one by one when the
    // batch is turned down with an HTTP error other than 401; each sample
    // carries `librarySerial`. Events answered 400 or 409, and failing events
    // more than 365 days old, are no longer pending afterwards.
    virtual int32_t postPendingTimeline(const std::string& deviceSerial, const std::string& librarySerial);

    // The UTC clock of the timeline sync (whole seconds are taken from it);
    // tests set it before the first call.
    using UtcClock = std::function<boost::posix_time::ptime()>;
    void setUtcClock(UtcClock clock) { mUtcClock = std::move(clock); }

    virtual int32_t createDevice(ptree& device) = 0;
    virtual void setAppkey(const std::string& key) = 0;
    // The base URL followed by the path, and "?appkey=" with the key when
    // `withKey` is set.
    virtual std::string createUrl(const std::string& path, bool withKey) = 0;
    // True when the service holds settings for the device that it should
    // receive; false also on any failure. Runs as `user`, whatever user the
    // facade holds. Given up after `timeLimit` (false), so that the engine's
    // shutdown, which waits for every such check, waits a bounded time.
    virtual bool settingsChangedInServer(const UserCredentials& user, const std::string& serial,
                                         const std::string& model,
                                         const std::string& softwareVersion,
                                         std::chrono::milliseconds timeLimit) = 0;

protected:
    // The current UTC time at whole seconds.
    boost::posix_time::ptime utcNow() const;
    // Tells the observer, when there is one, that the service took the
    // settings of the device `serial`.
    void settingsTaken(const std::string& serial, bool unanswered = false) const
    {
        if (mSettingsTaken)
            mSettingsTaken(serial);
        if (unanswered && mSettingsUnanswered)
            mSettingsUnanswered(serial);
    }

    // Tells the observer, when there is one, that a part of the content of
    // the device `serial` was left out.
    void partLeftOut(const std::string& serial) const
    {
        if (mPartLeftOut)
            mPartLeftOut(serial);
    }

    // The source's answer for `serial`; false without a source.
    bool handedOverSettings(const std::string& serial, ptree& settings) const
    {
        return mHandedOver && mHandedOver(serial, settings);
    }

    bool unansweredSettings(const std::string& serial, ptree& settings) const
    {
        return mUnanswered && mUnanswered(serial, settings);
    }

private:
    UtcClock mUtcClock;
    SettingsTakenObserver mSettingsTaken;
    SettingsTakenObserver mSettingsUnanswered;
    PartLeftOutObserver mPartLeftOut;
    HandedOverSettingsSource mHandedOver;
    HandedOverSettingsSource mUnanswered;
};

} // namespace Ridodu
