#pragma once

// The relay's resources on the stand-in web service:
//
//   GET    /status                  {"Status": "OK"}
//   SEARCH /Area                    the area answer the test set ("{}")
//   PUT    /ZmlSettings, /ZmlPois   the received document back
//   SEARCH /fwservice               by "service": "version" and "info"
//                                   documents, "image" the image bytes
//   GET    /userdevices/<serial>    the user-device document the test set
//   GET    /rules/private           the rules document the test set
//   POST   /Rules                   {"RuleID": 7, "RuleURI": "/rules/7"}
//   DELETE /Rules/<id>              200
//   POST   /timeline/               200 (the posted documents are kept)
//   GET    /timeline/private        {"Samples": ...} the test set
//   POST   /Moves, /MovesBinary     by the upload script: 202 with the
//                                   accepted document {"URL", "ETC"}, then
//                                   the status resource /upload-status/<n>
//                                   answers {"PV_HTTP_Status": 202} as often
//                                   as scripted before the final status
//   POST   /FileUpload              200 (the diagnostic archive upload)
//
// A relay mounted under a path prefix (a real relay's base address has one,
// "/orbel-dev" say) serves the same resources below it, so it can share a
// server with the web service's resources of the same names. script() and
// handle() take the paths without the prefix.
//
// script() puts answers in front of any of these, in order, per method and
// path; handle() replaces one of them. Routes check the credentials given
// at construction; the settings, points-of-interest and JSON move requests
// also need the device's "serial" in the query (400 without it), as the
// client sends it only with those. Thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "WebStandIn.h"

namespace TestSupport {

class RelayResources {
public:
    using json = nlohmann::json;

    // What one move upload gets.
    struct Upload {
        // The answer to the upload itself; 202 starts the status rounds.
        int status = 202;
        int etc = 0;
        // {"PV_HTTP_Status": 202} answers before the final one.
        int pendingRounds = 2;
        int finalStatus = 200;
        // Replace the accepted document or the status URL in it, when set.
        std::string acceptedBody;
        std::string statusUrl;
        // Replaces every status answer's body, when set.
        std::string statusBody;
        // Every status answer is pending, for ever.
        bool forever = false;

        static Upload of(int status, int etc = 0, int pendingRounds = 2, int finalStatus = 200)
        {
            Upload u;
            u.status = status;
            u.etc = etc;
            u.pendingRounds = pendingRounds;
            u.finalStatus = finalStatus;
            return u;
        }
    };

    RelayResources(WebStandIn& server, int credentials, std::string prefix = std::string());
    // The relay's base address on the server.
    std::string baseUrl() const { return mServer.baseUrl() + mPrefix; }

    void script(const std::string& method, const std::string& path, StandInReply reply);
    // Answers every request of that method and path that no script takes.
    void handle(const std::string& method, const std::string& path, WebStandIn::Handler handler);
    void setAreaAnswer(const std::string& body);
    void setUserDevice(const json& document);
    void setRules(const json& document);
    void setTimelineSamples(const json& samples);
    void setFirmwareImage(const std::string& bytes);
    // One per upload, in order; without one an upload gets Upload{}.
    void scriptUpload(const Upload& upload);

    // Status requests answered so far.
    std::size_t statusRequests() const;

private:
    StandInReply answer(const RecordedRequest& request);
    StandInReply upload(const RecordedRequest& request);
    StandInReply status(const RecordedRequest& request);
    StandInReply firmware(const RecordedRequest& request);

    WebStandIn& mServer;
    std::string mPrefix;
    mutable std::mutex mMutex;
    std::map<std::pair<std::string, std::string>, std::deque<StandInReply>> mScripts;
    std::map<std::pair<std::string, std::string>, WebStandIn::Handler> mHandlers;
    std::string mAreaAnswer = "{}";
    json mUserDevice = json::object();
    json mRules = json::object();
    json mSamples = json::array();
    std::string mImage = "IMAGE";
    std::deque<Upload> mUploads;
    // Status resource number -> its upload and the rounds answered.
    std::map<int, std::pair<Upload, int>> mStatus;
    int mNextStatus = 1;
    std::size_t mStatusRequests = 0;
};

// zlib's own gzip and gunzip, and a plain Base64 coder: the tests build and
// read relay content with these, apart from the library's codec.
std::string zlibGzip(const std::string& data);
std::string zlibGunzip(const std::string& data);
std::string base64Encode(const std::string& data);
// Skips line breaks.
std::string base64Decode(const std::string& text);

} // namespace TestSupport
