/*
 * Probes whether a web site answers and whether the computer has a default route. WebHeadProbe
 * gives each HEAD request its own thread and keeps it in a worker list under mLock. Finished
 * workers are joined at the next probe, and any still running are joined in the destructor. An
 * answer is posted through the dispatcher only while mCancel is unset. RouteReachability parses
 * the kernel route tables as text, and canReachSite lets a loopback site skip the route check.
 */
#include "src/GUI/Zembrin2/NetworkUtilities.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Tarvo/REST/WebConnection.h"

namespace Zembrin {

WebHeadProbe::WebHeadProbe(MainThreadDispatcher& dispatcher, std::chrono::milliseconds limit)
    : mDispatcher(dispatcher), mLimit(limit)
{
}

WebHeadProbe::~WebHeadProbe()
{
    // The flag is raised before the threads are joined, so running requests can end early and none
    // of them posts an answer after this point.
    mCancel = true;
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The list is moved out under the lock and joined after it is released.
        workers.swap(mWorkers);
    }
    for (Worker& w : workers)
        if (w.thread.joinable())
            w.thread.join();
}

void WebHeadProbe::reapFinished()
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (auto it = mWorkers.begin(); it != mWorkers.end();) {
            if (it->done->load()) {
                // Splicing moves the list node itself, so the thread is joined without being moved
                // or copied.
                finished.splice(finished.end(), mWorkers, it++);
            } else {
                ++it;
            }
        }
    }
    for (Worker& w : finished)
        w.thread.join();
}

void WebHeadProbe::probe(const std::string& url, std::function<void(int status)> answer)
{
    // Joining finished threads here keeps mWorkers from growing with every probe.
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mLock);
    Worker worker;
    worker.done = done;
    // The thread uses this object's limit, cancel flag and dispatcher; the destructor joins it, so
    // the object outlives it.
    worker.thread = std::thread([this, url, answer = std::move(answer), done]() mutable {
        long status = 0;
        try {
            Ridodu::WebConnection connection(url);
            connection.setTimeLimit(mLimit);
            connection.setCancelFlag(&mCancel);
            status = connection.head("");
            if (!mCancel.load()) {
                // Anything outside 1 to 999 counts as no answer: a failed request returning 0 or
                // -1 is passed on as 0.
                const int result = status > 0 && status < 1000 ? static_cast<int>(status) : 0;
                mDispatcher.post([answer = std::move(answer), result]() {
                    if (answer)
                        answer(result);
                });
            }
        } catch (...) {
            // Nothing may leave the thread; a probe that could not even be
            // posted is one the destructor was about to drop.
        }
        // This is set after the post and also after an exception, so reapFinished joins only
        // threads whose work is over.
        done->store(true);
    });
    mWorkers.push_back(std::move(worker));
}

// ---- routes ----

namespace {

constexpr unsigned long kRouteUp = 0x0001;     // RTF_UP
constexpr unsigned long kRouteReject = 0x0200; // RTF_REJECT: an "unreachable" entry

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// True only when the whole text is hexadecimal: "0201" gives 0x201, while "" or "02zz" give false.
bool hexFlags(const std::string& text, unsigned long& flags)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    flags = std::strtoul(text.c_str(), &end, 16);
    return end && *end == '\0';
}

} // namespace

RouteReachability::RouteReachability(std::string ipv4Table, std::string ipv6Table)
    : mIpv4(std::move(ipv4Table)), mIpv6(std::move(ipv6Table))
{
}

bool RouteReachability::ipv4TableHasDefault(const std::string& text)
{
    // "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", one
    // header line; the default route has destination and mask 0.
    std::istringstream in(text);
    std::string line;
    bool header = true;
    // The first line is the column header and is skipped.
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        const std::vector<std::string> f = fields(line);
        unsigned long flags = 0;
        // Only non-loopback rows with destination and mask both zero are default routes. For
        // example, flags "0001" count as up, but "0201" also carries the reject bit and is passed
        // over.
        if (f.size() < 8 || f[0] == "lo" || f[1] != "00000000" || f[7] != "00000000" || !hexFlags(f[3], flags))
            continue;
        if ((flags & kRouteUp) && !(flags & kRouteReject))
            return true;
    }
    return false;
}

bool RouteReachability::ipv6TableHasDefault(const std::string& text)
{
    // "dest plen src plen nexthop metric refcnt use flags iface", no header.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = fields(line);
        unsigned long flags = 0;
        // An all-zero destination with prefix length "00" is the IPv6 default route; the interface
        // is in the tenth column.
        if (f.size() < 10 || f[9] == "lo" || f[0] != std::string(32, '0') || f[1] != "00" ||
            !hexFlags(f[8], flags))
            continue;
        if ((flags & kRouteUp) && !(flags & kRouteReject))
            return true;
    }
    return false;
}

bool RouteReachability::hasRoute()
{
    // An unreadable file gives empty text, which has no route. The IPv6 table is read only when
    // IPv4 has no default route.
    return ipv4TableHasDefault(readSmallFile(mIpv4)) || ipv6TableHasDefault(readSmallFile(mIpv6));
}

bool isLoopbackUrl(const std::string& url)
{
    // Without a scheme, the whole URL up to the path is taken as the authority.
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host;
    // A bracketed IPv6 host such as "[::1]:443" yields "::1".
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "::1")
        return true;
    // 127.x.y.z, written as four decimal numbers.
    if (host.compare(0, 4, "127.") != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

bool canReachSite(Reachability& reachability, const std::string& siteUrl)
{
    return isLoopbackUrl(siteUrl) || reachability.hasRoute();
}

} // namespace Zembrin
