#include "Tarvo/Vuduzudad/Protocol/DizHost.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

namespace Vuduzudad {

DizHost::DizHost(Clock clock)
    : ProtocolHost(std::move(clock))
{
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        TLOG_ERROR("DizHost: no wake descriptor, the port is polled every %u ms", kPollIntervalMs);
}

DizHost::~DizHost()
{
    // The poll thread dropped the last reference (a handler let go of the
    // host meanwhile): tell it to leave without touching this object.
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id() && m_pollThreadDestroyed)
        *m_pollThreadDestroyed = true;
    stop();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void DizHost::initForPort(const std::shared_ptr<IPort>& port)
{
    if (m_thread.joinable() || m_running.load())
        releasePort();
    ProtocolHost::initForPort(port);
    if (!port) {
        TLOG_ERROR("DizHost: initForPort without a port");
        return;
    }
    m_dataEventing = port->isDataEventingSupported();
    if (m_dataEventing)
        port->setDataAvailableCallback(&DizHost::dataAvailableCallback, this);

    std::shared_ptr<ProtocolBase> top = port;
    while (auto upper = top->getUpperLayer())
        top = upper;
    auto layer = std::dynamic_pointer_cast<DizProtocol>(top);
    if (!layer) {
        // The port is still polled, so a lost link closes the thread queues
        // and waiting tasks learn of it; nothing is delivered.
        TLOG_ERROR("DizHost: the top layer \"%s\" is not a DIZ layer", top->getLayerName().c_str());
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_dizLayer = layer;
        m_queuesClosed = false;
        // A host started again serves new tasks; closed queues reopen.
        for (auto& entry : m_queues) {
            std::lock_guard<std::mutex> queueGuard(entry.second->inner);
            entry.second->closed = false;
        }
    }
    TLOG_DEBUG("DizHost: initialized for port %p", static_cast<void*>(port.get()));
    m_running.store(true);
    m_thread = std::thread([this] { pollThread(); });
}

void DizHost::releasePort()
{
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        const std::system_error error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        TLOG_ERROR("DizHost::releasePort: Thread::join() threw exception %s", error.what());
        TLOG_ERROR("DizHost::releasePort: called on the poll thread, refused; the host keeps running");
        return;
    }
    stop();
}

void DizHost::stop()
{
    m_running.store(false);
    auto port = getPort();
    if (m_dataEventing && port)
        port->setDataAvailableCallback(nullptr, nullptr);
    wake();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Only the destructor gets here: the poll thread dropped the last
            // reference. It was flagged and leaves without touching the host.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }

    std::vector<std::shared_ptr<ThreadQ>> queues;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        closeAllQueues();
        for (auto& entry : m_queues)
            if (entry.first != std::this_thread::get_id())
                queues.push_back(entry.second);
    }
    // Wait, without the host lock, until every thread inside poll() has left
    // it: one still routing its last message needs that lock to finish.
    for (auto& q : queues)
        std::lock_guard<std::mutex> wait(q->outer);

    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_dizLayer.reset();
    }
    ProtocolHost::releasePort();
}

void DizHost::closeAllQueues()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_queuesClosed = true;
    for (auto& entry : m_queues) {
        std::lock_guard<std::mutex> queueGuard(entry.second->inner);
        entry.second->closed = true;
        entry.second->condition.notify_all();
    }
}

std::shared_ptr<DizHost::ThreadQ> DizHost::queueFor(std::thread::id thread)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto& q = m_queues[thread];
    if (!q) {
        q = std::make_shared<ThreadQ>();
        // A thread that arrives after the port is gone finds its queue closed.
        q->closed = m_queuesClosed;
    }
    return q;
}

void DizHost::pollThread()
{
    bool destroyed = false;
    m_pollThreadDestroyed = &destroyed;
    while (m_running.load()) {
        auto port = getPort();
        const bool alive = port && port->poll();
        port.reset();
        // What arrived before the link failed is delivered first: a device
        // answers a reset or update-mode request and then drops the link.
        deliverReceived();
        if (destroyed)
            return; // the host is gone; touch nothing
        if (!alive)
            break;
        if (m_running.load())
            waitForWork();
        if (!m_running.load()) {
            m_pollThreadDestroyed = nullptr;
            return;
        }
    }
    // The port is gone: every waiting task learns it from its queue.
    // Not running any more before any task learns of the loss.
    m_running.store(false);
    TLOG_DEBUG("DizHost: port lost, closing task queues");
    closeAllQueues();
    m_pollThreadDestroyed = nullptr;
}

void DizHost::waitForWork()
{
    const unsigned idle = m_idleWaitMs.load();
    if (m_wakeFd >= 0 && !m_dataEventing) {
        auto port = getPort();
        if (port && port->waitReadable(m_wakeFd, idle)) {
            drainWake();
            return;
        }
    }
    unsigned timeout = kPollIntervalMs;
    if (m_wakeFd >= 0) {
        if (m_dataEventing)
            timeout = idle; // the port's callback wakes the thread
        else if (!linkBusy())
            timeout = kIdlePollIntervalMs;
    }
    if (m_wakeFd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        return;
    }
    pollfd wakeUp = {};
    wakeUp.fd = m_wakeFd;
    wakeUp.events = POLLIN;
    ::poll(&wakeUp, 1, static_cast<int>(timeout));
    drainWake();
}

void DizHost::wake()
{
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    // Fails only when the counter is saturated: a wake is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void DizHost::drainWake()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
}

bool DizHost::linkBusy() const
{
    return monotonicMilliseconds() - m_lastBusyMs.load() < kBusyWindowMs;
}

void DizHost::deliverReceived()
{
    auto layer = getDizLayer();
    if (!layer)
        return;
    // Handlers receive a shared reference. When ours turns out to be the
    // last one, the host dies as it is released below, on this thread; its
    // destructor then flags the poll thread, which leaves without touching it.
    std::shared_ptr<DizHost> self = weak_from_this().lock();
    DizPacket packet;
    while (layer->getReceivedPacket(packet)) {
        touchActivity();
        m_lastBusyMs.store(monotonicMilliseconds());
        route(packet, self);
    }
    layer.reset();
    self.reset();
}

void DizHost::route(DizPacket& packet, const std::shared_ptr<DizHost>& self)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const uint8_t id = packet.header.id;
    const uint16_t ours = m_dizLayer ? m_dizLayer->getConnectionId() : 0;

    if (!m_requestHandlers.empty()) {
        auto request = m_requestHandlers.find(id);
        if (request != m_requestHandlers.end() && packet.header.connectionId == ours && self) {
            // Copied: the handler may remove itself.
            const DizPacketHandler handler = request->second;
            if (handler.function(handler.user, packet, self))
                return;
        }
    }

    auto task = m_handlers.find(id);
    if (task == m_handlers.end()) {
        TLOG_DEBUG("DizHost::pollThread: Cannot find handler for packet with id %d, subid %d", id,
                   packet.header.subId);
        return;
    }
    // Class 0 answers the identity query, which hands out the connection
    // id, so it must pass before the id is known.
    if (ours != 0 && id != DIZ_MSG_ID_QUERY && packet.header.connectionId != ours) {
        TLOG_DEBUG("DizHost: Connection is not ours, ignoring");
        return;
    }
    const bool isAnswer = (packet.header.flags & DIZ_FLAG_ACK) != 0 || packet.header.errorFlags != 0;
    if (isAnswer && task->second.hasOutstanding && packet.header.packetNumber != task->second.outstandingNumber) {
        TLOG_DEBUG("DizHost: answer with packet number 0x%02x does not match request 0x%02x, ignoring",
                   packet.header.packetNumber, task->second.outstandingNumber);
        return;
    }
    if (isAnswer) {
        DizPacketHandler& handler = task->second;
        const bool final = (packet.header.flags & DIZ_FLAG_DATA_CONTINUE) == 0;
        if (handler.hasOutstanding) {
            if (handler.finalAnswered) {
                TLOG_DEBUG("DizHost: duplicate answer with packet number 0x%02x, ignoring",
                           packet.header.packetNumber);
                return;
            }
            handler.finalAnswered = final;
        } else if (final) {
            std::vector<uint8_t> wire;
            packet.serialize(wire);
            if (wire == handler.lastFinalAnswer) {
                TLOG_DEBUG("DizHost: duplicate answer with packet number 0x%02x, ignoring",
                           packet.header.packetNumber);
                return;
            }
            handler.lastFinalAnswer = std::move(wire);
        }
    }
    auto q = queueFor(task->second.thread);
    std::lock_guard<std::mutex> queueGuard(q->inner);
    if (q->queue.size() >= kMaxThreadQueue) {
        TLOG_ERROR("DizHost: answer queue of a task thread is full, dropping the oldest answer");
        q->queue.pop_front();
    }
    q->queue.push_back(packet);
    q->condition.notify_all();
}

int32_t DizHost::poll(unsigned int timeoutMs)
{
    // Only the queue is touched after routing: a handler may drop the last
    // reference to the host.
    std::shared_ptr<ThreadQ> q = queueFor(std::this_thread::get_id());
    std::lock_guard<std::mutex> outer(q->outer);
    std::unique_lock<std::mutex> inner(q->inner);
    if (!q->closed || !q->queue.empty()) {
        if (q->queue.empty())
            q->condition.wait_for(inner, std::chrono::milliseconds(timeoutMs),
                                  [&] { return !q->queue.empty() || q->closed; });
        // Routed even when the queue closed meanwhile: these answers
        // arrived before the link went.
        while (!q->queue.empty()) {
            DizPacket packet = std::move(q->queue.front());
            q->queue.pop_front();
            inner.unlock();
            routePacket(packet);
            inner.lock();
        }
    }
    return q->closed ? -3 : 0;
}

bool DizHost::routePacket(DizPacket& packet)
{
    // Declared before the lock: released after it, so a last reference
    // dropped here never destroys the host while its lock is held.
    std::shared_ptr<DizHost> self = weak_from_this().lock();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto task = m_handlers.find(packet.header.id);
    if (task == m_handlers.end() || !self) {
        TLOG_DEBUG("DizHost::routePacket: Cannot find handler for packet with id %d, subid %d",
                   packet.header.id, packet.header.subId);
        return false;
    }
    const DizPacketHandler handler = task->second;
    return handler.function(handler.user, packet, self);
}

void DizHost::setDataAvailable()
{
    wake();
}

void DizHost::dataAvailableCallback(void* host)
{
    if (host != nullptr)
        static_cast<DizHost*>(host)->setDataAvailable();
}

void DizHost::addHandler(uint8_t id, HandlerFunction function, void* user)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The first registrant keeps the class: its answers must not move to
    // another thread mid-exchange.
    if (m_handlers.count(id) != 0) {
        TLOG_DEBUG("DizHost: class %d already has a handler, registration ignored", id);
        return;
    }
    DizPacketHandler handler;
    handler.function = std::move(function);
    handler.user = user;
    handler.thread = std::this_thread::get_id();
    m_handlers[id] = std::move(handler);
}

void DizHost::removeHandler(uint8_t id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_handlers.erase(id);
}

void DizHost::addRequestHandler(uint8_t id, HandlerFunction function, void* user)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_requestHandlers.count(id) != 0)
        return;
    DizPacketHandler handler;
    handler.function = std::move(function);
    handler.user = user;
    handler.thread = std::this_thread::get_id();
    m_requestHandlers[id] = std::move(handler);
}

void DizHost::removeRequestHandler(uint8_t id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_requestHandlers.erase(id);
}

int32_t DizHost::transmitRequest(DizPacket& packet)
{
    std::shared_ptr<DizProtocol> layer;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        layer = m_dizLayer;
        if (!layer) {
            TLOG_ERROR("DizHost: no DIZ layer to send through");
            return -1;
        }
        // Numbered and remembered before it leaves, so even an instant
        // answer meets the right number.
        packet.header.packetNumber = layer->takePacketNumber();
        auto task = m_handlers.find(packet.header.id);
        if (task != m_handlers.end() && task->second.thread == std::this_thread::get_id()) {
            task->second.hasOutstanding = true;
            task->second.outstandingNumber = packet.header.packetNumber;
            task->second.finalAnswered = false;
        }
    }
    m_lastBusyMs.store(monotonicMilliseconds());
    const int32_t result = layer->transmitPacket(&packet, false);
    // A port that cannot wait for data is polled at once and then often
    // while the answer is due; one that can is woken by the answer itself.
    wake();
    return result;
}

uint16_t DizHost::getConnectionId() const
{
    auto layer = getDizLayer();
    return layer ? layer->getConnectionId() : 0;
}

void DizHost::setConnectionId(uint16_t id)
{
    if (auto layer = getDizLayer())
        layer->setConnectionId(id);
}

std::shared_ptr<DizProtocol> DizHost::getDizLayer() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_dizLayer;
}

} // namespace Vuduzudad
