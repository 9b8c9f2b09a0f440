#pragma once

// Device time that stands still and jumps past any time-out once the
// simulator has left a request unanswered and the device's task waits for
// the answer (it has read the clock twice since): no case waits for a
// time-out, and no answer, however late a loaded machine makes it, is taken
// for silence. The device keeps the clock (its time never runs back); the
// jumps end with this object, and from then on its time runs on at the real
// pace from where it stood: a device left on a clock that stands still waits
// for ever on any later time-out (a short answer asked again, a request
// left unanswered in a later sync).

#include "Tarvo/Device/EndDevice.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace FaultMatrix {

class JumpingClock {
public:
    // `faulted` counts the requests the simulator has left unanswered so
    // far; each new one is a wait the clock cuts short.
    JumpingClock(::EndDevice& device, std::function<std::size_t()> faulted)
        : m_faulted(std::move(faulted)), m_time(std::make_shared<Time>())
    {
        device.setClock([time = m_time] {
            ++time->reads;
            const uint64_t released = time->released.load();
            const uint64_t now = released != 0 ? ::EndDevice::steadyMilliseconds() : 0;
            return time->base + time->offset.load() + (now > released ? now - released : 0);
        });
        m_handled = m_faulted();
        m_thread = std::thread([this] { run(); });
    }
    ~JumpingClock()
    {
        m_stop = true;
        m_thread.join();
        m_time->released = ::EndDevice::steadyMilliseconds();
    }
    JumpingClock(const JumpingClock&) = delete;
    JumpingClock& operator=(const JumpingClock&) = delete;

private:
    struct Time {
        const uint64_t base = ::EndDevice::steadyMilliseconds();
        std::atomic<uint64_t> reads{0};
        std::atomic<uint64_t> offset{0};
        // When the jumps ended (0 while they go on).
        std::atomic<uint64_t> released{0};
    };

    void run()
    {
        while (!m_stop) {
            if (m_faulted() > m_handled) {
                ++m_handled;
                const uint64_t seen = m_time->reads.load();
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!m_stop && m_time->reads.load() < seen + 2 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                m_time->offset += kPastAnyTimeout;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static constexpr uint64_t kPastAnyTimeout = 600000;
    std::function<std::size_t()> m_faulted;
    std::size_t m_handled = 0;
    std::shared_ptr<Time> m_time;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace FaultMatrix
