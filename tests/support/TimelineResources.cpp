#include "TimelineResources.h"

namespace TestSupport {

namespace {

// A missing or non-string member gives "". Such a sample fails any non-empty source filter, and
// its empty date sorts before any start, yet it passes an end-only range.
std::string member(const nlohmann::json& sample, const char* name)
{
    auto it = sample.find(name);
    return it != sample.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

TimelineResources::TimelineResources(WebStandIn& server, int credentials)
{
    auto handler = [this](const RecordedRequest& request) { return answer(request); };
    server.on("POST", "/timeline/", handler, credentials);
    server.on("GET", "/timeline/private", handler, credentials);
}

void TimelineResources::script(const std::string& method, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[method].push_back(std::move(reply));
}

void TimelineResources::add(const std::string& email, const json& sample)
{
    std::lock_guard<std::mutex> lock(mMutex);
    json& stored = mSamples[email];
    if (!stored.is_array())
        stored = json::array();
    stored.push_back(sample);
}

TimelineResources::json TimelineResources::samples(const std::string& email) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mSamples.find(email);
    return it == mSamples.end() ? json::array() : it->second;
}

StandInReply TimelineResources::answer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] creates an empty queue for a method never scripted.
    std::deque<StandInReply>& scripted = mScripts[request.method];
    if (!scripted.empty()) {
        StandInReply reply = std::move(scripted.front());
        scripted.pop_front();
        return reply;
    }
    const std::string email = request.queryValue("email");
    // Even a GET creates an empty array for the address, so samples() afterwards returns that
    // array.
    json& stored = mSamples[email];
    if (!stored.is_array())
        stored = json::array();

    if (request.method == "POST") {
        // With exceptions off, malformed JSON yields a discarded value, which is no object and
        // therefore gets 400.
        const json document = json::parse(request.body, nullptr, false);
        if (!document.is_object() || !document.contains("Samples") || !document["Samples"].is_array())
            return StandInReply::text(400, R"({"Message":"no samples"})");
        // Every sample is checked before any is stored, so a rejected body leaves the store
        // unchanged.
        for (const json& sample : document["Samples"]) {
            if (!sample.is_object())
                return StandInReply::text(400, R"({"Message":"a sample is no object"})");
        }
        for (const json& sample : document["Samples"])
            stored.push_back(sample);
        return StandInReply::text(201, "");
    }

    // Any method other than POST falls through to the filtering path.
    const std::string source = request.queryValue("source");
    const std::string start = request.queryValue("startdate");
    const std::string end = request.queryValue("enddate");
    json found = json::array();
    for (const json& sample : stored) {
        if (!source.empty() && member(sample, "Source") != source)
            continue;
        // The first ten characters are compared as text, which orders zero-padded year-month-day
        // like dates. Only strictly smaller or greater dates are skipped, so both ends of the
        // range are included.
        const std::string date = member(sample, "TimeISO8601").substr(0, 10);
        if (!start.empty() && date < start)
            continue;
        if (!end.empty() && date > end)
            continue;
        found.push_back(sample);
    }
    return StandInReply::text(200, found.dump());
}

} // namespace TestSupport
