#pragma once

// The client of the web service's REST resources. Each operation sends one
// request through the transport and returns OK when it answered 200 or 201
// (a 201 is a success like a 200 in every respect: its body is the answer,
// a stored status is 200 and the success line is logged), else the
// ReturnCode of the failure; no transport exception leaves it. Outputs are
// written on success unless an operation says otherwise.
//
// Each resource's answer is capped at what its largest real document needs
// (AnswerCaps): the answers become data trees at many times their size, so
// a larger one is refused while it arrives (GENERAL_ERROR).
//
// Every value taken from the client's own fields or the caller's arguments
// (keys, e-mail, serial, model, versions, types, dates) is percent-encoded,
// as a path segment or as a query value, so that no text can add, cut or
// move a parameter or a segment. URIs that the web service returned pass as
// they are.
//
// One thread at a time: the operations of one service call run one after
// another on the calling thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "Tarvo/REST/ReturnCode.h"
#include "Tarvo/REST/WebConnection.h"

namespace Ridodu {

// The largest answer each resource takes, in bytes.
struct AnswerCaps {
    // A device's settings with every custom mode and group, its rule and
    // route references: a few hundred kilobytes for the fullest device.
    static constexpr std::size_t kUserDevice = 4u << 20;
    // A user's rules with their sources in Base64.
    static constexpr std::size_t kRules = 4u << 20;
    static constexpr std::size_t kRoute = 1u << 20;
    // 1000 points a route, a few hundred bytes each.
    static constexpr std::size_t kRoutePoints = 4u << 20;
    static constexpr std::size_t kTrainingPlan = 1u << 20;
    static constexpr std::size_t kTimeline = 4u << 20;
    // The relay's binary data areas, compressed and in Base64.
    static constexpr std::size_t kAreas = 8u << 20;
    // Version, information and status records, member record, the
    // acknowledgements of uploads and deletions.
    static constexpr std::size_t kRecord = 256u << 10;
};

class PVConn : public WebConnection {
public:
    // The largest firmware image taken: an answer announcing or sending more
    // is refused while it arrives, never held whole.
    static constexpr std::size_t kMaxFirmwareImageBytes = 32u << 20;

    PVConn();
    explicit PVConn(const std::string& baseUrl);

    void setAppName(const std::string& name) { mAppName = name; }
    void setAppkey(const std::string& key) { mAppkey = key; }
    void setUserkey(const std::string& key) { mUserkey = key; }
    void setUser(const std::string& email) { mEmail = email; }
    void setSerial(const std::string& serial) { mSerial = serial; }
    // Heads the client's log lines; the facade gives the masked user.
    void setLogTag(const std::string& tag) { mLogTag = tag; }
    const std::string& logTag() const { return mLogTag; }
    void setMoveData(const std::string& first, const std::string& second)
    {
        mMoveData1 = first;
        mMoveData2 = second;
    }

    // RFC 3986 percent-encoding: unreserved bytes stay, every other byte is
    // "%" and two upper-case hexadecimal digits.
    static std::string encodeParameter(const std::string& text);
    // "?" and "appname", "appkey", "userkey", "email", "serial", each only
    // when set ("userkey", "email" and "serial" not for app-only queries).
    std::string buildParameters(bool appOnly) const;
    // The path with a leading "/" and the query.
    std::string buildURI(const std::string& path, bool appOnly) const;

    static ReturnCode makeReturnCode(const std::error_code& code);
    ReturnCode handleException(const RidoduException& e);

    ReturnCode getUserdevice(const std::string& serial, const std::string& model, const std::string& eswVersion,
                             std::string& json, bool allSettings, bool allCustomModes);
    ReturnCode postUserdevice(const std::string& json, std::string& response);
    ReturnCode updateUserdevice(const std::string& serial, const std::string& json, std::string& response);
    // Whether the service may hold what the last request sent, given what it
    // returned: it took it, or the answer was lost after the request went
    // out. A refusal it answered, or a request that never left, took nothing.
    bool mayHaveTaken(ReturnCode code) const
    {
        return code == OK || (lastRequestSent() && !isRefusalAnswer(code));
    }
    ReturnCode getFirmwareVersion(const std::string& model, const std::string& hardware, std::string& json);
    ReturnCode getFirmwareInfo(const std::string& id, std::string& json);
    // The caller's buffer and length change only for a whole image of at
    // least one byte; an empty answer is GENERAL_ERROR with an ERROR line.
    // On success *buffer is a new array the caller frees with delete[].
    ReturnCode downloadFirmwareImage(const std::string& uri, unsigned char** buffer, uint32_t* length);
    ReturnCode postMove(const std::string& json, int32_t& status);
    ReturnCode getRoute(const std::string& uri, std::string& json);
    ReturnCode getRoutePoints(const std::string& uri, std::string& json);
    ReturnCode getRule(const std::string& uri, std::string& json);
    ReturnCode getRules(std::string& json, const std::string& type);
    ReturnCode postRule(const std::string& json, int32_t& status, std::string& response);
    ReturnCode getTrainingPlan(const std::string& start, const std::string& end, const std::string& maxCount,
                               const std::string& language, std::string& json);
    ReturnCode getMember(std::string& json);
    // Satellite files are no resource of this service: sends nothing.
    ReturnCode getSgeeFile(const std::string& path, std::string& out);
    ReturnCode deleteUri(const std::string& uri);
    ReturnCode getStatus(const std::string& uri, std::string& json);
    ReturnCode getBinarySettings(const std::string& uri, const std::string& serial, const std::string& body,
                                 std::string& json);
    ReturnCode getFirmwareService(const std::string& uri, const std::string& body, std::string& json);
    ReturnCode getFirmwareService(const std::string& uri, const std::string& body, unsigned char** buffer,
                                  uint32_t* length);
    // `extra` is a query fragment the caller built ("name=value").
    ReturnCode updateWithJson(const std::string& uri, const std::string& json, std::string& response,
                              const std::string& extra);
    ReturnCode postJson(const std::string& uri, const std::string& json, std::string& response);
    ReturnCode uploadFile(const std::string& uri, const std::string& file, std::string& response);
    ReturnCode uploadFile(const std::string& uri, const std::string& extra, const std::string& file,
                          std::string& response);
    ReturnCode postTimeline(const std::string& json, std::error_code& code, std::string& response);
    ReturnCode getTimeline(const std::string& source, const std::string& start, const std::string& end,
                           std::error_code& code, std::string& json);
    // The path exactly as given, without query.
    ReturnCode getAcceptedRequestStatus(const std::string& path, std::string& json);

private:
    void traceUri(const char* operation, const std::string& uri) const;
    template <typename F>
    ReturnCode guarded(F&& request);
    // The answer of a text request, a 201's body as much as a 200's.
    template <typename F>
    std::string answerOf(std::size_t cap, F&& send);

    std::string mMoveData1;
    std::string mMoveData2;
    std::function<void()> mAnswerCallback;
    std::string mAppName;
    std::string mAppkey;
    std::string mUserkey;
    // The last URI built carried the user key (not an app-only request).
    mutable bool mLastCarriedUser = false;
    std::string mEmail;
    std::string mSerial;
    std::string mLogTag;
};

} // namespace Ridodu
