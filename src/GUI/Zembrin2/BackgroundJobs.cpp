#include "src/GUI/Zembrin2/BackgroundJobs.h"

namespace Zembrin {

namespace {
// Finished workers kept waiting for the next job.
constexpr std::size_t kKeptWorkers = 1;
} // namespace

bool BackgroundJobs::run(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mEnded)
        return false;
    joinEndedLocked();
    if (mWaiting > 0) {
        // Counted out here, so that a second job never waits for the same
        // worker.
        --mWaiting;
        mHanded.push_back(std::move(job));
        mWake.notify_one();
        return true;
    }
    auto worker = std::make_unique<Worker>();
    Worker* self = worker.get();
    worker->thread = std::thread([this, self, job = std::move(job)]() mutable { work(self, std::move(job)); });
    mWorkers.push_back(std::move(worker));
    return true;
}

void BackgroundJobs::work(Worker* self, std::function<void()> job)
{
    for (;;) {
        job();
        job = nullptr; // what the job holds goes before the wait
        std::unique_lock<std::mutex> lock(mLock);
        if (mEnded || mWaiting >= kKeptWorkers) {
            // The mark is the worker's last act under the lock: joining it
            // waits only for the thread's own exit.
            self->ended = true;
            return;
        }
        ++mWaiting;
        mWake.wait(lock, [this] { return !mHanded.empty() || mEnded; });
        if (mHanded.empty()) {
            // Ended while waiting with no job handed over.
            --mWaiting;
            self->ended = true;
            return;
        }
        job = std::move(mHanded.front());
        mHanded.pop_front();
    }
}

void BackgroundJobs::joinEndedLocked()
{
    for (auto it = mWorkers.begin(); it != mWorkers.end();) {
        if ((*it)->ended) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = mWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t BackgroundJobs::heldThreads()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mWorkers.size();
}

std::size_t BackgroundJobs::waitingWorkers()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mWaiting;
}

void BackgroundJobs::endAll()
{
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnded = true;
        workers.swap(mWorkers);
    }
    mWake.notify_all();
    for (auto& worker : workers)
        if (worker->thread.joinable())
            worker->thread.join();
}

} // namespace Zembrin
