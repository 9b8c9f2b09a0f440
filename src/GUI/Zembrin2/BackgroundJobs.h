#pragma once

// Work the interface must not run on its main thread (a download, an
// upload, a battery read that waits for the device) runs here. Every job is
// joined: endAll() and the destructor wait for the running ones, so nothing
// the jobs use is torn down under them.

#include <functional>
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

private:
    std::mutex mLock;
    bool mEnded = false;
    std::vector<std::thread> mThreads;
};

} // namespace Zembrin
