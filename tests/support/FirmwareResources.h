#pragma once

// The web service's firmware resources for the stand-in web service:
//
//   GET /devices/{model}/{hardware}             the newest firmware offered
//                                               ("LatestFirmware" with its
//                                               "Version" and "FirmwareUri")
//   GET /devices/{model}/{hardware}/{version}   its information record
//                                               ("Version", "BinaryUri", and
//                                               the image's "Size" and "Sha256")
//   GET /firmware/images/{model}/{hardware}/{version}.bin   the image
//
// Every request must carry the app key (401 otherwise; an empty key set here
// takes any) and no user key or e-mail: a request that carries either is answered 400 and counted. Unknown
// devices and versions answer 404. Scripted answers take the place of the
// resource's own, per step and in order. All operations are thread-safe.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "WebStandIn.h"

namespace TestSupport {

class FirmwareResources {
public:
    enum class Step { Version, Info, Image };

    // Serves the resources on `server`, which must outlive their use.
    FirmwareResources(WebStandIn& server, std::string appkey);

    // Offers `version` with `image` for the model and hardware version; "*"
    // for both offers it to every device that has no offer of its own.
    void offer(const std::string& model, const std::string& hardware, const std::string& version,
               std::string image);
    // The next answer of `step`.
    void script(Step step, StandInReply reply);

    // `size` bytes that a seed determines.
    static std::string randomImage(std::size_t size, unsigned seed);
    static std::string versionPath(const std::string& model, const std::string& hardware);
    static std::string infoPath(const std::string& model, const std::string& hardware, const std::string& version);
    static std::string imagePath(const std::string& model, const std::string& hardware, const std::string& version);

    // Requests that carried a user key or an e-mail address.
    std::size_t userParameterRequests() const;

private:
    struct Offer {
        std::string version;
        std::string image;
    };

    StandInReply answer(const RecordedRequest& request);
    // The offer for the path's model and hardware; null when none.
    const Offer* find(const std::string& model, const std::string& hardware) const;

    mutable std::mutex mMutex;
    std::string mAppkey;
    std::map<std::string, Offer> mOffers; // "model/hardware" -> offer
    std::map<Step, std::deque<StandInReply>> mScripts;
    std::size_t mUserParameterRequests = 0;
};

} // namespace TestSupport
