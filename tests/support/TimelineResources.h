#pragma once

// The web service's timeline resources for the stand-in web service: the
// samples each user posted, kept per e-mail address.
//
//   POST /timeline/          {"Samples":[...]}: every sample object stored
//                            for the caller, 201; 400 for any other body
//   GET  /timeline/private   the caller's samples as a JSON array, in the
//                            order posted; "source" keeps those whose
//                            "Source" equals it, "startdate" and "enddate"
//                            those whose "TimeISO8601" date (its first ten
//                            characters) lies in the range, ends included
//
// The routes check the server's credentials as `credentials` asks (all of
// them unless told otherwise: 401 for a mismatch). Scripted answers take the place of the
// resource's own, per method and in order, without touching the store. All
// operations are thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "WebStandIn.h"

namespace TestSupport {

class TimelineResources {
public:
    using json = nlohmann::json;

    // Serves "/timeline/" on `server`, which must outlive their use.
    explicit TimelineResources(WebStandIn& server, int credentials = WebStandIn::kAllCredentials);

    // The next answer to a request of `method` ("GET", "POST").
    void script(const std::string& method, StandInReply reply);
    // Stores samples for `email` as a POST would.
    void add(const std::string& email, const json& sample);
    // The samples stored for `email`, as an array.
    json samples(const std::string& email) const;

private:
    StandInReply answer(const RecordedRequest& request);

    mutable std::mutex mMutex;
    std::map<std::string, json> mSamples; // e-mail -> array of samples
    std::map<std::string, std::deque<StandInReply>> mScripts;
};

} // namespace TestSupport
