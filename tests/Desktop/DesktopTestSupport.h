#pragma once

// The test versions of the desktop application's platform services, and a
// temporary folder that stands in for the user's home.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/TransferView.h"

namespace DesktopTest {

// Work posted from any thread waits in a queue until the test, as the main
// thread, runs it.
class QueueDispatcher : public Zembrin::MainThreadDispatcher {
public:
    void post(std::function<void()> work) override
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQueue.push_back(std::move(work));
        }
        mChanged.notify_all();
    }
    // Runs what is queued; waits up to `timeout` for at least one item.
    std::size_t runFor(std::chrono::milliseconds timeout)
    {
        std::deque<std::function<void()>> work;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait_for(lock, timeout, [this] { return !mQueue.empty(); });
            work.swap(mQueue);
        }
        for (auto& w : work)
            w();
        return work.size();
    }
    std::size_t pending()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mQueue.size();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mQueue;
};

// Timers on a manual clock: advance() fires what falls due, in time order.
class ManualTimers : public Zembrin::Timers {
public:
    Id start(std::chrono::milliseconds interval, bool repeating, std::function<void()> action) override
    {
        const Id id = mNext++;
        mTimers[id] = Timer{mNow + interval, interval, repeating, std::move(action)};
        return id;
    }
    void stop(Id id) override { mTimers.erase(id); }
    void advance(std::chrono::milliseconds by)
    {
        const std::chrono::milliseconds end = mNow + by;
        for (;;) {
            auto due = mTimers.end();
            for (auto it = mTimers.begin(); it != mTimers.end(); ++it)
                if (it->second.due <= end && (due == mTimers.end() || it->second.due < due->second.due))
                    due = it;
            if (due == mTimers.end())
                break;
            mNow = due->second.due;
            const Id id = due->first;
            std::function<void()> action = due->second.action;
            if (due->second.repeating)
                due->second.due += due->second.interval;
            else
                mTimers.erase(due);
            action();
            (void)id;
        }
        mNow = end;
    }
    std::size_t running() const { return mTimers.size(); }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::chrono::milliseconds interval;
        bool repeating;
        std::function<void()> action;
    };
    std::map<Id, Timer> mTimers;
    std::chrono::milliseconds mNow{0};
    Id mNext = 1;
};

// Repeating page timers on a manual clock: advance() fires each due tick in
// time order; a tick may stop its own timer or start another.
class ManualRepeatingTimers : public Zembrin::RepeatingTimers {
public:
    int start(double seconds, std::function<void()> tick) override
    {
        const int id = ++mLastId;
        mTimers[id] = {seconds, mNow + seconds, std::move(tick)};
        ++started;
        return id;
    }
    void stop(int id) override { mTimers.erase(id); }
    void advance(double seconds)
    {
        const double end = mNow + seconds;
        for (;;) {
            int due = 0;
            double at = end;
            for (const auto& [id, timer] : mTimers)
                if (timer.next <= at) {
                    at = timer.next;
                    due = id;
                }
            if (due == 0)
                break;
            mNow = at;
            auto& timer = mTimers[due];
            timer.next += timer.interval;
            auto tick = timer.tick;
            tick();
        }
        mNow = end;
    }
    std::size_t running() const { return mTimers.size(); }
    int started = 0;

private:
    struct Timer {
        double interval;
        double next;
        std::function<void()> tick;
    };
    std::map<int, Timer> mTimers;
    int mLastId = 0;
    double mNow = 0;
};

class RecordingUrlOpener : public Zembrin::UrlOpener {
public:
    bool open(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

class RecordingAlerts : public Zembrin::Alerts {
public:
    void show(const std::string& message, const std::string& informative) override
    {
        shown.emplace_back(message, informative);
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

// Answers each probe with the scripted status for its address (0 when none).
class ScriptedHeadProbe : public Zembrin::HeadProbe {
public:
    explicit ScriptedHeadProbe(Zembrin::MainThreadDispatcher& dispatcher) : mDispatcher(dispatcher) {}
    void probe(const std::string& url, std::function<void(int)> answer) override
    {
        const auto it = statuses.find(url);
        const int status = it == statuses.end() ? 0 : it->second;
        mDispatcher.post([answer, status] { answer(status); });
    }
    std::map<std::string, int> statuses;

private:
    Zembrin::MainThreadDispatcher& mDispatcher;
};

class FixedReachability : public Zembrin::Reachability {
public:
    bool hasRoute() override { return online; }
    bool online = true;
};

class FixedLaunchMarker : public Zembrin::LaunchMarker {
public:
    bool startedAsLoginItem() const override { return loginItem; }
    bool loginItem = false;
};

// Copies that share one session: the first claim wins, later claims
// activate it.
class LocalSingleInstance : public Zembrin::SingleInstance {
public:
    struct Session {
        bool claimed = false;
        std::function<void()> activate;
    };
    explicit LocalSingleInstance(Session& session) : mSession(session) {}
    bool claim(std::function<void()> onActivated) override
    {
        if (mSession.claimed) {
            if (mSession.activate)
                mSession.activate();
            return false;
        }
        mSession.claimed = true;
        mSession.activate = std::move(onActivated);
        return true;
    }

private:
    Session& mSession;
};

// A fresh folder under the system's temporary folder, used as the home,
// the data home and the configuration home; removed at the end.
class TempHome {
public:
    TempHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-desktop-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const char* made = ::mkdtemp(name.data());
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
        ::unsetenv("TARVO_SITE_URL");
    }
    ~TempHome()
    {
        std::error_code error;
        // A test may have taken the write permission away.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        for (auto& entry : std::filesystem::recursive_directory_iterator(path, error))
            if (entry.is_directory(error))
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// Runs `step` (a slice of the main thread's work) until `done` holds; false
// when it did not within `limit`. The limit bounds threads that take real
// time; it is never the subject of a test.
inline bool runMainThreadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                               const std::function<void()>& step)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        step();
    }
    return true;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace DesktopTest
