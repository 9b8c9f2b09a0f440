/*
 * Checks a JSON update feed on a timer and, when it names a version above the running one together
 * with an https page, keeps the page and calls back once. The constructor starts the timer and the
 * destructor stops it. checkUpdates runs one fetch at a time and asks no more once an update is
 * found; answered reads the reply. Replies are delivered through a weak pointer to mAlive, so one
 * arriving after destruction is dropped. startUpdate opens the kept page.
 */
#include "src/GUI/Zembrin2/UpdateCheck.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/Logging.h"

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <exception>

namespace Zembrin {

// Accepts exactly three dot-separated decimal parts: "1.20.3" gives {1,20,3}, while "1.2",
// "v1.2.3" and "1.2.3-beta" give nullopt. At most nine digits per part keep the value within int;
// a tenth digit is then met where a dot or the end must be, and the text is refused.
std::optional<std::array<int, 3>> parseVersion(const std::string& text)
{
    std::array<int, 3> out{};
    std::size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        const std::size_t begin = at;
        long value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - begin < 9)
            value = value * 10 + (text[at++] - '0');
        if (at == begin)
            return std::nullopt;
        out[part] = static_cast<int>(value);
    }
    if (at != text.size())
        return std::nullopt;
    return out;
}

std::optional<FeedEntry> readUpdateFeed(const std::string& text)
{
    // Read as every answer from the network is, on a memory budget.
    boost::property_tree::ptree feed;
    try {
        feed = Ridodu::JSONAdapter::deserializeToPtree(text, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto version = feed.get_child_optional("version");
    const auto page = feed.get_child_optional("page");
    // Both keys must hold plain values; an object or array under either makes the feed unreadable.
    if (!version || !page || !version->empty() || !page->empty())
        return std::nullopt;
    const auto numbers = parseVersion(version->data());
    const std::string address = page->data();
    // The page opens in the user's browser: only an https page is trusted.
    if (!numbers || address.rfind("https://", 0) != 0 || address.size() <= 8)
        return std::nullopt;
    return FeedEntry{*numbers, address};
}

UpdateCheck::UpdateCheck(Timers& timers, FeedFetcher& fetcher, UrlOpener& urls, std::string feedUrl,
                         std::string currentVersion, std::function<void()> onUpdateFound)
    : mTimers(timers), mFetcher(fetcher), mUrls(urls), mFeedUrl(std::move(feedUrl)),
      mCurrent(parseVersion(currentVersion)), mOnUpdateFound(std::move(onUpdateFound))
{
    mTimer = mTimers.start(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval), true,
                           [this] { checkUpdates(); });
}

UpdateCheck::~UpdateCheck()
{
    *mAlive = false;
    mTimers.stop(mTimer);
}

void UpdateCheck::checkUpdates()
{
    // Once an update is found mUpdateAvailable stays set, because no later fetch can clear it.
    if (mUpdateAvailable || mChecking)
        return;
    if (mFeedUrl.rfind("https://", 0) != 0) {
        TLOG_ERROR("UpdateCheck: the update feed '%s' is not an https address", mFeedUrl.c_str());
        return;
    }
    mChecking = true;
    mFetcher.fetch(mFeedUrl, [alive = std::weak_ptr<bool>(mAlive), this](std::optional<std::string> body) {
        const auto token = alive.lock();
        if (token && *token)
            answered(body);
    });
}

void UpdateCheck::answered(const std::optional<std::string>& body)
{
    mChecking = false;
    if (!body) {
        TLOG_INFO("UpdateCheck: the update feed did not answer");
        return;
    }
    const std::optional<FeedEntry> entry = readUpdateFeed(*body);
    if (!entry || !mCurrent) {
        TLOG_ERROR("UpdateCheck: the update feed could not be read");
        return;
    }
    // std::array compares part by part, so {1,10,0} is above {1,9,9}.
    if (entry->version > *mCurrent) {
        mPage = entry->page;
        mUpdateAvailable = true;
        if (mOnUpdateFound)
            mOnUpdateFound();
    } else {
        mUpdateAvailable = false;
    }
}

bool UpdateCheck::startUpdate()
{
    // False until a feed has named a newer version; afterwards, whatever the URL opener answers.
    if (mPage.empty())
        return false;
    return mUrls.open(mPage);
}

} // namespace Zembrin
