#include "src/GUI/Zembrin2/BackgroundJobs.h"

namespace Zembrin {

bool BackgroundJobs::run(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mEnded)
        return false;
    mThreads.emplace_back(std::move(job));
    return true;
}

void BackgroundJobs::endAll()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnded = true;
        threads.swap(mThreads);
    }
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

} // namespace Zembrin
