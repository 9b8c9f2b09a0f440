/*
 * Keeps the process-wide descriptor store in a function-local static shared pointer guarded by a
 * function-local mutex; setting replaces it, and getting returns a copy taken under the lock.
 */
#include "Tarvo/Device/DescriptorStore.h"

#include <mutex>

namespace Vuduzudad {

namespace {

std::mutex& storeLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<IDescriptorStore>& storeSlot() {
    static std::shared_ptr<IDescriptorStore> store;
    return store;
}

} // namespace

void setDescriptorStore(std::shared_ptr<IDescriptorStore> store) {
    std::lock_guard<std::mutex> guard(storeLock());
    storeSlot() = std::move(store);
}

std::shared_ptr<IDescriptorStore> getDescriptorStore() {
    std::lock_guard<std::mutex> guard(storeLock());
    return storeSlot();
}

} // namespace Vuduzudad
