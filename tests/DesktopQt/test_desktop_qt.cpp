// The Qt platform services, run offscreen: the main-thread dispatcher, the
// timers, the single-instance claim and the collator.

#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Zembrin;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until `done` or the limit.
bool spinUntil(const std::function<bool()>& done, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST(DesktopQt, PostsFromThreeThreadsKeepEachThreadsOrder)
{
    QtMainThreadDispatcher dispatcher;
    constexpr int kThreads = 3;
    constexpr int kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> onWrongThread{0};
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                dispatcher.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread)
                        ++onWrongThread;
                    seen[t].push_back(i);
                });
        });
    for (auto& thread : threads)
        thread.join();
    // Nothing ran inside post.
    for (const auto& s : seen)
        EXPECT_TRUE(s.size() < static_cast<std::size_t>(kPosts));
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& s : seen)
            if (s.size() < static_cast<std::size_t>(kPosts))
                return false;
        return true;
    }));
    EXPECT_EQ(onWrongThread.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(seen[t][static_cast<std::size_t>(i)], i) << "thread " << t;
}

TEST(DesktopQt, WorkQueuedToADestroyedDispatcherIsDropped)
{
    bool ran = false;
    {
        QtMainThreadDispatcher dispatcher;
        dispatcher.post([&ran] { ran = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(DesktopQt, TimersFireAndStop)
{
    QtTimers timers;
    int once = 0, repeated = 0;
    timers.start(10ms, false, [&] { ++once; });
    const Timers::Id every = timers.start(5ms, true, [&] { ++repeated; });
    ASSERT_TRUE(spinUntil([&] { return once == 1 && repeated >= 3; }));
    timers.stop(every);
    const int stoppedAt = repeated;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeated, stoppedAt);
    timers.stop(every); // a second stop does nothing
}

TEST(DesktopQt, SecondStartReachesTheFirst)
{
    const std::string program = "tarvo-desktop-test-" + std::to_string(QCoreApplication::applicationPid());
    QtSingleInstance first(program);
    int activations = 0;
    ASSERT_TRUE(first.claim([&activations] { ++activations; }));

    // The second copy runs in another thread here, as it would in another
    // process: it must not depend on the first one's event loop answering
    // while it waits.
    std::atomic<int> secondResult{-1};
    std::thread second([&] {
        QtSingleInstance other(program);
        secondResult = other.claim([] {}) ? 1 : 0;
    });
    ASSERT_TRUE(spinUntil([&] { return secondResult.load() != -1 && activations == 1; }));
    second.join();
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(activations, 1);
}

TEST(DesktopQt, CollatorIgnoresCase)
{
    QtCollator collator;
    EXPECT_EQ(collator.compare("suomi", "SUOMI"), 0);
    EXPECT_LT(collator.compare("Deutsch", "english"), 0);
    EXPECT_GT(collator.compare("Svenska", "Dansk"), 0);
}

TEST(DesktopQt, LostFocusIsPosted)
{
    LocalNotificationCenter center;
    int lost = 0;
    center.observe(kMainWindowLostFocus, [&lost] { ++lost; });
    QWidget window;
    QtFocusWatcher watcher(&window, center);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_EQ(lost, 1);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
