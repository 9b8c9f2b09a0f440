/*
 * Sends the web service's HTTP requests through libcurl's easy interface, one blocking transfer
 * per call on the caller's thread. Each public method fills a Request: the URL comes from the base
 * URL and path, headers from up to three option sets, and limits from the shared TransportLimits
 * and the connection's one-shot overrides. perform() runs the Request with a Transfer that the
 * callbacks update: onBody stores the answer by kind, onHeader follows status lines and redirect
 * targets, and onProgress enforces cancel, shutdown and inactivity. Transport failures become a
 * RidoduException with a std::errc code. The text and binary runners turn any status but 200 into
 * an HTTP-category RidoduException. The CA file, the limits and the shutdown flag are
 * process-wide.
 */
#include "Tarvo/REST/WebConnection.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"

namespace Ridodu {

// The last token of the User-Agent that getUserAgent builds.
const char* const ridoduVersion = "RiDODU/1.0";
// processOptions applies this after the connection's own options and before the per-call ones, so
// a per-call header of the same name wins.
const urdl::option_set WebConnection::mGlobalOptions;

namespace {

using Clock = std::chrono::steady_clock;

// Guards gCaFile and gLimits, which one thread may set while requests on other threads read them.
// Each request takes copies under this lock.
std::mutex gSettingsMutex;
std::string gCaFile;
TransportLimits gLimits;
// Read before a request starts and on every progress callback. Setting it refuses new requests and
// aborts running ones at their next progress call.
std::atomic<bool> gShuttingDown{false};

// curl_global_init must not run alongside other libcurl use. call_once runs it a single time, on
// the first perform, from whichever thread gets there first.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Decides where onBody puts answer bytes and whether the body comes from a file: Text and FilePost
// go into a string, Binary into a byte vector, and Download to the receiver.
enum class Kind { Text, Binary, Download, FilePost };

struct Header {
    std::string name;
    std::string value;
};

// A later value for the same header replaces the earlier one in its place.
void setHeader(std::vector<Header>& headers, const std::string& name, const std::string& value)
{
    // Names compare without regard to case. A later "content-type" therefore replaces
    // "Content-Type" and keeps the earlier spelling of the name.
    for (Header& h : headers) {
        if (strcasecmp(h.name.c_str(), name.c_str()) == 0) {
            h.value = value;
            return;
        }
    }
    headers.push_back({name, value});
}

bool hasHeader(const std::vector<Header>& headers, const char* name)
{
    for (const Header& h : headers)
        if (strcasecmp(h.name.c_str(), name) == 0)
            return true;
    return false;
}

// The host of a URL for log lines, or "?" when it has none.
std::string hostOf(const std::string& url)
{
    std::string host = "?";
    CURLU* u = curl_url();
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    // curl_url_cleanup accepts null, so a failed curl_url() needs no branch of its own.
    curl_url_cleanup(u);
    return host;
}

// A URL goes out only when it parses whole, names an http or https host and
// holds no blank or control byte: such a request could reach a host other
// than the one meant, or none.
bool isSendableUrl(const std::string& url)
{
    // Bytes compare unsigned, so 0x20 and below (space, tab, CR, LF, NUL) and DEL are refused.
    // UTF-8 bytes of 0x80 and up pass on to the parser.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    const std::optional<UrlParts> parts = parseUrl(url);
    return parts && !parts->host.empty() && (parts->scheme == "http" || parts->scheme == "https");
}

std::string lowerPrefix(const std::string& s, std::size_t n)
{
    std::string out = s.substr(0, n);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// With a base, the base is set first and url is resolved against it, so a relative target such as
// "/next" takes the base's scheme and host. The result is empty when curl makes no handle, when
// either set fails, or when no scheme comes out. A URL with a scheme but no host gives parts with
// an empty host.
std::optional<UrlParts> parseUrl(const std::string& url, const std::string& base)
{
    std::optional<UrlParts> parts;
    CURLU* u = curl_url();
    if (!u)
        return parts;
    if ((base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
        curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            parts.emplace();
            parts->scheme = scheme;
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
                parts->host = host;
            for (std::string* text : {&parts->scheme, &parts->host})
                for (char& c : *text)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            while (!parts->host.empty() && parts->host.back() == '.')
                parts->host.pop_back();
        }
        // curl_free accepts null, so both are freed whether or not their get succeeded.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return parts;
}

// Holds everything one perform() needs, filled by the public methods. The Transfer keeps a pointer
// to it, so it must outlive the transfer.
struct WebConnection::Request {
    Kind kind = Kind::Text;
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    bool hasBody = false;
    bool noBody = false; // HEAD: the answer has no body to read
    std::string body;
    std::string file;
    bool followRedirects = true;
    // Zero in inactivity or total means no such limit: onProgress skips the inactivity check, and
    // perform leaves CURLOPT_TIMEOUT_MS unset.
    std::chrono::milliseconds inactivity{0};
    std::chrono::milliseconds total{0};
    // The most answer bytes accepted. onBody checks against it even when it is zero, so a zero cap
    // refuses every body byte.
    std::size_t cap = 0;
    DownloadCallback* receiver = nullptr;
    // An optional flag read on each progress callback; it is null for requests without one.
    const std::atomic<bool>* cancel = nullptr;
    bool* sent = nullptr; // set to whether any byte of the request went out
};

namespace {

// State of one perform(), shared by the libcurl callbacks through their user pointer. It lives on
// the caller's stack and is read after curl_easy_perform to pick the error.
struct Transfer {
    const WebConnection::Request* request = nullptr;
    std::string text;
    std::vector<unsigned char> bytes;
    std::size_t received = 0;
    // Every callback that sees bytes move resets it, and perform resets it just before the
    // transfer starts; the inactivity limit counts from it.
    Clock::time_point lastActivity = Clock::now();
    // Progress counts as seen by the progress callback: bytes that left or
    // arrived since its last call are activity, whichever way they went.
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    // Bytes of the connection's send queue not yet taken by the server, at
    // the last look; -1 before the first.
    long unsent = -1;
    // The sockets libcurl opened for this transfer and has not closed yet;
    // once connected, the one left is the connection's.
    std::vector<curl_socket_t> sockets;
    // Set by the callbacks when they stop the transfer themselves, so transportError can name the
    // cause rather than libcurl's generic abort code.
    bool canceled = false;
    bool inactive = false;
    bool capExceeded = false;
    bool redirectRefused = false;
    bool fileReadFailed = false;
    bool bodyWriteFailed = false;
    // Whether the current leg's effective URL is https. It is set again on each status line, so a
    // redirect chain is checked leg by leg.
    bool secureLeg = false;
    // The code of the latest status line, or 0 when that line had no space.
    int lastStatus = 0;
    // Borrowed from perform's unique_ptr, which closes it.
    std::FILE* file = nullptr;
    CURL* curl = nullptr;
};

// Write callback. Returning fewer bytes than offered makes libcurl abort, and capExceeded turns
// that into message_size. For example, with cap 1000 and 900 bytes received, a 200-byte chunk
// makes 1100 > 1000, stops the transfer and keeps none of those bytes.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastActivity = Clock::now();
    if (t->received + n > t->request->cap) {
        t->capExceeded = true;
        return 0;
    }
    t->received += n;
    switch (t->request->kind) {
    case Kind::Text:
    case Kind::FilePost:
        // Every byte, zero bytes included: an answer is not a C string.
        t->text.append(data, n);
        break;
    case Kind::Binary:
        t->bytes.insert(t->bytes.end(), reinterpret_cast<unsigned char*>(data),
                        reinterpret_cast<unsigned char*>(data) + n);
        break;
    case Kind::Download:
        if (n > 0 && t->request->receiver)
            t->request->receiver->dataReceived(reinterpret_cast<const unsigned char*>(data),
                                                static_cast<uint32_t>(n));
        break;
    }
    return n;
}

// Header callback, called once per header line, including the status line of every redirect leg. A
// status line records its code and whether that leg's effective URL is https. Returning 0 for a
// later line aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastActivity = Clock::now();
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        const std::size_t sp = line.find(' ');
        // The code is read after the first space, so "HTTP/1.1 302 Found" gives 302; atoi gives 0
        // for anything unreadable.
        t->lastStatus = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        char* effective = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &effective);
        t->secureLeg = effective && lowerPrefix(effective, 8) == "https://";
        return n;
    }
    // Never let a redirect take a request from TLS back to plain HTTP.
    if (t->secureLeg && t->lastStatus >= 300 && t->lastStatus < 400 &&
        lowerPrefix(line, 9) == "location:") {
        const std::string target = trim(line.substr(9));
        char* effective = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &effective);
        const std::optional<UrlParts> next = parseUrl(target, effective ? effective : "");
        if (next && next->scheme == "http") {
            t->redirectRefused = true;
            return 0;
        }
    }
    return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    // fread returning 0 without ferror is end of file, which libcurl takes as the end of the body.
    // CURL_READFUNC_ABORT makes libcurl stop the transfer.
    const std::size_t n = std::fread(buffer, 1, size * count, t->file);
    if (n == 0 && std::ferror(t->file)) {
        t->fileReadFailed = true;
        return CURL_READFUNC_ABORT;
    }
    t->lastActivity = Clock::now();
    return n;
}

// libcurl names no socket while an easy transfer runs, so the transfer
// opens and closes its sockets itself and keeps count of them.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address)
{
    Transfer* t = static_cast<Transfer*>(user);
    // SOCK_CLOEXEC keeps the socket from passing into a child process started while the transfer
    // runs.
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // Only sockets that were actually opened are listed. A failed socket() leaves the list
    // unchanged and hands libcurl CURL_SOCKET_BAD.
    if (socket != CURL_SOCKET_BAD)
        t->sockets.push_back(socket);
    return socket;
}

int onCloseSocket(void* user, curl_socket_t socket)
{
    Transfer* t = static_cast<Transfer*>(user);
    // The socket leaves the list before it is closed, so unsentBytes never queries a descriptor
    // that libcurl has dropped.
    t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), socket), t->sockets.end());
    return ::close(socket);
}

// Bytes in the send queue of the transfer's connection that the server has
// not taken yet; -1 where that cannot be told.
long unsentBytes(const Transfer& t)
{
#if defined(SIOCOUTQ)
    // With no socket, or with several connection attempts open at once, the connection's socket is
    // not known, so nothing is measured.
    if (t.sockets.size() != 1)
        return -1;
    int queued = 0;
    if (ioctl(t.sockets.front(), SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
#else
    (void)t;
    return -1;
#endif
}

// Progress callback. libcurl calls it regularly while the transfer runs, also when no data moves.
// A nonzero return aborts the transfer, and transportError maps that abort by the flag set here.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    Transfer* t = static_cast<Transfer*>(user);
    // A request body that the server takes slowly is progress as much as an
    // answer that arrives slowly.
    if (dlnow != t->downloaded || ulnow != t->uploaded) {
        t->downloaded = dlnow;
        t->uploaded = ulnow;
        t->lastActivity = Clock::now();
    }
    // The body counts as sent once the kernel holds it, and the kernel can
    // hold megabytes of it: while the server is still reading that tail,
    // the queue shrinking is its progress.
    if (ulnow > 0) {
        const long unsent = unsentBytes(*t);
        // Only a shrinking queue between two measurable looks counts. 5000 unsent then 3000
        // refreshes lastActivity, 3000 then 3000 does not, and a -1 on either look counts for
        // nothing.
        if (unsent >= 0 && t->unsent >= 0 && unsent < t->unsent)
            t->lastActivity = Clock::now();
        t->unsent = unsent;
    }
    // Cancel and shutdown are checked before inactivity, so a canceled request that was also idle
    // reports operation_canceled.
    if ((t->request->cancel && t->request->cancel->load()) || gShuttingDown.load()) {
        t->canceled = true;
        return 1;
    }
    // Example: with an inactivity limit of 30000 ms and no byte moved for 31 s, the flag is set
    // and the transfer aborts. A limit of 0 turns the check off.
    if (t->request->inactivity.count() > 0 && Clock::now() - t->lastActivity > t->request->inactivity) {
        t->inactive = true;
        return 1;
    }
    return 0;
}

// Maps a failed transfer to a std::errc code. The callbacks' flags come first: their aborts reach
// here as libcurl write or callback errors that say nothing of the cause. Only after that is the
// CURLcode itself mapped.
std::error_code transportError(CURLcode rc, const Transfer& t, CURL* curl)
{
    if (t.canceled)
        return std::make_error_code(std::errc::operation_canceled);
    if (t.inactive)
        return std::make_error_code(std::errc::timed_out);
    // CURLE_FILESIZE_EXCEEDED is libcurl's own check against CURLOPT_MAXFILESIZE_LARGE. It can
    // fire from the announced Content-Length before any body byte reaches onBody.
    if (t.capExceeded || rc == CURLE_FILESIZE_EXCEEDED)
        return std::make_error_code(std::errc::message_size);
    if (t.fileReadFailed)
        return std::make_error_code(std::errc::io_error);
    if (t.redirectRefused)
        return std::make_error_code(std::errc::protocol_error);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return std::make_error_code(std::errc::timed_out);
    case CURLE_COULDNT_CONNECT: {
        // A connect that ran out of time is told apart from a refused one by the OS errno that
        // libcurl kept: ETIMEDOUT gives timed_out, and anything else gives connection_refused.
        long osErrno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno == ETIMEDOUT)
            return std::make_error_code(std::errc::timed_out);
        return std::make_error_code(std::errc::connection_refused);
    }
    // The URL itself was checked before sending: these come from a redirect
    // or a reply that is not HTTP.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::make_error_code(std::errc::protocol_error);
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
        return std::make_error_code(std::errc::not_a_stream);
    // Every other failure, name resolution and TLS failures included, becomes protocol_error.
    default:
        return std::make_error_code(std::errc::protocol_error);
    }
}

// The server answered, but its certificate (or the CA file meant to check
// it) was not accepted: something to tell apart from a server that is down.
bool isCertificateFailure(CURLcode rc)
{
    // Every code listed here is also in isTlsFailure; perform checks this function first.
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

// Wider than isCertificateFailure: it also covers handshake, cipher, engine and client certificate
// errors. perform uses it only to pick the log level and message.
bool isTlsFailure(CURLcode rc)
{
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Frees the header list and the easy handle on every exit from perform, whether it throws or
// returns.
struct CurlHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    ~CurlHandle()
    {
        if (headers)
            curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};

// Runs one request to its end. Returns the HTTP status of a completed
// exchange; throws RidoduException for every transport failure.
long perform(const WebConnection::Request& request, Transfer& t)
{
    initCurlOnce();
    t.request = &request;
    // Cleared first, so a request that fails before sending, for example on a bad URL, reports
    // that nothing went out.
    if (request.sent)
        *request.sent = false;

    if (!isSendableUrl(request.url))
        throw RidoduException(std::make_error_code(std::errc::invalid_argument), "invalid url");
    if (gShuttingDown.load())
        throw RidoduException(std::make_error_code(std::errc::operation_canceled));

    std::unique_ptr<std::FILE, FileCloser> file;
    curl_off_t fileSize = 0;
    // The upload size is found by seeking to the end. CURLOPT_POSTFIELDSIZE_LARGE is set from it,
    // so the body goes out with a Content-Length rather than chunked.
    if (request.kind == Kind::FilePost) {
        file.reset(std::fopen(request.file.c_str(), "rb"));
        if (!file || std::fseek(file.get(), 0, SEEK_END) != 0 || (fileSize = std::ftell(file.get())) < 0 ||
            std::fseek(file.get(), 0, SEEK_SET) != 0) {
            TLOG_ERROR("Ridodu: cannot read file %s for upload", Tarvo::maskSecrets(request.file).c_str());
            throw RidoduException(std::make_error_code(std::errc::not_a_stream));
        }
        t.file = file.get();
    }

    CurlHandle h;
    h.curl = curl_easy_init();
    if (!h.curl)
        throw RidoduException(std::make_error_code(std::errc::not_a_stream));
    CURL* c = h.curl;
    t.curl = c;
    // libcurl writes its detailed message here on failure; the buffer has to outlive
    // curl_easy_perform.
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // NOSIGNAL keeps libcurl from using signals for name-resolution timeouts, which matters when
    // requests run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Both the first URL and every redirect are limited to http and https. onHeader adds the rule
    // that an https leg may not go to http.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(WebConnection::kMaxRedirects));
    // TLS: verification is never switched off; the one setting is the CA file.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An empty CA path leaves libcurl's built-in CA store in use.
    const std::string ca = WebConnection::caFile();
    if (!ca.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // Every request kind, downloads included, takes the proxy of the
    // environment (libcurl's default): behind a mandatory proxy nothing
    // else gets out.

    const TransportLimits limits = WebConnection::limits();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (request.total.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
    // The cap also goes to libcurl, so an answer whose announced length passes it fails before any
    // byte arrives. onBody still enforces the cap for answers of unknown length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.cap));

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // libcurl leaves progress callbacks off by default. Without this line onProgress never runs,
    // and neither cancel, shutdown nor the inactivity limit can act.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);

    // Method and body.
    if (request.kind == Kind::FilePost) {
        // FilePost streams the file through onRead with a fixed length. A body string goes as
        // POSTFIELDS, and CUSTOMREQUEST turns that POST into PUT or another method while keeping
        // the body. HEAD uses NOBODY, and any other bodiless method except GET is named by
        // CUSTOMREQUEST.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, fileSize);
    } else if (request.hasBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // POSTFIELDS does not copy, so request.body must stay unchanged until curl_easy_perform
        // returns; here it is a const reference held by the caller.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.noBody) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Headers: ours in order, and libcurl's own additions taken out so that
    // what goes out is exactly what the request kind asks for.
    for (const Header& hd : request.headers) {
        // An empty value is sent as "Name;", which is libcurl's form for a header with no value;
        // "Name:" alone would remove the header.
        const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        h.headers = curl_slist_append(h.headers, line.c_str());
    }
    // A bare "Name:" removes libcurl's default header of that name. Expect and Transfer-Encoding
    // are always removed, so there is no 100-continue wait and no chunked body.
    if (!hasHeader(request.headers, "Accept"))
        h.headers = curl_slist_append(h.headers, "Accept:");
    if (!hasHeader(request.headers, "Content-Type"))
        h.headers = curl_slist_append(h.headers, "Content-Type:");
    h.headers = curl_slist_append(h.headers, "Expect:");
    h.headers = curl_slist_append(h.headers, "Transfer-Encoding:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

    // Reset here so that setup time does not count toward the inactivity limit.
    t.lastActivity = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    long requestBytes = 0;
    // The request size counts the header and body bytes that libcurl sent. Nonzero means the
    // server may have received the request even if its answer was lost.
    if (request.sent && curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK)
        *request.sent = requestBytes > 0;
    if (rc != CURLE_OK) {
        // The message is masked before it is logged.
        const std::string reason = Tarvo::maskSecrets(errorText[0] ? errorText : curl_easy_strerror(rc));
        // A certificate failure that coincides with a cancel or the inactivity limit is reported
        // as those. Otherwise the body kCertificateRefused marks it, alongside the errc that
        // transportError gives.
        if (isCertificateFailure(rc) && !t.canceled && !t.inactive) {
            TLOG_ERROR("Ridodu: the certificate of %s was not accepted: %s. The server was reached and is "
                       "not down; its certificate, the trusted CA certificates or the clock of this "
                       "machine need a look",
                       Tarvo::maskSecrets(hostOf(request.url)).c_str(), reason.c_str());
            throw RidoduException(transportError(rc, t, c), WebConnection::kCertificateRefused);
        }
        if (isTlsFailure(rc) && !t.canceled && !t.inactive) {
            TLOG_ERROR("Ridodu: TLS check of %s failed: %s", Tarvo::maskSecrets(hostOf(request.url)).c_str(),
                       reason.c_str());
        } else {
            TLOG_DEBUG("Error: %d (%s)", static_cast<int>(rc), reason.c_str());
        }
        throw RidoduException(transportError(rc, t, c));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A zero status after a transfer without error means no status line was read; it is treated as
    // a protocol error.
    if (status == 0) {
        TLOG_INFO("Ridodu: HTTP response header failure");
        throw RidoduException(std::make_error_code(std::errc::protocol_error));
    }
    return status;
}

// HTTP statuses go into urdl's HTTP error category, so a 404 becomes code 404 in that category and
// is told apart from errc values by its category.
std::error_code httpCode(long status)
{
    return std::error_code(static_cast<int>(status), urdl::http::error_category());
}

// Logs only non-2xx answers, with at most kLoggedBodyBytes of the body. Masking comes before
// cutting, so a secret that the cut splits is still masked.
void logComplaint(long status, const std::string& body)
{
    if (status >= 200 && status <= 299)
        return;
    const std::string masked = Tarvo::maskSecrets(body);
    TLOG_ERROR("Ridodu: server complained: %ld %s", status,
               masked.substr(0, WebConnection::kLoggedBodyBytes).c_str());
}

// Any status but 200 throws with the answer text as body, and that includes 2xx codes such as 201
// or 204, for which logComplaint stays silent.
std::string runText(const WebConnection::Request& request)
{
    Transfer t;
    const long status = perform(request, t);
    logComplaint(status, t.text);
    if (status != 200)
        throw RidoduException(httpCode(status), std::move(t.text));
    return std::move(t.text);
}

// The answer is copied into a new[] array that the caller owns and must delete[]. An empty answer
// gives a null buffer and length 0. With no buffer pointer the copy is dropped, and length still
// reports the size. A non-200 status throws without a body.
void runBinary(const WebConnection::Request& request, unsigned char** buffer, uint32_t* length)
{
    Transfer t;
    const long status = perform(request, t);
    if (status != 200)
        throw RidoduException(httpCode(status));
    unsigned char* out = nullptr;
    if (!t.bytes.empty()) {
        out = new unsigned char[t.bytes.size()];
        std::memcpy(out, t.bytes.data(), t.bytes.size());
    }
    if (buffer)
        *buffer = out;
    else
        delete[] out;
    if (length)
        *length = static_cast<uint32_t>(t.bytes.size());
}

} // namespace

WebConnection::WebConnection()
{
    setDefaults();
}

WebConnection::WebConnection(const std::string& baseUrl) : mBaseUrl(baseUrl)
{
    setDefaults();
}

WebConnection::~WebConnection() = default;

// Both constructors end here. The user agent and redirect limit go into mOptions, which
// textRequest applies to every request.
void WebConnection::setDefaults()
{
    mContentType = "application/json";
    mTimeoutOverride = 0;
    mOptions.set_option(urdl::http::user_agent(getUserAgent()));
    mOptions.set_option(urdl::http::max_redirects(kMaxRedirects));
}

// The type stays in mOptions, so it applies to every later request of this connection, not only
// the next one.
void WebConnection::setContentType(const std::string& type)
{
    mContentType = type;
    mOptions.set_option(urdl::http::request_content_type(type));
}

// Built once per process on the first call. Spaces in the OS version become underscores, so they
// do not split the token.
std::string WebConnection::getUserAgent()
{
    static const std::string agent = [] {
        std::string model, osVersion, cpu;
        Tarvo::getSystemInfo(model, osVersion, cpu);
        for (char& ch : osVersion)
            if (ch == ' ')
                ch = '_';
        return "Tarvo/" + Tarvo::getVersionString() + " (OSX=" + osVersion + ") " + ridoduVersion;
    }();
    return agent;
}

void WebConnection::setCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gCaFile = path;
}

std::string WebConnection::caFile()
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gCaFile;
}

void WebConnection::setLimits(const TransportLimits& limits)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gLimits = limits;
}

TransportLimits WebConnection::limits()
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gLimits;
}

// Takes effect for every connection in the process. Running transfers abort at their next progress
// callback, and new ones throw operation_canceled until resumeAfterShutDown.
void WebConnection::shutDown()
{
    gShuttingDown.store(true);
}

void WebConnection::resumeAfterShutDown()
{
    gShuttingDown.store(false);
}

bool WebConnection::isShuttingDown()
{
    return gShuttingDown.load();
}

// One-shot: the connection's own cap applies to the next request only and is cleared here, and it
// can only lower the transport cap. Example: own 4096 with transport 1 MiB gives 4096, while own 0
// or 2 MiB gives 1 MiB.
std::size_t WebConnection::takeAnswerCap(std::size_t transport)
{
    const std::size_t own = mAnswerCap;
    mAnswerCap = 0;
    return own != 0 && own < transport ? own : transport;
}

// Also one-shot: a positive override in seconds wins for the next request, so 15 gives 15000 ms.
// Zero or a negative value falls back to the shared inactivity limit.
std::chrono::milliseconds WebConnection::takeInactivityLimit()
{
    const int32_t seconds = mTimeoutOverride;
    mTimeoutOverride = 0;
    if (seconds > 0)
        return std::chrono::seconds(seconds);
    return limits().inactivity;
}

// Not cleared, so mTimeLimit holds for every request. A value of zero or less on either side means
// no limit, and the other side wins; with both set, the shorter one applies.
std::chrono::milliseconds WebConnection::totalLimit(std::chrono::milliseconds transport) const
{
    if (mTimeLimit.count() <= 0)
        return transport;
    if (transport.count() <= 0)
        return mTimeLimit;
    return std::min(transport, mTimeLimit);
}

namespace {

// One option set's part of the headers and body.
void processOptions(WebConnection::Request& r, const urdl::option_set& options)
{
    const std::string agent = options.get_option<urdl::http::user_agent>().value();
    // A set agent goes out with this program's agent appended. Because setHeader replaces, a later
    // option set's agent overrides the whole line of an earlier one.
    if (!agent.empty())
        setHeader(r.headers, "User-Agent", agent + " " + WebConnection::getUserAgent());
    const std::string type = options.get_option<urdl::http::request_content_type>().value();
    if (!type.empty())
        setHeader(r.headers, "Content-Type", type);
    const std::string content = options.get_option<urdl::http::request_content>().value();
    // Only non-empty content marks a body, so an empty payload given through options adds none;
    // bodyRequest sets hasBody itself for that case.
    if (!content.empty()) {
        // The bytes as given, whatever their encoding.
        r.hasBody = true;
        r.body = content;
    }
}

} // namespace

WebConnection::Request WebConnection::textRequest(const std::string& method, const std::string& path,
                                                  const urdl::option_set& options, const char* accept)
{
    Request r;
    // Points at mLastRequestSent, so perform records whether this connection's last request left
    // the machine.
    r.sent = &mLastRequestSent;
    r.kind = Kind::Text;
    r.method = method;
    r.url = mBaseUrl + path;
    r.cancel = mCancel;
    r.inactivity = takeInactivityLimit();
    const TransportLimits l = limits();
    r.total = totalLimit(l.textTotal);
    // Taking the cap and the inactivity override here clears them even when the request then fails
    // before sending.
    r.cap = takeAnswerCap(l.textCap);
    // Option sets apply in this order and later names replace earlier ones, so per-call options
    // win over the connection and global ones. The four headers set below win over all of them.
    processOptions(r, mOptions);
    processOptions(r, mGlobalOptions);
    processOptions(r, options);
    setHeader(r.headers, "Cache-Control", "no-cache");
    setHeader(r.headers, "Pragma", "no-cache");
    setHeader(r.headers, "Accept", accept ? accept : "*/*");
    setHeader(r.headers, "Connection", "close");
    return r;
}

WebConnection::Request WebConnection::bodyRequest(const std::string& method, const std::string& path,
                                                  const std::string& body, const urdl::option_set& options)
{
    // hasBody is set after textRequest, so an empty body still goes out as a request with a body
    // of length 0.
    urdl::option_set withBody(options);
    withBody.set_option(urdl::http::request_content(body));
    Request r = textRequest(method, path, withBody, "*/*");
    r.hasBody = true;
    r.body = body;
    return r;
}

std::string WebConnection::get(const std::string& path, const urdl::option_set& options)
{
    TLOG_DEBUG("Ridodu: GET using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
    return runText(textRequest("GET", path, options, "application/json"));
}

void WebConnection::getBinary(const std::string& path, unsigned char** buffer, uint32_t* length, std::size_t cap)
{
    TLOG_DEBUG("Ridodu: GET using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
    // Starts as a text request to get the headers and the one-shot settings, then swaps in the
    // binary kind, total time and cap.
    Request r = textRequest("GET", path, urdl::option_set(), "*/*");
    r.kind = Kind::Binary;
    const TransportLimits l = limits();
    r.total = totalLimit(l.binaryTotal);
    // A caller's cap can only lower binaryCap: a cap of 0, or one above binaryCap, gives
    // binaryCap.
    r.cap = cap != 0 && cap < l.binaryCap ? cap : l.binaryCap;
    runBinary(r, buffer, length);
}

void WebConnection::binaryRequestWithPayload(const std::string& path, unsigned char** buffer,
                                             uint32_t* length, const std::string& payload,
                                             const std::string& contentType, const std::string& method)
{
    TLOG_DEBUG("Ridodu binary: %s with payload using URL %s", method.c_str(),
               Tarvo::maskSecrets(mBaseUrl + path).c_str());
    setContentType(contentType);
    Request r = bodyRequest(method, path, payload, urdl::option_set());
    r.kind = Kind::Binary;
    const TransportLimits l = limits();
    r.total = totalLimit(l.binaryTotal);
    r.cap = l.binaryCap;
    runBinary(r, buffer, length);
}

std::string WebConnection::requestWithPayload(const std::string& path, const std::string& payload,
                                              const std::string& contentType, const std::string& method)
{
    TLOG_DEBUG("Ridodu: %s with payload using URL %s", method.c_str(),
               Tarvo::maskSecrets(mBaseUrl + path).c_str());
    setContentType(contentType);
    return runText(bodyRequest(method, path, payload, urdl::option_set()));
}

std::string WebConnection::post(const std::string& path, const std::string& body,
                                const urdl::option_set& options)
{
    TLOG_INFO("Ridodu: POST using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
    return runText(bodyRequest("POST", path, body, options));
}

std::string WebConnection::update(const std::string& path, const std::string& body,
                                  const urdl::option_set& options)
{
    TLOG_DEBUG("Ridodu: UPDATE using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
    return runText(bodyRequest("PUT", path, body, options));
}

std::string WebConnection::del(const std::string& path, const urdl::option_set& options)
{
    TLOG_DEBUG("Ridodu: DELETE using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
    return runText(textRequest("DELETE", path, options, "*/*"));
}

std::string WebConnection::postFile(const std::string& path, const std::string& file,
                                    const urdl::option_set&)
{
    TLOG_INFO("Ridodu: POST file %s using URL %s", Tarvo::maskSecrets(file).c_str(),
              Tarvo::maskSecrets(mBaseUrl + path).c_str());
    // Built by hand rather than through textRequest, so no option set applies and no Accept,
    // Cache-Control or Connection header is added; the options argument is ignored. Redirects are
    // off, so a 3xx comes back as a status and runText throws it.
    Request r;
    r.sent = &mLastRequestSent;
    r.kind = Kind::FilePost;
    r.method = "POST";
    r.url = mBaseUrl + path;
    r.file = file;
    r.followRedirects = false;
    r.cancel = mCancel;
    r.inactivity = takeInactivityLimit();
    const TransportLimits l = limits();
    r.total = totalLimit(l.textTotal);
    r.cap = takeAnswerCap(l.textCap);
    return runText(r);
}

// Never throws: any failure, transport or other, returns 0, so 0 means no answer. Otherwise the
// status comes back as it is, 404 included, and no body is read.
long WebConnection::head(const std::string& path) noexcept
{
    try {
        TLOG_DEBUG("Ridodu: HEAD using URL %s", Tarvo::maskSecrets(mBaseUrl + path).c_str());
        Request r = textRequest("HEAD", path, urdl::option_set(), "*/*");
        r.noBody = true;
        Transfer t;
        return perform(r, t);
    } catch (const RidoduException& e) {
        TLOG_DEBUG("Ridodu: HEAD request got no answer: %s", e.code().message().c_str());
        return 0;
    } catch (...) {
        return 0;
    }
}

std::string WebConnection::upload(const std::string& file, const std::string& path)
{
    return postFile(path, file, urdl::option_set());
}

// Takes the URL whole, without the base URL, and uses neither the connection's options nor its
// one-shot settings; only the global and passed options add headers. dataCompleted runs after any
// completed exchange, before a non-200 status is thrown, but not after a transport failure, which
// perform throws first.
void WebConnection::downloadFile(const std::string& url, const urdl::option_set& options,
                                 DownloadCallback& receiver, const std::atomic<bool>* cancel)
{
    Request r;
    r.kind = Kind::Download;
    r.method = "GET";
    r.url = url;
    r.receiver = &receiver;
    r.cancel = cancel;
    const TransportLimits l = limits();
    r.inactivity = l.inactivity;
    r.total = l.downloadTotal;
    r.cap = l.downloadCap;
    processOptions(r, mGlobalOptions);
    processOptions(r, options);
    Transfer t;
    const long status = perform(r, t);
    receiver.dataCompleted();
    if (status != 200)
        throw RidoduException(httpCode(status));
}

void WebConnection::downloadFile(const std::string& url, DownloadCallback& receiver)
{
    downloadFile(url, urdl::option_set(), receiver);
}

} // namespace Ridodu
