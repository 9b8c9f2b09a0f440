#pragma once

// Work the interface must not run on its main thread (a download, an
// upload, a battery read that waits for the device) runs here. A job starts
// at once on a thread of its own or on the worker left waiting by an
// earlier job, never behind another job. One finished worker stays and
// waits (without waking) for the next job, so that the battery read every
// 30 s does not start and end a thread each time; any other finished
// worker ends and is joined at the next run(). endAll() and the destructor
// join them all, so nothing the jobs use is torn down under them, and a
// program that reads the battery every 30 s for weeks holds only the
// threads of the jobs still running and the one waiting worker.

#include <condition_variable>
#include <deque>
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
    // The threads not yet joined: the running jobs, the waiting worker and
    // the workers that ended since the last run().
    std::size_t heldThreads();
    // Finished workers waiting for the next job.
    std::size_t waitingWorkers();

private:
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    void work(Worker* self, std::function<void()> job);
    void joinEndedLocked();

    std::mutex mLock;
    std::condition_variable mWake;
    bool mEnded = false;
    // Workers waiting for a job and not yet given one.
    std::size_t mWaiting = 0;
    // Jobs handed to waiting workers, each taken by one of them.
    std::deque<std::function<void()>> mHanded;
    std::vector<std::unique_ptr<Worker>> mWorkers;
};

} // namespace Zembrin
