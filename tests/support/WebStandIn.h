#pragma once

// The stand-in web service: a real HTTP/1.1 server (Boost.Beast) on 127.0.0.1
// at an ephemeral port, plain or https with the test certificates. Each
// connection is served on a thread of its own, so requests run concurrently.
// It records every request (method, target, raw and decoded query, headers in
// order, body, HTTP version), answers by method and path, checks app key,
// user key and e-mail where a route asks for them (401 otherwise), and
// scripts any status and body, redirects, stalls before and after the
// header, cut, chunked, large and trickled bodies, and raw reply bytes.
//
// Later web work adds its resources with on()/onPrefix() instead of writing
// a server of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestCertificates.h"

namespace TestSupport {

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: path and raw query
    std::string path;     // raw path, without the query
    std::string rawQuery; // after "?", undecoded
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers; // in order
    std::string body;
    int version = 11; // 10 or 11
    bool tls = false;

    // First header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
    std::string queryValue(const std::string& name) const;
    bool hasQuery(const std::string& name) const;
};

struct StandInReply {
    enum class Mode {
        Normal,  // Content-Length and the whole body
        Chunked, // chunked transfer encoding, chunks of chunkSize
        Cut,     // announces the whole body, sends cutAfter bytes, closes
        Trickle, // chunkSize bytes every trickleDelay
        Raw,     // the bytes of `raw` exactly, then close
        Close,   // closes without answering
    };
    int status = 200;
    std::string reason; // empty: the usual phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::Normal;
    std::chrono::milliseconds stallBeforeHeader{0};
    std::chrono::milliseconds stallAfterHeader{0};
    std::size_t cutAfter = 0;
    std::size_t chunkSize = 1024;
    std::chrono::milliseconds trickleDelay{0};
    std::string raw;

    static StandInReply text(int status, std::string body,
                             std::string contentType = "application/json");
    static StandInReply redirect(int status, std::string location);
    static StandInReply rawBytes(std::string bytes);
};

class WebStandIn {
public:
    enum class Tls { None, Good, OtherCa, Expired, WrongName };
    enum Credentials : int { kNone = 0, kAppKey = 1, kUserKey = 2, kEmail = 4, kAllCredentials = 7 };

    using Handler = std::function<StandInReply(const RecordedRequest&)>;
    // Sees each answered request and its status (the manual program prints it).
    using Observer = std::function<void(const RecordedRequest&, int status)>;

    explicit WebStandIn(Tls tls = Tls::None);
    ~WebStandIn();
    WebStandIn(const WebStandIn&) = delete;
    WebStandIn& operator=(const WebStandIn&) = delete;

    uint16_t port() const { return mPort; }
    // "http://127.0.0.1:N" or "https://127.0.0.1:N".
    std::string baseUrl() const;
    // The CA file a client must name to trust this server (https only).
    static std::string caFile();

    // Routes are tried in the order added; "*" as method matches any. A route
    // that asks for credentials answers 401 without running its handler when
    // the query's "appkey", "userkey" or "email" differs from the set values.
    void on(const std::string& method, const std::string& path, Handler handler,
            int credentials = kNone);
    void on(const std::string& method, const std::string& path, StandInReply reply,
            int credentials = kNone);
    void onPrefix(const std::string& method, const std::string& prefix, Handler handler,
                  int credentials = kNone);
    // A route for every raw path that `matches` accepts.
    using PathMatcher = std::function<bool(const std::string& path)>;
    void onMatch(const std::string& method, PathMatcher matches, Handler handler, int credentials = kNone);
    // What a request no route takes gets; 404 by default.
    void setFallback(Handler handler);
    void setCredentials(const std::string& appkey, const std::string& userkey,
                        const std::string& email);
    void setObserver(Observer observer);
    // Stands between every later request and its route, as a failing server
    // or link would: `fault` sees the request, its number (from 0, counted
    // from this call on) and a call that runs the route as usual, and what
    // it gives goes out. An empty function serves as before.
    using RoutedAnswer = std::function<StandInReply()>;
    using Fault = std::function<StandInReply(const RecordedRequest&, std::size_t number, const RoutedAnswer& routed)>;
    void setFault(Fault fault);
    // Reads every later request at about `bytes` every `tick` (with a small
    // socket receive buffer), as a server on a slow link does; 0 bytes reads
    // at full speed again. With `slowPart`, only a request's first
    // `slowPart` bytes come at that rate and the rest at full speed.
    void setReadRate(std::size_t bytes, std::chrono::milliseconds tick,
                     std::size_t slowPart = std::numeric_limits<std::size_t>::max());

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Handlers run so far (a 401 or an unrouted request runs none).
    std::size_t handlerCalls() const { return mHandlerCalls.load(); }
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();

    // Stops accepting, wakes stalls, closes open connections, joins threads.
    void stop();

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        int credentials = kNone;
        Handler handler;
        PathMatcher matcher;
    };
    struct Connection;
    struct Impl;

    void acceptLoop();
    void serve(const std::shared_ptr<Connection>& connection);
    StandInReply answer(const RecordedRequest& request);
    // Waits up to `duration`; false when the server stops meanwhile.
    bool stall(std::chrono::milliseconds duration);
    template <typename Stream>
    void handle(Stream& stream, const std::shared_ptr<Connection>& connection);
    template <typename Stream>
    void sendReply(Stream& stream, const StandInReply& reply);
    void reapFinished();

    Tls mTls;
    std::unique_ptr<Impl> mImpl;
    uint16_t mPort = 0;
    std::thread mAcceptor;
    std::atomic<bool> mStopping{false};
    std::atomic<std::size_t> mHandlerCalls{0};

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Route> mRoutes;
    Handler mFallback;
    Observer mObserver;
    Fault mFault;
    std::size_t mFaultCount = 0;
    std::string mAppkey, mUserkey, mEmail;
    std::size_t mReadBytes = 0;
    std::chrono::milliseconds mReadTick{0};
    std::size_t mReadSlowPart = std::numeric_limits<std::size_t>::max();
    std::vector<RecordedRequest> mRequests;
    std::list<std::shared_ptr<Connection>> mConnections;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, and
// held so that nothing else can take it meanwhile.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    uint16_t port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// Percent-decodes a query component ("+" is a blank, as in forms).
std::string decodeQueryComponent(const std::string& text);

} // namespace TestSupport
