#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

namespace Vuduzudad {

class DizProtocol;

// Host type "DizHost": owns one poll thread that drives the device's port and
// routes every complete DIZ message. Messages the device sends on its own go
// to request handlers, run on the poll thread. Answers go to the queue of the
// thread that registered the task handler of their class; that thread runs
// the handler itself inside poll(), so tasks stay synchronous on their
// caller's thread while the port is read continuously.
//
// Always held by shared reference (handlers receive one).
//
// Lock order: the host lock (recursive) may be held while a queue's content
// lock is taken, never the other way round; a queue's outer lock is held by
// its thread for a whole poll() and never while waiting for the host lock
// inside it, except when routing, which releases the content lock first.
class DizHost : public ProtocolHost, public std::enable_shared_from_this<DizHost> {
public:
    using HandlerFunction = std::function<bool(void* user, DizPacket& packet, std::shared_ptr<DizHost> host)>;

    struct DizPacketHandler {
        HandlerFunction function;
        void* user = nullptr;
        std::thread::id thread;
        // The request this handler's thread sent last through
        // transmitRequest; answers to other numbers are stale.
        bool hasOutstanding = false;
        uint16_t outstandingNumber = 0;
        // The outstanding request got its final answer (one without
        // DIZ_FLAG_DATA_CONTINUE): any later answer with its number is a
        // repeat. Parts before the final one all go through, even when two
        // are byte for byte the same (erased memory reads alike).
        bool finalAnswered = false;
        // Wire form of the last final answer queued while no request was
        // remembered (a task that sends through the layer itself): an exact
        // repeat of it is a duplicate.
        std::vector<uint8_t> lastFinalAnswer;
    };

    // The answers waiting for one task thread.
    struct ThreadQ {
        std::mutex outer; // held by the owning thread for a whole poll()
        std::mutex inner; // guards queue and closed only
        std::condition_variable condition;
        std::deque<DizPacket> queue;
        bool closed = false;
    };

    // Answers kept for a thread that does not poll; beyond this the oldest
    // is dropped with ERROR.
    static constexpr std::size_t kMaxThreadQueue = 256;
    // A connected device that nobody talks to must cost next to nothing, so
    // the poll thread sleeps until there is something to do: data on the
    // port, a request sent, the host stopping. Ports that can wait for data
    // (IPort::waitReadable) are waited on, at most kIdleWaitMs at a time: a
    // bound only, since data, a hang-up, a request and a stop each end the
    // wait, and the device manager's watch notices a link gone quiet.
    // Ports that cannot are polled every kPollIntervalMs while the link is
    // busy (a request sent or an answer received within kBusyWindowMs) and
    // every kIdlePollIntervalMs otherwise; a request wakes the thread at once.
    static constexpr unsigned kIdleWaitMs = 30000;
    static constexpr unsigned kPollIntervalMs = 1;
    static constexpr unsigned kIdlePollIntervalMs = 20;
    static constexpr unsigned kBusyWindowMs = 1000;

    explicit DizHost(Clock clock = Clock());
    ~DizHost() override;

    // Takes the port, finds the DIZ layer at the top of its stack, starts
    // the poll thread.
    void initForPort(const std::shared_ptr<IPort>& port) override;
    // Stops the poll thread, closes every thread queue, waits until no
    // thread is inside poll(), drops the DIZ layer and the port. Safe after
    // the poll thread ended on its own, and more than once.
    //
    // Refused on the poll thread itself (from a device-request handler):
    // that thread cannot wait for itself, and a thread left to run on by
    // itself could touch the host after its owner freed it. The call logs
    // an ERROR and changes nothing; release from another thread instead.
    void releasePort() override;

    // Waits at most timeoutMs for answers for the calling thread and routes
    // them on it. 0, or -3 when the thread's queue is closed (port gone or
    // host released). Answers that reached the queue before it closed are
    // still routed first: a device that answers and then drops the link
    // (reset, update mode) must not lose that answer.
    virtual int32_t poll(unsigned int timeoutMs);
    // Calls the task handler registered for the message's class; false when
    // there is none.
    virtual bool routePacket(DizPacket& packet);
    virtual void setDataAvailable();
    static void dataAvailableCallback(void* host);

    // Task handlers: one per class; a second registration for a class that
    // has one is ignored. Bound to the registering thread.
    void addHandler(uint8_t id, HandlerFunction function, void* user);
    void removeHandler(uint8_t id);
    // Device-request handlers, run on the poll thread.
    void addRequestHandler(uint8_t id, HandlerFunction function, void* user);
    void removeRequestHandler(uint8_t id);

    // Sends a numbered request through the DIZ layer and, when the calling
    // thread holds the task handler of its class, remembers its packet
    // number first, so that answers carrying another number (late answers
    // of an earlier exchange, duplicates) are dropped by the poll thread.
    // The layer's result; -1 without a DIZ layer.
    int32_t transmitRequest(DizPacket& packet);

    // The DIZ layer's connection id; 0 without a layer.
    uint16_t getConnectionId() const;
    void setConnectionId(uint16_t id);
    std::shared_ptr<DizProtocol> getDizLayer() const;
    // True while the poll thread runs: false once it ended on a lost port
    // as well as after releasePort().
    bool isRunning() const { return m_running.load(); }
    // The longest single wait on a port that can wait (kIdleWaitMs by
    // default). Tests raise it to show that nothing but a wake ends a wait.
    void setIdleWait(unsigned milliseconds) { m_idleWaitMs.store(milliseconds); }

private:
    void pollThread();
    // Sleeps until the port has data, the thread is woken, or the wait or
    // poll interval passes.
    void waitForWork();
    // Ends the poll thread's current wait (a request went out, data is
    // announced, the host stops).
    void wake();
    void drainWake();
    bool linkBusy() const;
    // Routes every message the layer holds; may destroy the host when the
    // poll thread's reference turns out to be the last one.
    void deliverReceived();
    void route(DizPacket& packet, const std::shared_ptr<DizHost>& self);
    std::shared_ptr<ThreadQ> queueFor(std::thread::id thread);
    void closeAllQueues();
    void stop();

    mutable std::recursive_mutex m_lock; // handler maps, queue map, routing
    std::map<uint8_t, DizPacketHandler> m_handlers;
    std::map<uint8_t, DizPacketHandler> m_requestHandlers;
    std::map<std::thread::id, std::shared_ptr<ThreadQ>> m_queues;
    std::shared_ptr<DizProtocol> m_dizLayer;
    // True once the port is gone or released: queues made from then on are
    // born closed, so a thread arriving late never waits in vain.
    bool m_queuesClosed = false;

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    // Set by a destructor that runs on the poll thread itself, so the
    // thread leaves without touching the freed host.
    bool* m_pollThreadDestroyed = nullptr;

    // Readable while a wake is pending; -1 when none could be made (the
    // thread then polls every kPollIntervalMs, as it cannot be woken).
    int m_wakeFd = -1;
    std::atomic<unsigned> m_idleWaitMs{kIdleWaitMs};
    // Monotonic milliseconds of the last request sent or answer received.
    std::atomic<uint64_t> m_lastBusyMs{0};
    bool m_dataEventing = false;
};

} // namespace Vuduzudad
