#pragma once

// The one HTTP client of the library, over libcurl. A request blocks the
// calling thread until its answer is complete or a limit ends it; only HTTP
// 200 returns, every other outcome is thrown as RidoduException:
//
//   HTTP status other than 200         the status, "HTTP" category (text
//                                      requests keep the body)
//   URL that cannot be sent            invalid_argument, body "invalid url"
//   request or file cannot be set up   not_a_stream
//   peer refuses the connection        connection_refused
//   no progress for the inactivity
//   limit, or total limit passed       timed_out
//   name lookup, TLS, refused or too
//   many redirects, short body, bad
//   reply                              protocol_error (a certificate that
//                                      was not accepted carries the body
//                                      kCertificateRefused)
//   answer larger than its cap         message_size
//   cancel flag raised, or the process
//   shutting down (shutDown)           operation_canceled
//
// A connection is used by one thread at a time; separate connections may run
// on separate threads. TLS always verifies peer and host against the system
// CA bundle, or the one CA file that setCaFile names (tests).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Tarvo/REST/DownloadCallback.h"
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/urdl/http.h"
#include "Tarvo/urdl/option_set.h"

namespace Ridodu {

extern const char* const ridoduVersion;

// Scheme and host of an address as the transport reads it (lower case, the
// host without a trailing "."), the address resolved against `base` when one
// is given, as a redirect's target is; nothing when it does not parse. The
// transport is lenient ("http:/host" names the host), so a rule about plain
// http must look at this, not at the text.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> parseUrl(const std::string& url, const std::string& base = std::string());

// Process-wide limits, the one place where they are set; tests lower them.
struct TransportLimits {
    std::chrono::milliseconds connect{30000};
    // No byte in either direction for this long ends a request; a request
    // body's bytes move while the server takes them from the connection's
    // send queue. A request's time-out override replaces it for that request.
    std::chrono::milliseconds inactivity{120000}; // kDefaultTimeoutSeconds
    // Whole-request limits: a server that trickles bytes, each within the
    // inactivity limit, must not hold a sync thread for ever. Text requests
    // include the move and file uploads, whose bodies can take long on a
    // slow uplink; the binary limit covers a firmware image.
    std::chrono::milliseconds binaryTotal{3600000};
    std::chrono::milliseconds textTotal{1800000};
    std::chrono::milliseconds downloadTotal{1800000};
    // The largest answer any text request takes; each REST resource has a
    // smaller cap of its own (PVConn's AnswerCaps).
    std::size_t textCap = 64u << 20;
    std::size_t binaryCap = 256u << 20;
    std::size_t downloadCap = 256u << 20;
};

class WebConnection {
public:
    static constexpr uint64_t kDefaultTimeoutSeconds = 120;
    static constexpr std::size_t kMaxRedirects = 5;
    // How many bytes of an error answer are logged.
    static constexpr std::size_t kLoggedBodyBytes = 200;

    WebConnection();
    explicit WebConnection(const std::string& baseUrl);
    virtual ~WebConnection();

    // Sends "Content-Type: type" on every later request of this connection.
    virtual void setContentType(const std::string& type);
    const std::string& contentType() const { return mContentType; }

    const std::string& baseUrl() const { return mBaseUrl; }
    void setBaseUrl(const std::string& url) { mBaseUrl = url; }

    // An inactivity limit for the next request of this connection only; the
    // request that uses it sets it back to 0, so one long upload never
    // changes the limits of another call's requests.
    void setTimeoutOverride(int32_t seconds) { mTimeoutOverride = seconds; }
    int32_t timeoutOverride() const { return mTimeoutOverride; }

    // A whole-request limit for every later request of this connection (the
    // shorter one wins where the transport has its own); 0 removes it. A
    // request that passes it ends with timed_out.
    void setTimeLimit(std::chrono::milliseconds limit) { mTimeLimit = limit; }
    std::chrono::milliseconds timeLimit() const { return mTimeLimit; }

    // While *flag is true, a waiting request ends with operation_canceled
    // within a second. The flag must outlive the connection's requests.
    void setCancelFlag(const std::atomic<bool>* flag) { mCancel = flag; }

    // A cap on the answer of the next text request of this connection only
    // (the smaller of it and the transport's text cap wins); the request
    // that uses it sets it back to 0.
    void setAnswerCap(std::size_t bytes) { mAnswerCap = bytes; }

    // The application is ending: every request in flight, of every
    // connection and download, ends with operation_canceled within a second,
    // and every later one fails the same way before anything is sent, so
    // that no server can hold the application's end. resumeAfterShutDown
    // lifts it (a new engine in the same process, tests).
    static void shutDown();
    static void resumeAfterShutDown();
    static bool isShuttingDown();

    // The body of the exception for a server certificate that was not
    // accepted (the server was reached, unlike a refused connection).
    static constexpr const char* kCertificateRefused = "certificate not accepted";

    std::string get(const std::string& path, const urdl::option_set& options = urdl::option_set());
    // *buffer is a new array (nullptr when no byte arrived) that the caller
    // frees with delete[]. A non-zero `cap` lowers the transport's binary cap
    // for this request (the smaller one wins).
    void getBinary(const std::string& path, unsigned char** buffer, uint32_t* length, std::size_t cap = 0);
    void binaryRequestWithPayload(const std::string& path, unsigned char** buffer, uint32_t* length,
                                  const std::string& payload, const std::string& contentType,
                                  const std::string& method);
    std::string requestWithPayload(const std::string& path, const std::string& payload,
                                   const std::string& contentType, const std::string& method);
    std::string post(const std::string& path, const std::string& body,
                     const urdl::option_set& options = urdl::option_set());
    // Streams the file as the body of a POST; no connection options, no
    // fixed headers, no redirects.
    std::string postFile(const std::string& path, const std::string& file,
                         const urdl::option_set& options = urdl::option_set());
    std::string update(const std::string& path, const std::string& body,
                       const urdl::option_set& options = urdl::option_set());
    std::string del(const std::string& path, const urdl::option_set& options = urdl::option_set());
    std::string upload(const std::string& file, const std::string& path);
    // A HEAD request (no body is read): the HTTP status of the answer, after
    // redirects, or 0 when no answer came (refused, unknown name, TLS
    // refused, a limit passed, canceled). Never throws.
    long head(const std::string& path) noexcept;

    // Whether any byte of the connection's last request (text, binary or file
    // post) left for the server. A request that failed without it (refused
    // connection, unknown host, failed TLS handshake) cannot have been taken.
    bool lastRequestSent() const { return mLastRequestSent; }

    // GETs the URL as given, without connection options or fixed headers,
    // handing the body to the receiver chunk by chunk. Like every request it
    // takes the proxy of the environment.
    static void downloadFile(const std::string& url, const urdl::option_set& options,
                             DownloadCallback& receiver, const std::atomic<bool>* cancel = nullptr);
    static void downloadFile(const std::string& url, DownloadCallback& receiver);

    static std::string getUserAgent();
    static std::string combineURL(const std::string& a, const std::string& b) { return a + b; }

    // Applied to every request after the connection's own options. Empty;
    // nothing in the library fills it.
    static const urdl::option_set mGlobalOptions;

    static void setCaFile(const std::string& path);
    static std::string caFile();
    static void setLimits(const TransportLimits& limits);
    static TransportLimits limits();

protected:
    void setDefaults();

    int32_t mTimeoutOverride = 0;
    urdl::option_set mOptions;
    std::string mBaseUrl;
    std::string mContentType;
    const std::atomic<bool>* mCancel = nullptr;
    std::chrono::milliseconds mTimeLimit{0};
    std::size_t mAnswerCap = 0;
    bool mLastRequestSent = false;

public:
    // One request as the transport runs it; defined where it is used.
    struct Request;

private:
    Request textRequest(const std::string& method, const std::string& path,
                        const urdl::option_set& options, const char* accept);
    // A text request that always carries `body` (even an empty one, sent with
    // Content-Length 0).
    Request bodyRequest(const std::string& method, const std::string& path, const std::string& body,
                        const urdl::option_set& options);
    std::chrono::milliseconds takeInactivityLimit();
    std::size_t takeAnswerCap(std::size_t transport);
    // The transport's whole-request limit for a request, shortened to the
    // connection's own where that is set.
    std::chrono::milliseconds totalLimit(std::chrono::milliseconds transport) const;
};

} // namespace Ridodu
