#include "src/GUI/Zembrin2/BackgroundJobs.h"

namespace Zembrin {

bool BackgroundJobs::run(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mEnded)
        return false;
    joinFinishedLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The flag is the body's last act: joining a thread that set it waits
    // only for the thread's own exit.
    std::thread thread([job = std::move(job), done] {
        job();
        done->store(true);
    });
    mJobs.push_back(Job{std::move(thread), std::move(done)});
    return true;
}

void BackgroundJobs::joinFinishedLocked()
{
    for (auto it = mJobs.begin(); it != mJobs.end();) {
        if (it->done->load()) {
            if (it->thread.joinable())
                it->thread.join();
            it = mJobs.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t BackgroundJobs::heldThreads()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mJobs.size();
}

void BackgroundJobs::endAll()
{
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnded = true;
        jobs.swap(mJobs);
    }
    for (auto& job : jobs)
        if (job.thread.joinable())
            job.thread.join();
}

} // namespace Zembrin
