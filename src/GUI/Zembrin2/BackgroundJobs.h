#pragma once

// Work the interface must not run on its main thread (a download, an
// upload, a battery read that waits for the device) runs here. Every job is
// joined: a finished job's thread at the next run(), the rest by endAll()
// and the destructor, so nothing the jobs use is torn down under them, and
// a program that reads the battery every 30 s for weeks holds only the
// threads of the jobs still running.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Zembrin {

class BackgroundJobs {
public:
    BackgroundJobs() = default;
    ~BackgroundJobs() { endAll(); }
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Any thread. False once endAll() has begun: the job is not run.
    bool run(std::function<void()> job);
    // Waits for every job; later run() calls are refused. Not from a job.
    void endAll();
    // The threads not yet joined: the running jobs and those finished since
    // the last run().
    std::size_t heldThreads();

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedLocked();

    std::mutex mLock;
    bool mEnded = false;
    std::vector<Job> mJobs;
};

} // namespace Zembrin
