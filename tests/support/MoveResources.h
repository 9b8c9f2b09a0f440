#pragma once

// The web service's moves resource for the stand-in web service:
//
//   POST /moves/   the move document. Its compressed members ("Samples"
//                  "CompressedSampleSets", "Track" "CompressedTrackPoints",
//                  "IBIData" "CompressedValues") are unpacked (Base64,
//                  gunzip, JSON) and the document is recorded. 400 for a body
//                  that is no JSON object or a member that does not unpack,
//                  409 for a move the store already holds (the same
//                  "DeviceSerialNumber", header members and unpacked
//                  content), else 200 and the move is held: a second move of
//                  one start time with content of its own is held beside the
//                  first.
//
// Scripted answers take the place of the store's own, in order; the
// document is recorded all the same. Two knobs play other services: one
// that answers 409 for any move of a start it already holds (whatever its
// content), and one whose answer to a POST it took is lost on the way. Requests must carry the credentials the
// server was given (401 otherwise, WebStandIn). Thread-safe.

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "WebStandIn.h"

namespace TestSupport {

struct ReceivedMove {
    using json = nlohmann::json;
    std::string body;      // as sent
    json document;         // the body parsed, compressed members as sent
    json sampleSets;       // unpacked; null when the member is absent
    json trackPoints;
    json ibiValues;
    int status = 0;        // what the store answered
};

class MoveStore {
public:
    using json = nlohmann::json;

    explicit MoveStore(WebStandIn& server, int credentials = WebStandIn::kAllCredentials);

    void script(StandInReply reply);
    // 409 for a move whose device and "LocalStartTime" a held move has.
    void conflictOnStart(bool on);
    // The next POST is taken as usual, but `how` goes out instead of the
    // answer (a Close, a Cut of it, a stall).
    void loseAnswer(StandInReply how);
    // Every POST whose body unpacked, in order.
    std::vector<ReceivedMove> received() const;
    ReceivedMove last() const;
    std::size_t heldCount() const;
    // The "LocalStartTime" of every move the store took.
    std::multiset<std::string> heldStartTimes() const;

    // Unpacks one compressed member's text into its JSON array; throws for
    // anything else.
    static json unpack(const std::string& base64);

private:
    StandInReply answer(const RecordedRequest& request);

    mutable std::mutex mMutex;
    std::deque<StandInReply> mScripts;
    std::vector<ReceivedMove> mReceived;
    std::set<std::string> mHeld;
    std::set<std::string> mHeldStarts;
    bool mConflictOnStart = false;
    std::deque<StandInReply> mLosses;
};

} // namespace TestSupport
