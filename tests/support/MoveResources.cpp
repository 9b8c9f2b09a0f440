#include "MoveResources.h"

#include <stdexcept>

#include "Tarvo/REST/CompressedText.h"

namespace TestSupport {

namespace {

// Far above any test move, low enough that a bad stream cannot flood memory.
constexpr std::size_t kMaxUnpacked = 64u << 20;

StandInReply error(int status, const std::string& message)
{
    return StandInReply::text(status, nlohmann::json{{"Error", message}}.dump());
}

// The unpacked array of `document[object][member]`, or null when absent.
nlohmann::json member(const nlohmann::json& document, const char* object, const char* member)
{
    const auto o = document.find(object);
    if (o == document.end())
        return nullptr;
    // A present object without a text member (or not an object at all) throws; answer() catches it
    // and sends 400, so only the object's absence yields null.
    if (!o->is_object() || !o->contains(member) || !(*o)[member].is_string())
        throw std::runtime_error(std::string(object) + " has no text " + member);
    return MoveStore::unpack((*o)[member].get<std::string>());
}

std::string text(const nlohmann::json& document, const char* name)
{
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What makes a move itself: its device, its header members and its
// unpacked sample sets, track and R-R values. Two exercises a device started
// in one second (or stamped alike after losing its clock) are two moves; the
// same log sent again is the one move. The compressed texts are left out:
// one content may be packed differently.
std::string identity(const ReceivedMove& move)
{
    nlohmann::json whole = move.document;
    whole["Samples"] = move.sampleSets;
    whole["Track"] = move.trackPoints;
    whole["IBIData"] = move.ibiValues;
    return text(move.document, "DeviceSerialNumber") + '\n' + whole.dump();
}

} // namespace

MoveStore::MoveStore(WebStandIn& server, int credentials)
{
    // The handler captures `this`, so the store must outlive any request the server routes to it.
    server.on("POST", "/moves/", [this](const RecordedRequest& request) { return answer(request); }, credentials);
}

void MoveStore::script(StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts.push_back(std::move(reply));
}

void MoveStore::conflictOnStart(bool on)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConflictOnStart = on;
}

void MoveStore::loseAnswer(StandInReply how)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLosses.push_back(std::move(how));
}

std::vector<ReceivedMove> MoveStore::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

ReceivedMove MoveStore::last() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mReceived.empty())
        throw std::logic_error("no move received");
    return mReceived.back();
}

std::size_t MoveStore::heldCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size();
}

std::multiset<std::string> MoveStore::heldStartTimes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Built from the received list, so a scripted 200 counts here though heldCount() does not, and
    // a start appears once per move answered 200.
    std::multiset<std::string> times;
    for (const ReceivedMove& move : mReceived)
        if (move.status == 200)
            times.insert(text(move.document, "LocalStartTime"));
    return times;
}

nlohmann::json MoveStore::unpack(const std::string& base64)
{
    // Throws if the decompression fails or the text is not JSON; answer() turns either into a 400.
    nlohmann::json array = nlohmann::json::parse(Ridodu::decompressFromBase64(base64, kMaxUnpacked));
    if (!array.is_array())
        throw std::runtime_error("compressed member is not an array");
    return array;
}

StandInReply MoveStore::answer(const RecordedRequest& request)
{
    ReceivedMove move;
    move.body = request.body;
    // Parsing happens before the lock so a slow unpack does not block the query methods. A 400
    // returns before the move is recorded, which is why received() holds only bodies that
    // unpacked.
    try {
        move.document = nlohmann::json::parse(request.body);
        if (!move.document.is_object())
            return error(400, "not a move");
        move.sampleSets = member(move.document, "Samples", "CompressedSampleSets");
        move.trackPoints = member(move.document, "Track", "CompressedTrackPoints");
        move.ibiValues = member(move.document, "IBIData", "CompressedValues");
    } catch (const std::exception& e) {
        return error(400, e.what());
    }

    std::lock_guard<std::mutex> lock(mMutex);
    StandInReply reply;
    // A scripted reply skips the duplicate checks entirely and leaves mHeld and mHeldStarts
    // untouched.
    if (!mScripts.empty()) {
        reply = std::move(mScripts.front());
        mScripts.pop_front();
    } else {
        const std::string key = identity(move);
        const std::string start =
            text(move.document, "DeviceSerialNumber") + '\n' + text(move.document, "LocalStartTime");
        // The identity check always applies; the start check only when conflictOnStart(true) was
        // set. Example: two moves of one serial and "LocalStartTime" with different samples are
        // both held by default, but the second gets 409 with the knob on.
        if (mHeld.count(key) != 0 || (mConflictOnStart && mHeldStarts.count(start) != 0)) {
            reply = error(409, "move already exists");
        } else {
            mHeld.insert(key);
            mHeldStarts.insert(start);
            // The MoveID is the held count after insertion: the first held move gets 1, the second
            // 2.
            reply = StandInReply::text(200, "{\"MoveID\":" + std::to_string(mHeld.size()) + "}");
        }
    }
    // The move is recorded, and held if taken, before any loss applies, so a lost answer still
    // leaves the store holding the move.
    move.status = reply.status;
    mReceived.push_back(std::move(move));
    if (!mLosses.empty()) {
        StandInReply how = std::move(mLosses.front());
        mLosses.pop_front();
        // A loss with an empty body takes the real answer's status, headers and body, while
        // keeping whatever else it carries; one with a body goes out as it was queued.
        if (how.body.empty()) {
            how.status = reply.status;
            how.headers = reply.headers;
            how.body = reply.body;
        }
        return how;
    }
    return reply;
}

} // namespace TestSupport
