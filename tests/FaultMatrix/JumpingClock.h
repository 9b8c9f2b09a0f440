#pragma once

// Device time that stands still and jumps past any time-out once the
// simulator has left a request unanswered and the device's task waits for
// the answer (it has read the clock twice since): no case waits for a
// time-out, and no answer, however late a loaded machine makes it, is taken
// for silence. (Or, for a device whose line the rig can look at, whenever
// the task waits on a line that carries nothing to it: see the second
// constructor.) The device keeps the clock (its time never runs back); the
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
#include <mutex>
#include <thread>

namespace FaultMatrix {

class JumpingClock {
public:
    // Looks at the line: true when it carries nothing to either end, with
    // `stamp` set to how far the line has got (see DiveSimulator::lineQuiet).
    using LineQuiet = std::function<bool(uint64_t& stamp)>;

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
    // A clock for a device whose requests can cost more time-outs than the
    // strike counts (an answer cut short that reaches the host after it has
    // asked again runs into the next answer, which is lost with it): the
    // time jumps whenever the device's task waits on a line that carries
    // nothing to it, however often. The line was quiet when the jump was
    // armed, the task has read the clock three times since (so it has
    // looked at what it had received), and the read that jumps finds the
    // line quiet still and no byte moved: the task's own request sent
    // before that read is on the line and stops the jump.
    JumpingClock(::EndDevice& device, LineQuiet lineQuiet) : m_time(std::make_shared<Time>())
    {
        m_time->lineQuiet = std::move(lineQuiet);
        device.setClock([time = m_time] {
            const uint64_t reads = ++time->reads;
            if (time->armed.load())
                time->jumpIfStillQuiet(reads);
            const uint64_t released = time->released.load();
            const uint64_t now = released != 0 ? ::EndDevice::steadyMilliseconds() : 0;
            return time->base + time->offset.load() + (now > released ? now - released : 0);
        });
        m_thread = std::thread([this] { armWhileQuiet(); });
    }
    ~JumpingClock()
    {
        m_stop = true;
        m_thread.join();
        std::lock_guard<std::mutex> guard(m_time->lock);
        m_time->armed = false;
        m_time->lineQuiet = nullptr;
        m_time->released = ::EndDevice::steadyMilliseconds();
    }
    // How often the device has read its time.
    uint64_t reads() const { return m_time->reads.load(); }
    JumpingClock(const JumpingClock&) = delete;
    JumpingClock& operator=(const JumpingClock&) = delete;

private:
    struct Time {
        const uint64_t base = ::EndDevice::steadyMilliseconds();
        std::atomic<uint64_t> reads{0};
        std::atomic<uint64_t> offset{0};
        // When the jumps ended (0 while they go on).
        std::atomic<uint64_t> released{0};

        // Jumps on a quiet line (see the constructor): the look, and the jump
        // it arms for the line's stamp once the reads reach armedAt.
        std::mutex lock;
        LineQuiet lineQuiet;
        std::atomic<bool> armed{false};
        uint64_t armedStamp = 0;
        uint64_t armedAt = 0;

        void jumpIfStillQuiet(uint64_t readsNow)
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!armed || readsNow < armedAt || !lineQuiet)
                return;
            uint64_t stamp = 0;
            if (lineQuiet(stamp) && stamp == armedStamp)
                offset += kPastAnyTimeout;
            armed = false;
        }
    };

    void armWhileQuiet()
    {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> guard(m_time->lock);
                uint64_t stamp = 0;
                if (!m_time->armed && m_time->lineQuiet && m_time->lineQuiet(stamp)) {
                    m_time->armedStamp = stamp;
                    m_time->armedAt = m_time->reads.load() + 3;
                    m_time->armed = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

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
