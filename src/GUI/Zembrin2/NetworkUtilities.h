#pragma once

// Whether the web site answers and whether the computer is online.
//
// WebHeadProbe sends each HEAD request on a thread of its own and posts the
// answer to the main thread; its destructor cancels the requests still
// running and joins their threads (an answer that has not been posted by
// then is never posted). RouteReachability reads the kernel's routing tables.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/GUI/Zembrin2/Platform.h"

namespace Zembrin {

class WebHeadProbe : public HeadProbe {
public:
    static constexpr std::chrono::milliseconds kLimit{10000};

    explicit WebHeadProbe(MainThreadDispatcher& dispatcher, std::chrono::milliseconds limit = kLimit);
    ~WebHeadProbe() override;
    WebHeadProbe(const WebHeadProbe&) = delete;
    WebHeadProbe& operator=(const WebHeadProbe&) = delete;

    void probe(const std::string& url, std::function<void(int status)> answer) override;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished();

    MainThreadDispatcher& mDispatcher;
    const std::chrono::milliseconds mLimit;
    std::atomic<bool> mCancel{false};
    std::mutex mLock;
    std::list<Worker> mWorkers;
};

// Online when the routing table has a default route that is up: IPv4 in
// /proc/net/route, or IPv6 in /proc/net/ipv6_route (the paths are settable
// for tests). A table that cannot be read has no route.
class RouteReachability : public Reachability {
public:
    RouteReachability(std::string ipv4Table = "/proc/net/route",
                      std::string ipv6Table = "/proc/net/ipv6_route");
    bool hasRoute() override;

    static bool ipv4TableHasDefault(const std::string& text);
    static bool ipv6TableHasDefault(const std::string& text);

private:
    std::string mIpv4;
    std::string mIpv6;
};

// True when the host of `url` is the machine itself (127.0.0.0/8, "::1",
// "localhost"): such a site is reachable without any route.
bool isLoopbackUrl(const std::string& url);

// The online check of the sign-in page: a loopback site, or a default route.
bool canReachSite(Reachability& reachability, const std::string& siteUrl);

} // namespace Zembrin
