#pragma once

// What the sync engine would see of device discovery: the found and lost
// devices, in order, and a bounded wait for what the device manager's thread
// does. Shared by the device-manager and discovery suites.

#include "Tarvo/Device/EndDevice.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

struct DeviceEvents {
    std::mutex lock;
    std::vector<std::shared_ptr<EndDevice>> found;
    std::vector<std::shared_ptr<EndDevice>> lost;
    // Makes the found callback throw once, for the first device, as a
    // failing engine would.
    bool throwOnFirstFound = false;

    static void onFound(void* user, std::shared_ptr<EndDevice> device)
    {
        auto* self = static_cast<DeviceEvents*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        self->found.push_back(device);
        if (self->throwOnFirstFound && self->found.size() == 1)
            throw std::runtime_error("engine failed");
    }
    static void onLost(void* user, std::shared_ptr<EndDevice> device)
    {
        auto* self = static_cast<DeviceEvents*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        self->lost.push_back(device);
    }
    std::shared_ptr<EndDevice> foundNamed(const std::string& name)
    {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& device : found) {
            if (device->getName() == name)
                return device;
        }
        return nullptr;
    }
    std::size_t foundCount()
    {
        std::lock_guard<std::mutex> l(lock);
        return found.size();
    }
    std::size_t lostCount()
    {
        std::lock_guard<std::mutex> l(lock);
        return lost.size();
    }
};

// A bounded wait (5 s by default, checked every 2 ms); the condition's last
// answer when the time is up.
template <typename Condition>
bool eventually(Condition condition, int maxMilliseconds = 5000)
{
    for (int waited = 0; waited < maxMilliseconds; waited += 2) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace TestSupport
