/*
 * Serves the relay's routes on a WebStandIn by registering one shared handler for every fixed path
 * and path prefix under mPrefix. answer() then dispatches: it strips the prefix, checks the serial
 * query, and uses a queued scripted reply, else a test-installed handler, else the built-in
 * default for that method and path. Accepted move uploads get numbered status resources, whose
 * polls are counted and answered as pending for the scripted rounds before the final status. Every
 * public entry point locks mMutex, and upload() and status() rely on answer() already holding it.
 * gzip and Base64 helpers built directly on zlib and a local alphabet follow.
 */
#include "RelayResources.h"

#include <zlib.h>

#include <stdexcept>

namespace TestSupport {

namespace {

// A status URL is the base URL, this prefix and the resource number; status() strips its length to
// read the number back, so "/upload-status/3" gives 3.
constexpr const char* kStatusPrefix = "/upload-status/";

StandInReply jsonReply(int status, const nlohmann::json& document)
{
    return StandInReply::text(status, document.dump());
}

} // namespace

// Every route goes to the same lambda, which captures this, so the object must outlive any request
// the server can still deliver.
RelayResources::RelayResources(WebStandIn& server, int credentials, std::string prefix)
    : mServer(server), mPrefix(std::move(prefix))
{
    auto handler = [this](const RecordedRequest& request) { return answer(request); };
    // Exact paths are registered for every method ("*"); answer() picks the reply by method and
    // returns 405 for pairs it does not know.
    for (const char* path : {"/status", "/Area", "/ZmlSettings", "/ZmlPois", "/fwservice", "/rules/private",
                             "/Rules", "/timeline/", "/timeline/private", "/Moves", "/MovesBinary", "/FileUpload"})
        server.on("*", mPrefix + path, handler, credentials);
    // Prefix routes take the serial or rule id that follows these paths.
    server.onPrefix("*", mPrefix + "/userdevices/", handler, credentials);
    server.onPrefix("*", mPrefix + "/Rules/", handler, credentials);
    // The status address is a complete URL of its own: it carries no keys.
    server.onPrefix("GET", mPrefix + kStatusPrefix, handler, WebStandIn::kNone);
}

void RelayResources::script(const std::string& method, const std::string& path, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replies queue per method and path without the prefix, and answer() pops the front, so two
    // scripted replies answer the next two requests in order.
    mScripts[{method, path}].push_back(std::move(reply));
}

void RelayResources::handle(const std::string& method, const std::string& path, WebStandIn::Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // This replaces any earlier handler for the same pair; scripted replies still come before it.
    mHandlers[{method, path}] = std::move(handler);
}

void RelayResources::setAreaAnswer(const std::string& body)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAreaAnswer = body;
}

void RelayResources::setUserDevice(const json& document)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUserDevice = document;
}

void RelayResources::setRules(const json& document)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRules = document;
}

void RelayResources::setTimelineSamples(const json& samples)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSamples = samples;
}

void RelayResources::setFirmwareImage(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mImage = bytes;
}

void RelayResources::scriptUpload(const Upload& upload)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUploads.push_back(upload);
}

std::size_t RelayResources::statusRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStatusRequests;
}

StandInReply RelayResources::answer(const RecordedRequest& prefixed)
{
    // Works on a copy with the prefix stripped: with prefix "/p", "/p/Rules/4" becomes "/Rules/4",
    // the form that scripts and handlers are keyed by.
    RecordedRequest request = prefixed;
    request.path = prefixed.path.substr(mPrefix.size());
    // The lock is held for the rest of the dispatch, including handler calls, so a handler must
    // not call this object's locking methods.
    std::lock_guard<std::mutex> lock(mMutex);
    // The client names the device of these requests in its query.
    if ((request.path == "/ZmlSettings" || request.path == "/ZmlPois" || request.path == "/Moves") &&
        request.queryValue("serial").empty())
        return StandInReply::text(400, "{\"error\":\"no serial\"}");
    // Scripts come first and are consumed; an emptied queue stays in the map and falls through to
    // handlers and defaults.
    auto scripted = mScripts.find({request.method, request.path});
    if (scripted != mScripts.end() && !scripted->second.empty()) {
        StandInReply reply = scripted->second.front();
        scripted->second.pop_front();
        return reply;
    }
    auto handler = mHandlers.find({request.method, request.path});
    if (handler != mHandlers.end())
        return handler->second(request);
    const std::string& path = request.path;
    // Status paths end in a number, so they are matched by prefix before the fixed routes.
    if (path.rfind(kStatusPrefix, 0) == 0)
        return status(request);
    if (path == "/status" && request.method == "GET")
        return jsonReply(200, {{"Status", "OK"}});
    if (path == "/Area" && request.method == "SEARCH")
        return StandInReply::text(200, mAreaAnswer);
    if ((path == "/ZmlSettings" || path == "/ZmlPois") && request.method == "PUT")
        return StandInReply::text(200, request.body);
    if (path == "/fwservice" && request.method == "SEARCH")
        return firmware(request);
    if (path.rfind("/userdevices/", 0) == 0 && request.method == "GET")
        return jsonReply(200, mUserDevice);
    if (path == "/rules/private" && request.method == "GET")
        return jsonReply(200, mRules);
    if (path == "/Rules" && request.method == "POST")
        return jsonReply(200, {{"RuleID", 7}, {"RuleURI", "/rules/7"}});
    if (path.rfind("/Rules/", 0) == 0 && request.method == "DELETE")
        return StandInReply::text(200, "");
    if (path == "/timeline/" && request.method == "POST")
        return StandInReply::text(200, "{}");
    if (path == "/timeline/private" && request.method == "GET")
        return jsonReply(200, {{"Samples", mSamples}});
    if ((path == "/Moves" || path == "/MovesBinary") && request.method == "POST")
        return upload(request);
    if (path == "/FileUpload" && request.method == "POST")
        return StandInReply::text(200, "OK", "text/plain");
    // A registered path with a method it has no default for, such as GET /Rules, ends here.
    return StandInReply::text(405, "{}");
}

StandInReply RelayResources::firmware(const RecordedRequest& request)
{
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
    // the service stays empty and the reply is 400.
    const json document = json::parse(request.body, nullptr, false);
    const std::string service = document.is_object() ? document.value("service", "") : "";
    if (service == "version")
        return jsonReply(200, {{"firmware", {{"version", "2.1.0"}, {"uri", "/firmware/2.1.0"}}}});
    if (service == "info")
        return jsonReply(200, {{"firmware", {{"version", "2.1.0"}, {"binaryUri", "/firmware/2.1.0/image"}}}});
    if (service == "image")
        return StandInReply::text(200, mImage, "application/octet-stream");
    return StandInReply::text(400, "{}");
}

StandInReply RelayResources::upload(const RecordedRequest&)
{
    // With no scripted upload left, the default Upload applies: 202, two pending rounds, final
    // 200.
    Upload next;
    if (!mUploads.empty()) {
        next = mUploads.front();
        mUploads.pop_front();
    }
    // A non-202 answer creates no status resource.
    if (next.status != 202)
        return StandInReply::text(next.status, "{}");
    // Numbers start at 1 and grow with each accepted upload, so the first one is polled at
    // baseUrl() + "/upload-status/1".
    const int number = mNextStatus++;
    mStatus[number] = {next, 0};
    // A scripted accepted body is returned as it is, while the status resource still exists under
    // its number.
    if (!next.acceptedBody.empty())
        return StandInReply::text(202, next.acceptedBody);
    const std::string url =
        next.statusUrl.empty() ? baseUrl() + kStatusPrefix + std::to_string(number) : next.statusUrl;
    return jsonReply(202, {{"URL", url}, {"ETC", next.etc}});
}

StandInReply RelayResources::status(const RecordedRequest& request)
{
    ++mStatusRequests;
    // A tail that stoi cannot read throws, and like an unknown number it gets 404.
    const std::string tail = request.path.substr(std::char_traits<char>::length(kStatusPrefix));
    auto found = mStatus.end();
    try {
        found = mStatus.find(std::stoi(tail));
    } catch (const std::exception&) {
    }
    if (found == mStatus.end())
        return StandInReply::text(404, "{}");
    Upload& upload = found->second.first;
    int& rounds = found->second.second;
    // A scripted status body answers every poll and does not advance the rounds.
    if (!upload.statusBody.empty())
        return StandInReply::text(200, upload.statusBody);
    // With pendingRounds 2, the first two polls get 202 and the third and later get finalStatus;
    // with forever set, finalStatus is never reached.
    if (upload.forever || rounds < upload.pendingRounds) {
        ++rounds;
        return jsonReply(200, {{"PV_HTTP_Status", 202}});
    }
    return jsonReply(200, {{"PV_HTTP_Status", upload.finalStatus}});
}

// ---- zlib and Base64 of the tests' own ----------------------------------------

std::string zlibGzip(const std::string& data)
{
    z_stream stream{};
    // 15 + 16: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The output is sized from deflateBound plus slack so that a single Z_FINISH call can
    // complete, and total_out then trims it.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // deflateEnd runs before the check, so the stream is freed on failure too.
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string zlibGunzip(const std::string& data)
{
    z_stream stream{};
    // 15 + 16 makes inflate expect a gzip wrapper with the largest window.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        throw std::runtime_error("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Z_BUF_ERROR with no input left means the data ended before the gzip trailer; the loop
        // stops and the check below throws.
        if (rc == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("inflate: damaged or cut stream");
    return out;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::string& data)
{
    std::string out;
    std::size_t i = 0;
    // Each whole three-byte group becomes four characters: "Man" is 0x4D616E, split into 19, 22, 5
    // and 46, giving "TWFu".
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "="; "M"
    // gives "TQ==".
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(const std::string& text)
{
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r')
            continue;
        // Decoding stops at the first "=", so padding needs no count; leftover bits that don't
        // fill a byte are dropped.
        if (c == '=')
            break;
        // A character's position in the alphabet is its 6-bit value; any other character, NUL
        // included, throws.
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!at)
            throw std::runtime_error("not Base64");
        v = (v << 6) | static_cast<unsigned>(at - kAlphabet);
        bits += 6;
        // Each symbol adds 6 bits to the reserve, and a byte comes out once 8 are held: "TWFu"
        // yields "M", "a" and "n" after its 2nd, 3rd and 4th symbols. Bits shifted out of the top
        // of v are never read.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace TestSupport
