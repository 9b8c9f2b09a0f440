// The application's update check: the feed reader and the twelve-hour
// schedule on the manual clock.

#include "Desktop/DesktopTestSupport.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"

#include <gtest/gtest.h>

namespace tests_Desktop_test_desktop_update_check {
using namespace DesktopTest;
using namespace Zembrin;

namespace {

// Answers each fetch on the main thread with the scripted body.
class ScriptedFetcher : public FeedFetcher {
public:
    // Holds the dispatcher by reference, so the dispatcher must outlive the fetcher; the fixture
    // declares it first for that reason.
    explicit ScriptedFetcher(MainThreadDispatcher& dispatcher) : mDispatcher(dispatcher) {}
    // Records the address and queues the answer instead of calling it, so checkUpdates returns
    // before any result arrives and nothing changes until the dispatcher runs.
    void fetch(const std::string& url, std::function<void(std::optional<std::string>)> answer) override
    {
        urls.push_back(url);
        // The body is copied when the fetch is made, so changing body afterwards does not alter an
        // answer already queued.
        mDispatcher.post([answer, body = body] { answer(body); });
    }
    // What later fetches answer with; std::nullopt acts as a failed request.
    std::optional<std::string> body;
    // Every address fetched, in order; the tests count it to tell whether a check actually
    // fetched.
    std::vector<std::string> urls;

private:
    MainThreadDispatcher& mDispatcher;
};

std::string feed(const std::string& version, const std::string& page = "https://site.test/get")
{
    return R"({"version": ")" + version + R"(", "page": ")" + page + R"("})";
}

// Members are built in declaration order, and check takes references to timers, fetcher and urls,
// so those must come before it.
struct UpdateFixture : ::testing::Test {
    QueueDispatcher dispatcher;
    ManualTimers timers;
    RecordingUrlOpener urls;
    ScriptedFetcher fetcher{dispatcher};
    int found = 0;
    // The installed version is 2.4.89; every found update bumps found.
    UpdateCheck check{timers, fetcher, urls, "https://feed.test/zembrin.json", "2.4.89", [this] { ++found; }};

    // Starts a check and then runs the dispatcher for zero time, which delivers the queued answer;
    // without runFor the flag would never change.
    void checkWith(const std::optional<std::string>& body)
    {
        fetcher.body = body;
        check.checkUpdates();
        dispatcher.runFor(std::chrono::milliseconds(0));
    }
};

TEST_F(UpdateFixture, FeedAnswersDecideTheFlag)
{
    struct Case {
        const char* what;
        std::optional<std::string> body;
        bool available;
    } cases[] = {
        {"newer patch", feed("2.4.90"), true},
        {"newer major beats lower minor", feed("3.0.0"), true},
        {"newer minor beats lower patch", feed("2.5.0"), true},
        {"same", feed("2.4.89"), false},
        {"older", feed("2.3.99"), false},
        {"broken json", std::string("{\"version\": "), false},
        {"two numbers", feed("2.5"), false},
        {"http page", feed("9.9.9", "http://site.test/get"), false},
        {"failed request", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared each round because a known update stops further fetches, which would make every
        // later case skip its fetch.
        check.setUpdateAvailable(false);
        found = 0;
        checkWith(c.body);
        EXPECT_EQ(check.updateAvailable(), c.available);
        EXPECT_EQ(found, c.available ? 1 : 0);
    }
}

TEST(UpdateFeed, Reader)
{
    EXPECT_EQ(readUpdateFeed(feed("2.10.3"))->version, (std::array<int, 3>{2, 10, 3}));
    EXPECT_EQ(readUpdateFeed(feed("2.10.3"))->page, "https://site.test/get");
    // Non-https pages, four-part, empty or negative parts, trailing spaces, non-objects and a
    // numeric version all give no feed.
    for (const std::string& bad : {feed("2.10.3", "javascript:alert(1)"), feed("2.10.3", "https://"), feed("1.2.3.4"),
                                  feed("1..2"), feed("-1.2.3"), feed("1.2.3 "), std::string("[]"), std::string(""),
                                  std::string(R"({"version": 2, "page": "https://a"})")})
        EXPECT_FALSE(readUpdateFeed(bad)) << bad;
}

TEST_F(UpdateFixture, FailedCheckChangesNothing)
{
    checkWith(feed("2.5.0", "https://site.test/known"));
    ASSERT_TRUE(check.updateAvailable());
    // An update is already known, so this body is never fetched and the address count stays at
    // one.
    checkWith(std::string("never fetched"));
    EXPECT_EQ(fetcher.urls.size(), 1u) << "no check while an update is known";
    check.setUpdateAvailable(false);
    checkWith(std::nullopt);
    checkWith(std::string("garbage"));
    EXPECT_FALSE(check.updateAvailable());
    EXPECT_EQ(found, 1);
    // Failed and unreadable answers leave the page from the last good feed in place.
    EXPECT_TRUE(check.startUpdate());
    EXPECT_EQ(urls.opened, std::vector<std::string>{"https://site.test/known"});
}

TEST_F(UpdateFixture, ChecksEveryTwelveHoursUntilAnUpdateIsKnown)
{
    fetcher.body = feed("2.4.89");
    // One millisecond short of twelve hours nothing is fetched; the first check waits a full
    // period after construction.
    timers.advance(std::chrono::hours(12) - std::chrono::milliseconds(1));
    EXPECT_EQ(fetcher.urls.size(), 0u);
    timers.advance(std::chrono::milliseconds(1));
    dispatcher.runFor(std::chrono::milliseconds(0));
    EXPECT_EQ(fetcher.urls.size(), 1u);
    timers.advance(std::chrono::hours(12));
    dispatcher.runFor(std::chrono::milliseconds(0));
    EXPECT_EQ(fetcher.urls.size(), 2u);
    EXPECT_FALSE(check.updateAvailable());
    fetcher.body = feed("2.5.0");
    // The third check sees 2.5.0, sets the flag and calls the callback once.
    timers.advance(std::chrono::hours(12));
    dispatcher.runFor(std::chrono::milliseconds(0));
    EXPECT_TRUE(check.updateAvailable());
    EXPECT_EQ(found, 1);
    // Once an update is known, 48 more hours bring no fetch, so the count stays at three.
    timers.advance(std::chrono::hours(48));
    dispatcher.runFor(std::chrono::milliseconds(0));
    EXPECT_EQ(fetcher.urls.size(), 3u);
    EXPECT_EQ(fetcher.urls[0], "https://feed.test/zembrin.json");
}

TEST_F(UpdateFixture, StartUpdateOpensTheFeedsPage)
{
    // With no update known, startUpdate returns false and opens nothing.
    EXPECT_FALSE(check.startUpdate());
    checkWith(feed("2.5.0", "https://site.test/zembrin-2.5.0"));
    EXPECT_TRUE(check.startUpdate());
    EXPECT_EQ(urls.opened, std::vector<std::string>{"https://site.test/zembrin-2.5.0"});
}

TEST(UpdateCheckAddress, AFeedThatIsNotHttpsIsNeverFetched)
{
    QueueDispatcher dispatcher;
    ManualTimers timers;
    RecordingUrlOpener urls;
    ScriptedFetcher fetcher{dispatcher};
    UpdateCheck check{timers, fetcher, urls, "http://feed.test/zembrin.json", "2.4.89", [] {}};
    // An http feed address is refused before any fetch, so nothing is recorded even without
    // running the dispatcher.
    check.checkUpdates();
    EXPECT_TRUE(fetcher.urls.empty());
}

} // namespace
} // namespace tests_Desktop_test_desktop_update_check
