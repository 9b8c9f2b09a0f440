#pragma once

// The move upload: one stored exercise log becomes one JSON document that is
// POSTed to the web service's "/moves/" resource.
//
// The document holds the log header (the "move" tree adapter of "Pathova",
// nulls kept), "DeviceName" and "DeviceSerialNumber", the application ids
// that were displayed and logged, and, from the samples, "UTCStartTime",
// "Marks", "Samples" (sample sets typed by the "Sample" tree adapter), "Track"
// (GPS points) and "IBIData" (R-R intervals). The three bulky arrays travel
// gzip-compressed and Base64-encoded (CompressedText.h).
//
// Memory: a log of hours holds tens of thousands of samples, so nothing
// keeps a whole uncompressed array. Each sample set is written into its
// compressor as soon as it is made and the sample leaves the caller's tree
// right after; track points wait for their sort as small records. Only the
// diagnostic archive (built when the caller asks for it) keeps the
// uncompressed arrays.
//
// The caller's tree is changed: its samples are consumed and "PVStatusCode"
// is written under the log. Callers upload a loaded copy and never save it
// back.
//
// Runs on the calling thread; the only shared state is the archive directory
// (guarded) and the JSON writer's lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "Tarvo/REST/ActivityContext.h"
#include "Tarvo/REST/ReturnCode.h"

class TreeAdapter;

namespace Ridodu {

class CompressedTextWriter;

// A move as the upload builds it.
struct MoveDocument {
    // The POST body.
    std::string body;
    // "log-" and the start time, below the data directory when one is set.
    std::string archiveName;
    // Only with `withArchive`: the header members and the uncompressed arrays.
    std::string archiveText;
};

class SyncDeviceMoves : public StateMachine::Operation {
public:
    using ptree = boost::property_tree::ptree;
    using json = nlohmann::json;

    static const std::string ID;
    // Seconds without any progress that the move POST allows: a long move
    // on a slow line must not be cut, while every other request of the call
    // keeps the transport's own limit.
    static constexpr int32_t kPostInactivitySeconds = 1800;
    // Decoded logs on disk reach tens of megabytes; the stand-in and the
    // fuzz target cap what they unpack by this.
    static constexpr std::size_t kMaxArrayText = 256u << 20;

    // The directory below which move archives are written; the library's
    // start-up sets the data directory. Empty: the current directory.
    static void setArchiveDirectory(const std::string& directory);
    static std::string archiveDirectory();

    // Whether a stored log's tree holds a log to send: one that does not
    // will hold none at any later sync either.
    static bool holdsLog(const ptree& tree);

    // Written into the log beside "PVStatusCode": the digest of the body the
    // upload built, and, when that body went out and no answer refused it
    // (the answer was lost), the same digest as sent. The same log builds
    // the same body again, so a later 409 for a move whose sent digest is
    // its own is this very move on the web, whatever else shares its start.
    static constexpr const char* kContentDigestKey = "PVContentDigest";
    static constexpr const char* kSentDigestKey = "PVSentDigest";
    static std::string contentDigest(const std::string& body);

    std::string getID() const override { return ID; }
    ReturnCode run(StateMachine::ContextDataPtr data) override;
    ReturnCode response(StateMachine::ContextDataPtr data, ReturnCode code, const std::string& archiveName,
                        const std::string& archiveText) override;

    // Builds the document of `log` (the element holding the header). Throws
    // a standard exception for a log that cannot become a move: no header
    // or start time, a sample time or position that is not a number, a bad
    // R-R token, missing adapter definitions. `pauseFlag` is the move's
    // pause state, shared with the event handling.
    static MoveDocument serializeMove(ptree& log, const std::string& model, const std::string& serial,
                                      const std::string& tag, bool& pauseFlag, bool zml, bool withArchive);

    // The application header: "DisplayedRuleIDs" and "LoggedRuleIDs" of
    // `document`, and the index from an app's 1-based position in "Apps" to
    // its place in "LoggedRuleIDs".
    using AppIndex = std::map<int, int>;
    static void handleAppsHeader(json& document, const ptree& apps, AppIndex& index, const std::string& tag);

    // The millisecond offset of a sample time (seconds): cut to hundredths.
    static int64_t sampleOffsetMs(double seconds);
    // The R-R intervals of a text: runs of characters that are neither blank
    // nor punctuation, each a signed 32-bit decimal number. Throws
    // std::invalid_argument for any other token.
    static std::vector<int32_t> parseRRText(const std::string& text);
};

// Marks of one move: the events of its samples (laps, pauses, swimming,
// sport changes, alarms, app intervals, performance, shots, catches).
class MoveMarks {
public:
    using ptree = boost::property_tree::ptree;
    using json = nlohmann::json;

    MoveMarks(std::string tag, bool& pauseFlag) : mTag(std::move(tag)), mPaused(pauseFlag) {}

    // Turns the children of `events` into marks at `eventTime` (its text
    // form); `sampleSet` is the sample's set, which a stroke event marks.
    // True when an event made a mark or ended a pause.
    bool handleEvents(const ptree& events, const std::string& eventTime, json& sampleSet, double sampleSeconds);

    const json& marks() const { return mMarks; }
    json take() { return std::move(mMarks); }

    // Location attributes ("latitude", "longitude" in degrees) of a location
    // holding both in radians; nothing when either is missing. Throws for a
    // value that is not a number.
    static void parseLocation(const ptree& location, json& attributes);

private:
    bool handleLapMarks(const ptree& event, json& mark, json& pauseEndMark, double sampleSeconds, bool isLap);
    bool handleSwimmingMarks(const ptree& event, json& mark);
    void handleStroke(json& sampleSet);
    void handleAppRuleIntervalMarks(const ptree& event, json& mark);
    void handlePerformanceSportMarks(const ptree& event, json& mark);
    void handleShotMarks(const ptree& event, json& mark);
    void handleCatchMarks(const ptree& event, json& mark);
    void finish(json& mark, const std::string& eventTime);

    std::string mTag;
    bool& mPaused;
    double mPreviousLapTime = 0.0;
    json mMarks = json::array();
};

} // namespace Ridodu
