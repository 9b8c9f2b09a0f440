// The interface's background jobs: jobs one after another reuse one
// waiting worker instead of a thread each, a job never waits behind a
// running one, and every worker is joined.

#include "src/GUI/Zembrin2/BackgroundJobs.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tests_Desktop_test_desktop_background_jobs {
namespace {

using Zembrin::BackgroundJobs;

// The kernel's id of the calling thread: unlike std::thread::id it is not
// given again to the next thread as soon as the last one was joined.
long kernelThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool threadExists(long id)
{
    const std::string path = "/proc/self/task/" + std::to_string(id);
    return ::access(path.c_str(), F_OK) == 0;
}

// Waits until the worker of the last job is back waiting (a state, not a
// time: the worker counts itself in after the job's own last act).
void untilWaiting(BackgroundJobs& jobs, std::size_t workers)
{
    while (jobs.waitingWorkers() != workers)
        std::this_thread::yield();
}

TEST(BackgroundJobs, JobsOneAfterAnotherRunOnOneWorker)
{
    // The battery read every 30 s: one thread for all of them, not one each.
    BackgroundJobs jobs;
    std::set<long> threads;
    for (int i = 0; i < 200; ++i) {
        std::promise<long> ran;
        ASSERT_TRUE(jobs.run([&ran] { ran.set_value(kernelThreadId()); }));
        threads.insert(ran.get_future().get());
        untilWaiting(jobs, 1);
        EXPECT_EQ(jobs.heldThreads(), 1u);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(kernelThreadId()), 0u) << "never on the caller's thread";
}

TEST(BackgroundJobs, AJobNeverWaitsBehindARunningOne)
{
    BackgroundJobs jobs;
    // A worker waits from an earlier job; then a long job (an upload) takes
    // it, and a battery read arriving meanwhile runs at once on another.
    std::promise<void> first;
    ASSERT_TRUE(jobs.run([&first] { first.set_value(); }));
    first.get_future().get();
    untilWaiting(jobs, 1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<long> longStarted;
    ASSERT_TRUE(jobs.run([&longStarted, released] {
        longStarted.set_value(kernelThreadId());
        released.wait();
    }));
    const long longThread = longStarted.get_future().get();
    std::promise<long> readDone;
    ASSERT_TRUE(jobs.run([&readDone] { readDone.set_value(kernelThreadId()); }));
    const long readThread = readDone.get_future().get(); // would hang behind the long job
    EXPECT_NE(readThread, longThread);
    EXPECT_EQ(jobs.heldThreads(), 2u);

    // Both done: one worker stays, the other ends and is joined at the next
    // job, which the one that stayed runs.
    release.set_value();
    while (jobs.waitingWorkers() != 1 || (threadExists(longThread) && threadExists(readThread)))
        std::this_thread::yield();
    const long stayed = threadExists(longThread) ? longThread : readThread;
    EXPECT_EQ(jobs.heldThreads(), 2u) << "the ended one is not joined yet";
    std::promise<long> next;
    ASSERT_TRUE(jobs.run([&next] { next.set_value(kernelThreadId()); }));
    EXPECT_EQ(next.get_future().get(), stayed);
    EXPECT_EQ(jobs.heldThreads(), 1u);
}

// Set by a worker's thread-local destructor, which runs as the thread ends
// and so before a join of it returns. The task's entry under /proc is no
// such signal: the kernel may still list it for a moment after the join.
std::atomic<bool> workerEnded{false};
struct EndsWithTheThread {
    ~EndsWithTheThread() { workerEnded = true; }
};

TEST(BackgroundJobs, EndAllRunsWhatWasAcceptedAndJoinsEveryWorker)
{
    BackgroundJobs jobs;
    std::promise<long> first;
    ASSERT_TRUE(jobs.run([&first] {
        thread_local EndsWithTheThread marker;
        (void)marker;
        first.set_value(kernelThreadId());
    }));
    const long worker = first.get_future().get();
    untilWaiting(jobs, 1);
    EXPECT_TRUE(threadExists(worker)) << "the worker waits for the next job";

    // Handed to the waiting worker just before the end: they still run, and
    // endAll returns only after them.
    std::mutex lock;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(jobs.run([&lock, &ran, i] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(i);
        }));
    jobs.endAll();
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(ran.size(), 3u);
    }
    EXPECT_EQ(jobs.heldThreads(), 0u);
    EXPECT_TRUE(workerEnded) << "the waiting worker is joined too";
    EXPECT_FALSE(jobs.run([] { ADD_FAILURE() << "run after endAll"; }));
}

} // namespace
} // namespace tests_Desktop_test_desktop_background_jobs
