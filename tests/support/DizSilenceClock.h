#pragma once
// A clock for the tasks of a device on the DIZ simulator that moves only
// while the device waits for an answer that never comes. Every answer the
// simulator does give may then arrive as late as a loaded machine makes it
// without being taken for a silent device, while a silent one is still
// waited out to its time-out.

#include "support/DizSimulator.h"

#include "Tarvo/Device/EndDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace TestSupport {

// Whether the last of the requests the simulator received so far goes
// unanswered for good.
using UnansweredRequest = std::function<bool(const std::vector<DizPacket>& requests)>;

// Runs `work` on its own thread with the tasks of `target` on a clock that
// stands still but here: once the last request received is one `unanswered`
// names and the task has started its timer for it, the clock moves by
// `timeoutMs` (the request's time-out), once per such request. The clock
// stays stopped afterwards. Work that the time-outs and answers do not end
// fails the test rather than hangs it.
template <typename Work>
auto runThroughSilence(EndDevice& target, const DizSimulator& sim, const UnansweredRequest& unanswered,
                       uint64_t timeoutMs, Work work) -> decltype(work())
{
    struct Clock {
        std::atomic<uint64_t> now{EndDevice::steadyMilliseconds()};
        std::atomic<uint64_t> reads{0};
    };
    auto clock = std::make_shared<Clock>();
    target.setClock([clock] {
        ++clock->reads;
        return clock->now.load();
    });
    auto result = std::async(std::launch::async, work);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t waitedOut = sim.requests().size();
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "the answers and time-outs did not end the work";
            clock->now += timeoutMs;
            continue;
        }
        const std::vector<DizPacket> requests = sim.requests();
        if (requests.size() == waitedOut || !unanswered(requests))
            continue;
        // Two reads after the request was seen on the line: the task has
        // started its timer and waits for the answer.
        const uint64_t seen = clock->reads.load();
        while (clock->reads.load() < seen + 2 &&
               result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            ;
        clock->now += timeoutMs;
        waitedOut = requests.size();
    }
    return result.get();
}

} // namespace TestSupport
