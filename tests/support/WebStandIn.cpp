/*
 * Runs a small HTTP or HTTPS server on a kernel-chosen loopback port for tests. One thread accepts
 * connections and starts a thread per connection. That thread reads a single request with Beast,
 * optionally throttled, records it, passes it through an optional fault hook to route lookup, and
 * writes a reply shaped by the reply's mode and stalls, always with "Connection: close". Routes,
 * settings, recorded requests and the connection list are shared under mMutex. mChanged wakes both
 * waiters for requests and stalls when stop() runs. stop() must end the accept thread before it
 * shuts down and joins the connection threads.
 */
#include "WebStandIn.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace TestSupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Past these limits the parser reports an error, and handle() closes the connection without
// recording or answering.
constexpr std::size_t kMaxRequestBody = 512u << 20;
constexpr std::size_t kMaxRequestHead = 64u << 10;

// Header names are matched case-insensitively, so "content-length" counts as "Content-Length".
bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Unlisted codes get the generic reason "Status"; a reply's own reason overrides this in
// sendReply().
const char* reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Turns '+' into a space and a valid "%XX" into its byte, and keeps a malformed escape as written,
// so "a%2Fb+c" becomes "a/b c" while "%G1" stays "%G1".
std::string decodeQueryComponent(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Returns the first matching field, or an empty string when none exists.
std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (iequals(h.first, name))
            return h.second;
    return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    return headerCount(name) > 0;
}

std::size_t RecordedRequest::headerCount(const std::string& name) const
{
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&](const auto& h) { return iequals(h.first, name); }));
}

// Returns the first value for a repeated name. Use hasQuery() to tell a missing name from an empty
// value.
std::string RecordedRequest::queryValue(const std::string& name) const
{
    for (const auto& q : query)
        if (q.first == name)
            return q.second;
    return std::string();
}

bool RecordedRequest::hasQuery(const std::string& name) const
{
    return std::any_of(query.begin(), query.end(), [&](const auto& q) { return q.first == name; });
}

// An empty content type adds no header. sendReply() adds Content-Length later unless the headers
// already carry one.
StandInReply StandInReply::text(int status, std::string body, std::string contentType)
{
    StandInReply r;
    r.status = status;
    r.body = std::move(body);
    if (!contentType.empty())
        r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

StandInReply StandInReply::redirect(int status, std::string location)
{
    StandInReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "moved";
    return r;
}

// Raw bytes go out as they are, with no status line or headers added.
StandInReply StandInReply::rawBytes(std::string bytes)
{
    StandInReply r;
    r.mode = Mode::Raw;
    r.raw = std::move(bytes);
    return r;
}

struct WebStandIn::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> ssl;
};

// finished is set last by the connection thread, so reapFinished() can join it without blocking
// for long.
struct WebStandIn::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// The TLS kind chooses which test certificate pair the server presents. Port 0 lets the kernel
// pick a free port, read back after listen(). The accept thread starts last, once the acceptor and
// port are ready.
WebStandIn::WebStandIn(Tls tls) : mTls(tls), mImpl(std::make_unique<Impl>())
{
    if (tls != Tls::None) {
        const TestCertificates& certificates = TestCertificates::instance();
        TestCertificates::Server kind = TestCertificates::Server::Good;
        if (tls == Tls::OtherCa)
            kind = TestCertificates::Server::OtherCa;
        else if (tls == Tls::Expired)
            kind = TestCertificates::Server::Expired;
        else if (tls == Tls::WrongName)
            kind = TestCertificates::Server::WrongName;
        const TestCertificates::Pair pair = certificates.server(kind);
        mImpl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        mImpl->ssl->use_certificate_chain_file(pair.certificate);
        mImpl->ssl->use_private_key_file(pair.key, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    mImpl->acceptor.open(endpoint.protocol());
    mImpl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    mImpl->acceptor.bind(endpoint);
    mImpl->acceptor.listen();
    mPort = mImpl->acceptor.local_endpoint().port();
    mAcceptor = std::thread([this] { acceptLoop(); });
}

WebStandIn::~WebStandIn()
{
    stop();
}

std::string WebStandIn::baseUrl() const
{
    return std::string(mTls == Tls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(mPort);
}

std::string WebStandIn::caFile()
{
    return TestCertificates::instance().caFile();
}

// Routes are appended, and answer() takes the first match in registration order, so an earlier
// route shadows a later one.
void WebStandIn::on(const std::string& method, const std::string& path, Handler handler, int credentials)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes.push_back({method, path, false, credentials, std::move(handler), {}});
}

// The reply is copied into the handler, so every matching request gets the same answer.
void WebStandIn::on(const std::string& method, const std::string& path, StandInReply reply, int credentials)
{
    on(method, path, [reply](const RecordedRequest&) { return reply; }, credentials);
}

void WebStandIn::onPrefix(const std::string& method, const std::string& prefix, Handler handler,
                          int credentials)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes.push_back({method, prefix, true, credentials, std::move(handler), {}});
}

void WebStandIn::onMatch(const std::string& method, PathMatcher matches, Handler handler, int credentials)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes.push_back({method, std::string(), false, credentials, std::move(handler), std::move(matches)});
}

void WebStandIn::setFallback(Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFallback = std::move(handler);
}

void WebStandIn::setCredentials(const std::string& appkey, const std::string& userkey,
                                const std::string& email)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAppkey = appkey;
    mUserkey = userkey;
    mEmail = email;
}

void WebStandIn::setReadRate(std::size_t bytes, std::chrono::milliseconds tick, std::size_t slowPart)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReadBytes = bytes;
    mReadTick = tick;
    mReadSlowPart = slowPart;
}

void WebStandIn::setObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mObserver = std::move(observer);
}

// The count restarts, so the number passed to the fault is the zero-based index of each request
// since this call.
void WebStandIn::setFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFault = std::move(fault);
    mFaultCount = 0;
}

std::vector<RecordedRequest> WebStandIn::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t WebStandIn::requestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

// Counts recorded requests, which clearRequests() empties, so a wait after clearing counts only
// the new ones.
bool WebStandIn::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

void WebStandIn::clearRequests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.clear();
}

// Waits for up to `duration`, returning early only when stop() begins; new requests also notify
// mChanged, but the predicate keeps the wait going. Returns false once stopping, which tells the
// caller to abandon its reply.
bool WebStandIn::stall(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        return !mStopping.load();
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, duration, [&] { return mStopping.load(); });
    return !mStopping.load();
}

void WebStandIn::stop()
{
    // exchange() makes stop() run once, whether it is called directly or from the destructor.
    if (mStopping.exchange(true))
        return;
    mChanged.notify_all();
    // Wake the blocking accept with a connection of our own.
    {
        asio::io_context io;
        tcp::socket wake(io);
        boost::system::error_code ec;
        // Once this connection makes accept() return, acceptLoop() sees mStopping and exits; a
        // failed connect is ignored.
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mPort), ec);
    }
    if (mAcceptor.joinable())
        mAcceptor.join();
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The list is taken out under the lock but joined outside it, because connection threads
        // take mMutex while they finish.
        connections.swap(mConnections);
    }
    // A shutdown of the descriptor ends any read or write blocked on it.
    for (const auto& c : connections)
        ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    for (const auto& c : connections)
        if (c->thread.joinable())
            c->thread.join();
}

// Called before each new connection so finished threads are joined and the list stays short; the
// joins run outside the lock.
void WebStandIn::reapFinished()
{
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            if ((*it)->finished.load()) {
                done.push_back(*it);
                it = mConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : done)
        c->thread.join();
}

void WebStandIn::acceptLoop()
{
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(mImpl->io);
        mImpl->acceptor.accept(socket, ec);
        // mStopping is checked before the error, so the wake-up connection from stop() is dropped
        // instead of served.
        if (mStopping.load())
            break;
        if (ec)
            continue;
        reapFinished();
        auto connection = std::make_shared<Connection>(std::move(socket));
        std::lock_guard<std::mutex> lock(mMutex);
        // The thread is assigned and the connection listed under one lock, so stop() and
        // reapFinished() never see a listed connection with no thread to join. The lambda's copy
        // of the shared pointer keeps the connection alive.
        connection->thread = std::thread([this, connection] { serve(connection); });
        mConnections.push_back(connection);
    }
    boost::system::error_code ignored;
    mImpl->acceptor.close(ignored);
}

void WebStandIn::serve(const std::shared_ptr<Connection>& connection)
{
    try {
        if (mImpl->ssl) {
            asio::ssl::stream<tcp::socket&> stream(connection->socket, *mImpl->ssl);
            boost::system::error_code ec;
            // A failed handshake ends the connection with nothing recorded.
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec)
                handle(stream, connection);
        } else {
            handle(connection->socket, connection);
        }
    } catch (const std::exception&) {
        // A peer that went away mid-answer; nothing to record.
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Set only after the socket is shut down, so the reaper joins a thread that has nothing left
    // to do.
    connection->finished = true;
}

template <typename Stream>
void WebStandIn::handle(Stream& stream, const std::shared_ptr<Connection>& connection)
{
    // The rate settings are copied once, so a later setReadRate() affects only new connections.
    std::size_t readBytes = 0;
    std::chrono::milliseconds readTick{0};
    std::size_t slowPart = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        readBytes = mReadBytes;
        readTick = mReadTick;
        slowPart = mReadSlowPart;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    if (readBytes > 0) {
        // A buffer of at most the rate's bytes (and room for the head), a
        // small receive window, and a pause after each read.
        connection->socket.set_option(tcp::socket::receive_buffer_size(static_cast<int>(readBytes)), ec);
        // The buffer limit is the rate or 8192, whichever is larger, so a request head fits even
        // at a low rate.
        boost::beast::flat_buffer buffer(std::max<std::size_t>(readBytes, 8192));
        std::size_t total = 0;
        // Reads about readBytes per tick until slowPart bytes have come in; read_some may go past
        // the per-tick amount once. With 4096 bytes every 100 ms and a slowPart of 1 MiB, this
        // takes about 256 ticks, close to 26 s, and the rest is read at full speed.
        while (!parser.is_done() && total < slowPart) {
            for (std::size_t taken = 0; taken < readBytes && !parser.is_done();) {
                const std::size_t n = http::read_some(stream, buffer, parser, ec);
                if (ec)
                    return;
                taken += n;
                total += n;
            }
            if (!stall(readTick))
                return;
        }
        if (!parser.is_done())
            http::read(stream, buffer, parser, ec);
    } else {
        boost::beast::flat_buffer buffer;
        http::read(stream, buffer, parser, ec);
    }
    if (ec)
        return;
    // The body is taken, not copied: until the answer leaves, the client
    // hears nothing, and a copy of a large upload lengthens that silence.
    auto message = parser.release();

    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.tls = mImpl->ssl != nullptr;
    // The path stays percent-encoded and only query names and values are decoded. Parts split on
    // '&' and then on the first '=', so "a=1&&b" gives ("a","1") and ("b",""), with empty parts
    // skipped and order and duplicates kept.
    const std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) {
        request.rawQuery = request.target.substr(q + 1);
        std::size_t start = 0;
        while (start <= request.rawQuery.size()) {
            std::size_t end = request.rawQuery.find('&', start);
            if (end == std::string::npos)
                end = request.rawQuery.size();
            const std::string part = request.rawQuery.substr(start, end - start);
            if (!part.empty()) {
                const std::size_t eq = part.find('=');
                request.query.emplace_back(decodeQueryComponent(part.substr(0, eq)),
                                           eq == std::string::npos ? std::string()
                                                                   : decodeQueryComponent(part.substr(eq + 1)));
            }
            start = end + 1;
        }
    }
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());

    Fault fault;
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The request is recorded before any answer is made, so waitForRequests() returns even
        // when the reply later stalls or is never sent.
        mRequests.push_back(request);
        fault = mFault;
        number = mFaultCount++;
    }
    mChanged.notify_all();

    // The fault gets a callback that builds the normal answer, so routes run only if the fault
    // asks for it.
    const StandInReply reply = fault ? fault(request, number, [&] { return answer(request); }) : answer(request);
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        observer = mObserver;
    }
    if (observer)
        observer(request, reply.mode == StandInReply::Mode::Normal ? reply.status : 0);
    sendReply(stream, reply);
}

// Routes and credentials are copied under the lock and the handler runs without it, so handlers
// may call back into this server. A matcher takes precedence over prefix or exact matching, and
// "*" matches any method.
StandInReply WebStandIn::answer(const RecordedRequest& request)
{
    Route route;
    bool found = false;
    Handler fallback;
    std::string appkey, userkey, email;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Route& r : mRoutes) {
            if (r.method != "*" && r.method != request.method)
                continue;
            const bool matches = r.matcher ? r.matcher(request.path)
                                 : r.prefix ? request.path.compare(0, r.path.size(), r.path) == 0
                                            : request.path == r.path;
            if (matches) {
                route = r;
                found = true;
                break;
            }
        }
        fallback = mFallback;
        appkey = mAppkey;
        userkey = mUserkey;
        email = mEmail;
    }
    if (!found) {
        if (fallback) {
            ++mHandlerCalls;
            return fallback(request);
        }
        return StandInReply::text(404, "{\"error\":\"no such resource\"}");
    }
    // Each flag in the route's credentials needs its query parameter present and equal to the
    // value set by setCredentials(); a missing parameter fails even against an empty setting.
    const bool authorized =
        (!(route.credentials & kAppKey) || (request.hasQuery("appkey") && request.queryValue("appkey") == appkey)) &&
        (!(route.credentials & kUserKey) || (request.hasQuery("userkey") && request.queryValue("userkey") == userkey)) &&
        (!(route.credentials & kEmail) || (request.hasQuery("email") && request.queryValue("email") == email));
    if (!authorized)
        return StandInReply::text(401, "{\"error\":\"unauthorized\"}");
    // Counts only handler runs, including the fallback, not the 404 and 401 answers made here.
    ++mHandlerCalls;
    try {
        return route.handler(request);
    } catch (const std::exception& e) {
        return StandInReply::text(500, std::string("{\"error\":\"handler failed: ") + e.what() + "\"}");
    }
}

template <typename Stream>
void WebStandIn::sendReply(Stream& stream, const StandInReply& reply)
{
    using Mode = StandInReply::Mode;
    // Close writes nothing; serve() then shuts the socket, so the client sees the connection drop.
    if (reply.mode == Mode::Close)
        return;
    if (!stall(reply.stallBeforeHeader))
        return;
    if (reply.mode == Mode::Raw) {
        asio::write(stream, asio::buffer(reply.raw));
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& h : reply.headers) {
        head += h.first + ": " + h.second + "\r\n";
        hasLength = hasLength || iequals(h.first, "Content-Length");
    }
    // Content-Length is the full body length even for Cut, so a body of 1000 bytes cut after 300
    // arrives 700 bytes short of what the head promises.
    if (reply.mode == Mode::Chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!hasLength)
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head));
    if (!stall(reply.stallAfterHeader))
        return;

    switch (reply.mode) {
    case Mode::Normal:
        asio::write(stream, asio::buffer(reply.body));
        break;
    case Mode::Cut:
        asio::write(stream, asio::buffer(reply.body.data(), std::min(reply.cutAfter, reply.body.size())));
        break;
    case Mode::Chunked: {
        // A chunk size of 0 is treated as 1. A 10-byte body with chunk size 4 goes out as chunks
        // of 4, 4 and 2 bytes, with sizes in hex, then the closing "0" chunk.
        const std::size_t step = std::max<std::size_t>(1, reply.chunkSize);
        for (std::size_t off = 0; off < reply.body.size(); off += step) {
            const std::size_t n = std::min(step, reply.body.size() - off);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            asio::write(stream, asio::buffer(std::string(size) + reply.body.substr(off, n) + "\r\n"));
        }
        asio::write(stream, asio::buffer(std::string("0\r\n\r\n")));
        break;
    }
    case Mode::Trickle: {
        // Sends the body in pieces with trickleDelay between them and none before the first;
        // stop() abandons the rest of the body.
        const std::size_t step = std::max<std::size_t>(1, reply.chunkSize);
        for (std::size_t off = 0; off < reply.body.size(); off += step) {
            if (off > 0 && !stall(reply.trickleDelay))
                return;
            asio::write(stream, asio::buffer(reply.body.data() + off, std::min(step, reply.body.size() - off)));
        }
        break;
    }
    default:
        break;
    }
}

// Binds a loopback port but never listens, so connections to it are refused for as long as this
// object keeps it; mPort is set only when the bind succeeds.
RefusedPort::RefusedPort()
{
    mFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
}

RefusedPort::~RefusedPort()
{
    if (mFd >= 0)
        ::close(mFd);
}

} // namespace TestSupport
