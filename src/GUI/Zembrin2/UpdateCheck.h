#pragma once

// Whether a newer version of the application exists. A small feed at an
// https address (a build setting) names the newest version and the page it
// is downloaded from; the check never downloads or installs anything, the
// user is sent to that page in the browser.
//
// Feed: {"version": "2.5.0", "page": "https://..."} (other members ignored).

#include "src/GUI/Zembrin2/Platform.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Zembrin {

struct FeedEntry {
    std::array<int, 3> version{};
    std::string page;
};

// Any thread. None for a feed that is not such an object, a version that is
// not three dot-separated numbers, or a page that is not https.
std::optional<FeedEntry> readUpdateFeed(const std::string& text);
// "2.4.89" → {2, 4, 89}; none for anything else.
std::optional<std::array<int, 3>> parseVersion(const std::string& text);

// Fetches the feed. fetch: main thread, never blocks; the answer (the body,
// or none when the request failed) arrives later, once, on the main thread.
class FeedFetcher {
public:
    virtual ~FeedFetcher() = default;
    virtual void fetch(const std::string& url, std::function<void(std::optional<std::string>)> answer) = 0;
};

// Main thread only.
class UpdateCheck {
public:
    static constexpr std::chrono::seconds kInterval{43200};

    UpdateCheck(Timers& timers, FeedFetcher& fetcher, UrlOpener& urls, std::string feedUrl,
                std::string currentVersion, std::function<void()> onUpdateFound);
    ~UpdateCheck();
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // A background check, unless a newer version is already known.
    void checkUpdates();
    // Opens the newest version's page; false when none is known or the
    // browser could not be asked.
    bool startUpdate();
    bool updateAvailable() const { return mUpdateAvailable; }
    void setUpdateAvailable(bool on) { mUpdateAvailable = on; }

private:
    void answered(const std::optional<std::string>& body);

    Timers& mTimers;
    FeedFetcher& mFetcher;
    UrlOpener& mUrls;
    std::string mFeedUrl;
    std::optional<std::array<int, 3>> mCurrent;
    std::function<void()> mOnUpdateFound;
    bool mUpdateAvailable = false;
    bool mChecking = false;
    std::string mPage;
    Timers::Id mTimer = 0;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

} // namespace Zembrin
