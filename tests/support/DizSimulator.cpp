/*
 * Stands up a loopback TCP endpoint that plays a DIZ device. A private io_context thread accepts
 * one connection at a time, unwraps incoming bytes through the stack's framing (raw DIZ stream,
 * USB frames, or serial frames with a CRC-32 trailer) and answers each request. An answer comes
 * from a queued reply, else a responder, else an empty reply, and the first matching Fault may
 * withhold, delay, corrupt, duplicate or reshape it. Settings, recordings and counters sit behind
 * m_mutex so test threads can read and change them while the io thread runs; the socket, decoders
 * and write queue are touched only on the io thread. A generation number, raised on every close,
 * lets callbacks of an earlier connection see that they are stale and stop.
 */
#include "support/DizSimulator.h"

#include <boost/asio.hpp>

#include <future>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameCodec.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"

namespace TestSupport {

namespace asio = boost::asio;
using asio::ip::tcp;

class DizSimulator::Impl {
public:
    Impl(Stack stack)
        : m_stack(stack)
        , m_guard(asio::make_work_guard(m_io))
        , m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }

    // Closing runs on the io thread and is waited for before the guard is released and the loop
    // stopped, so socket and acceptor are shut while their handlers can still run; join then keeps
    // handlers away from members being destroyed.
    ~Impl()
    {
        unplug();
        m_guard.reset();
        m_io.stop();
        m_thread.join();
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    void unplug()
    {
        runOnIo([this] {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            closeConnection();
        });
    }

    // Runs fn on the simulator's thread and waits for it (at once when
    // already there).
    void runOnIo(const std::function<void()>& fn)
    {
        // Posting and waiting from the io thread itself would never finish, since the posted
        // handler could only run after this call returns.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            fn();
            return;
        }
        std::promise<void> done;
        // Capturing by reference holds because this call blocks until the handler has run.
        asio::post(m_io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::vector<uint8_t> frame(const DizPacket& packet, bool corrupt) const
    {
        // The body length comes from header.dataSize rather than data.size() and is cut at
        // kDizMaxDataSize, so a header whose dataSize was set to zero goes out as the header
        // alone.
        std::vector<uint8_t> message(kDizHeaderSize + std::min<std::size_t>(packet.header.dataSize, kDizMaxDataSize));
        packet.header.serialize(message.data());
        std::copy(packet.data.begin(), packet.data.begin() + (message.size() - kDizHeaderSize),
                  message.begin() + kDizHeaderSize);
        return frameBytes(message, corrupt);
    }

    std::vector<uint8_t> frameBytes(std::vector<uint8_t> message, bool corrupt) const
    {
        std::vector<uint8_t> wire;
        if (m_stack == Stack::DizOnly) {
            // No checksum on this stack: a damaged message carries a class
            // byte no request has.
            if (corrupt && !message.empty())
                message[0] ^= 0x80;
            return message;
        }
        if (m_stack == Stack::UsbFrame) {
            for (auto& f : Vuduzudad::encodeUsbFrames(message.data(), message.size()))
                wire.insert(wire.end(), f.begin(), f.end());
            if (corrupt && !wire.empty())
                wire.back() ^= 0x01; // the last frame checksum
        } else {
            Vuduzudad::appendCrc32Trailer(message);
            if (corrupt)
                message[0] ^= 0x01; // the CRC-32 no longer matches
            // The serial frame wraps message and trailer together, so a corrupted message is still
            // framed correctly and only the receiver's CRC check rejects it.
            wire = Vuduzudad::encodeSerialFrame(message.data(), message.size());
        }
        return wire;
    }

    // Queues bytes for the current connection (simulator thread only).
    void write(std::vector<uint8_t> bytes, uint64_t generation)
    {
        // Bytes meant for a connection that has since been closed or replaced are dropped: the
        // caller's generation no longer equals the current one.
        if (!m_socket || generation != m_generation || bytes.empty())
            return;
        m_writeQueue.push_back(std::move(bytes));
        // Only one async_write is in flight at a time; when the queue already held bytes, the
        // completion of the running write picks up the new ones.
        if (m_writeQueue.size() == 1)
            writeNext();
    }

    // Called from test threads: it refuses only when no connection is up at this moment, and the
    // generation is read inside the handler, so bytes posted just before a reconnect go to
    // whichever connection is current when the handler runs.
    bool post(std::vector<uint8_t> bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_connected)
                return false;
        }
        asio::post(m_io, [this, bytes = std::move(bytes)]() mutable { write(std::move(bytes), m_generation); });
        return true;
    }

    void closeConnection()
    {
        // Marked closed first, so a peer that sees the end of the stream never
        // finds the simulator still claiming the link.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = false;
            m_changed.notify_all();
        }
        if (m_socket) {
            boost::system::error_code ignored;
            m_socket->shutdown(tcp::socket::shutdown_both, ignored);
            m_socket->close(ignored);
            m_socket.reset();
        }
        // Raising the generation turns every pending read, write, timer and delayed reply of the
        // closed connection into a no-op, since each compares the generation it captured.
        ++m_generation;
        // Unsent bytes belonged to the old connection and are discarded together with any pending
        // close-after-write.
        m_writeQueue.clear();
        m_closeAfterWrite = false;
    }

    // Shared state, guarded by m_mutex.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::pair<uint8_t, uint8_t>, Responder> m_responders;
    // Per (class, sub-id), consumed first-in first-out, one per request, ahead of any responder.
    std::map<std::pair<uint8_t, uint8_t>, std::deque<Reply>> m_queued;
    // Scanned in order; only the first fault that matches a request is applied to it.
    std::vector<Fault> m_faults;
    std::optional<uint16_t> m_connectionId;
    // Countdown of received messages; the message that brings it to zero closes the link
    // unanswered.
    std::size_t m_disconnectAfter = 0;
    // Countdown like m_disconnectAfter, for placing m_faultAtFault on the message that reaches
    // zero.
    std::size_t m_faultAt = 0;
    Fault m_faultAtFault;
    std::size_t m_faultedRequests = 0;
    // Every message received while recording is on, acknowledgements and error replies included.
    std::vector<DizPacket> m_received;
    bool m_connected = false;
    std::size_t m_connections = 0;
    // Packet numbers of device-side requests; the uint16_t wraps from 65535 back to 0.
    uint16_t m_deviceCounter = 0;
    // Link pace and counters.
    std::size_t m_messageCount = 0;
    // Bytes of both directions, counted whether or not the link is throttled.
    uint64_t m_bytesMoved = 0;
    // Bytes per second; 0 leaves the link unthrottled.
    std::size_t m_throttle = 0;
    bool m_recording = true;
    // Requests only, without acknowledgements or error replies, and counted even when recording is
    // off.
    std::map<std::pair<uint8_t, uint8_t>, std::size_t> m_requestCounts;

    // The moment a transfer of `size` bytes that starts now ends on a
    // throttled link, which carries one transfer at a time; std::nullopt
    // when the link is not throttled. Counts the bytes either way
    // (simulator thread only).
    std::optional<std::chrono::steady_clock::time_point> occupyLink(std::size_t size)
    {
        std::size_t rate = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytesMoved += size;
            rate = m_throttle;
        }
        if (rate == 0)
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        // Reads and writes share m_linkFree, so the two directions take turns. Example: at 1000
        // bytes per second, 64 bytes arriving while the link is busy for another 10 ms end 74 ms
        // from now, and the next transfer queues behind that.
        const auto start = std::max(now, m_linkFree);
        // Whole reports of 64 bytes and a last partial one: the time of the
        // bytes themselves at the rate.
        const auto busy = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(size) / double(rate)));
        m_linkFree = start + busy;
        return m_linkFree;
    }

private:
    void accept()
    {
        m_acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error)
                return; // acceptor closed
            // A new connection replaces the current one: the old socket is closed and its
            // generation retired before the new socket takes over.
            closeConnection();
            m_socket = std::make_shared<tcp::socket>(std::move(socket));
            m_socket->set_option(tcp::no_delay(true));
            // Decoders start empty so a message half-received on the old connection cannot prefix
            // the new stream.
            m_usb.reset();
            m_serial.reset();
            m_diz.reset();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_connected = true;
                ++m_connections;
                m_changed.notify_all();
            }
            read(m_generation);
            // Accepting again lets a later reconnect also replace this connection.
            accept();
        });
    }

    void read(uint64_t generation)
    {
        // The handler holds its own shared_ptr so the socket outlives closeConnection's reset
        // until the read completes.
        auto socket = m_socket;
        socket->async_read_some(asio::buffer(m_readBuffer),
            [this, socket, generation](const boost::system::error_code& error, std::size_t n) {
                if (generation != m_generation)
                    return;
                if (error) {
                    closeConnection();
                    return;
                }
                const auto until = occupyLink(n);
                if (!until) {
                    received(m_readBuffer.data(), n, generation);
                    // received() may have closed the link, for instance when a disconnect
                    // countdown reached zero; reading then stops for this generation.
                    if (generation == m_generation)
                        read(generation);
                    return;
                }
                // The bytes count as arrived once the link carried them;
                // nothing more is read meanwhile.
                auto timer = std::make_shared<asio::steady_timer>(m_io, *until);
                // m_readBuffer is reused by the next read, so throttled bytes are copied before
                // waiting.
                auto bytes = std::make_shared<std::vector<uint8_t>>(m_readBuffer.begin(), m_readBuffer.begin() + n);
                timer->async_wait([this, timer, bytes, generation](const boost::system::error_code& waitError) {
                    if (waitError || generation != m_generation)
                        return;
                    received(bytes->data(), bytes->size(), generation);
                    if (generation == m_generation)
                        read(generation);
                });
            });
    }

    void writeNext()
    {
        // Each queue entry occupies the throttled link on its own; a reply and its duplicates form
        // one entry, while separate entries wait for each other.
        const auto until = occupyLink(m_writeQueue.front().size());
        if (!until) {
            writeNow();
            return;
        }
        // The bytes leave once the link has carried them.
        const uint64_t generation = m_generation;
        auto timer = std::make_shared<asio::steady_timer>(m_io, *until);
        timer->async_wait([this, timer, generation](const boost::system::error_code& error) {
            // The queue may have been cleared or the connection replaced while the timer ran.
            if (!error && generation == m_generation && m_socket && !m_writeQueue.empty())
                writeNow();
        });
    }

    void writeNow()
    {
        auto socket = m_socket;
        const uint64_t generation = m_generation;
        // The buffer points at the queue's front, which stays in place until this completion pops
        // it.
        asio::async_write(*socket, asio::buffer(m_writeQueue.front()),
            [this, socket, generation](const boost::system::error_code& error, std::size_t) {
                if (generation != m_generation)
                    return;
                if (error) {
                    closeConnection();
                    return;
                }
                m_writeQueue.pop_front();
                if (!m_writeQueue.empty())
                    writeNext();
                else if (m_closeAfterWrite)
                    closeConnection();
            });
    }

    void received(const uint8_t* data, std::size_t size, uint64_t generation)
    {
        // Each lower-layer message holds one DIZ message, so the receiver is reset first and
        // leftovers of a short or damaged earlier message cannot join the next one.
        auto toDiz = [this, generation](std::vector<uint8_t>& message) {
            // One lower-layer message carries one DIZ message.
            m_diz.reset();
            m_diz.feed(message.data(), message.size(),
                       [this, generation](DizPacket& packet) { handle(packet, generation); },
                       [](uint32_t size) { TLOG_ERROR("DizSimulator: header announces %u bytes", size); });
        };
        if (m_stack == Stack::DizOnly) {
            // The stream itself carries the messages: no reset between reads.
            m_diz.feed(data, size, [this, generation](DizPacket& packet) { handle(packet, generation); },
                       [this](uint32_t size) {
                           // Resetting drops the partial message, so parsing resumes with the
                           // bytes that follow the bad header.
                           TLOG_ERROR("DizSimulator: header announces %u bytes", size);
                           m_diz.reset();
                       });
        } else if (m_stack == Stack::UsbFrame) {
            m_usb.feed(data, size, toDiz);
        } else {
            // Frames whose CRC-32 fails never reach the DIZ layer, so they are neither recorded
            // nor answered.
            m_serial.feed(data, size, [&](std::vector<uint8_t>& payload) {
                if (Vuduzudad::stripCrc32Trailer(payload) == Vuduzudad::Crc32Check::Ok)
                    toDiz(payload);
                else
                    TLOG_ERROR("DizSimulator: frame with bad CRC-32 dropped");
            });
        }
    }

    void handle(const DizPacket& request, uint64_t generation)
    {
        if (generation != m_generation)
            return; // the link was closed by an earlier message of this read
        std::optional<Reply> reply;
        Responder responder;
        std::optional<Fault> fault;
        std::optional<uint16_t> connectionId;
        const auto key = std::make_pair(request.header.id, request.header.subId);
        bool closeNow = false;
        bool faultHere = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counts every message, acknowledgements included, and also those received while
            // recording is off.
            ++m_messageCount;
            if ((request.header.flags & DIZ_FLAG_ACK) == 0 && request.header.errorFlags == 0)
                ++m_requestCounts[key];
            if (m_recording)
                m_received.push_back(request);
            m_changed.notify_all();
            // Example: setDisconnectAfter(3) lets two messages through and closes on the third,
            // which is recorded but not answered; 0 turns the countdown off.
            closeNow = m_disconnectAfter > 0 && --m_disconnectAfter == 0;
            // Counts down on every message, acknowledgements included, but the fault is placed
            // only when the message reaching zero is a request.
            faultHere = m_faultAt > 0 && --m_faultAt == 0;
        }
        if (closeNow) {
            closeConnection();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Acknowledgements and error replies answer our own requests.
            if ((request.header.flags & DIZ_FLAG_ACK) != 0 || request.header.errorFlags != 0)
                return;
            if (faultHere) {
                Fault placed = m_faultAtFault;
                placed.id = request.header.id;
                placed.subId = request.header.subId;
                // Put at the front and given this request's class and sub-id, it is checked before
                // every added fault, so it applies here unless its active predicate declines or
                // its count is zero.
                m_faults.insert(m_faults.begin(), std::move(placed));
            }
            for (auto& f : m_faults) {
                // A fault marked untilOtherRequest expires for good once the scan meets it with a
                // request of another class or sub-id.
                if (f.untilOtherRequest && f.count != 0 &&
                    ((f.id >= 0 && f.id != request.header.id) || (f.subId >= 0 && f.subId != request.header.subId)))
                    f.count = 0;
                // A negative id or sub-id matches any; a negative count never reaches zero and so
                // matches without limit, while a positive count is used up one per request.
                const bool matches = (f.id < 0 || f.id == request.header.id)
                    && (f.subId < 0 || f.subId == request.header.subId) && f.count != 0 && (!f.active || f.active());
                if (matches) {
                    if (f.count > 0)
                        --f.count;
                    fault = f;
                    ++m_faultedRequests;
                    break;
                }
            }
            auto queued = m_queued.find(key);
            // A notCarriedOut fault answers with an empty Reply in place of any queued or
            // responder reply; a key with neither queue nor responder also gets an empty reply.
            if (fault && fault->notCarriedOut) {
                reply = Reply();
            } else if (queued != m_queued.end() && !queued->second.empty()) {
                reply = std::move(queued->second.front());
                queued->second.pop_front();
            } else if (auto r = m_responders.find(key); r != m_responders.end()) {
                responder = r->second;
            } else {
                reply = Reply();
            }
            connectionId = m_connectionId;
        }
        // The responder was copied and is called outside the lock, so it may call back into the
        // simulator, such as setReply or queueReply, without blocking on m_mutex.
        if (responder)
            reply = responder(request);
        // A responder returning no reply, or a silent fault, leaves the request unanswered.
        if (!reply || (fault && fault->silent))
            return;
        sendReply(request, *reply, fault, connectionId, generation);
    }

    void sendReply(const DizPacket& request, const Reply& reply, const std::optional<Fault>& fault,
                   std::optional<uint16_t> simConnectionId, uint64_t generation)
    {
        DizPacket answer;
        answer.header.id = request.header.id;
        answer.header.subId = reply.subId.value_or(request.header.subId);
        answer.header.flags = reply.flags;
        answer.header.errorFlags = reply.errorFlags;
        answer.header.packetNumber = request.header.packetNumber;
        // Connection id order: the reply's own, then the one set with setConnectionId, then the
        // request's; e.g. setConnectionId(7) with a reply that sets none gives 7.
        answer.header.connectionId = reply.connectionId.value_or(simConnectionId.value_or(request.header.connectionId));
        // rewrite sees the request and the reply data; its result is then cut to kDizMaxDataSize
        // and to truncateData.
        std::vector<uint8_t> data = fault && fault->rewrite ? fault->rewrite(request, reply.data) : reply.data;
        std::size_t size = std::min(data.size(), kDizMaxDataSize);
        if (fault && fault->truncateData)
            size = std::min(size, *fault->truncateData);
        answer.setData(data.data(), size);
        if (fault) {
            if (fault->errorFlags != 0)
                answer.header.errorFlags = fault->errorFlags;
            // The sum wraps in 16 bits: request 65535 with an offset of 1 is answered as 0.
            answer.header.packetNumber = static_cast<uint16_t>(answer.header.packetNumber + fault->packetNumberOffset);
        }

        std::vector<uint8_t> wire;
        auto add = [&](const std::vector<uint8_t>& bytes) { wire.insert(wire.end(), bytes.begin(), bytes.end()); };
        if (fault && fault->staleFirst) {
            DizPacket stale = answer;
            // Example: for request 10 a copy numbered 9 goes out before the answer numbered 10;
            // the copy keeps the answer's data and any fault error flags.
            stale.header.packetNumber = static_cast<uint16_t>(request.header.packetNumber - 1);
            add(frame(stale, false));
        }
        if (fault && fault->ackFirst) {
            DizPacket ack = answer;
            ack.header.errorFlags = 0;
            // With dataSize zero, frame() sends only the header, while the flags stay those of the
            // reply.
            ack.header.dataSize = 0;
            add(frame(ack, false));
        }
        if (fault && fault->oversize) {
            // Only the header goes out: it announces more than any message
            // may carry, so the receiver must reset and parse on.
            std::vector<uint8_t> header(kDizHeaderSize);
            DizHeader h = answer.header;
            h.dataSize = kDizMaxDataSize + 1;
            h.serialize(header.data());
            add(frameBytes(header, false));
        } else {
            const bool corrupt = fault && fault->corruptFrame;
            // Duplicates are byte-identical copies of this frame, corruption included, sent back
            // to back in the same write.
            const std::vector<uint8_t> once = frame(answer, corrupt);
            add(once);
            for (int i = 0; fault && i < fault->duplicates; ++i)
                add(once);
        }
        // A delayed reply keeps the generation it was made for, so one falling due after a
        // reconnect is dropped by write(); closeAfterReply is honoured only without delay and only
        // when the reply's bytes were queued.
        const auto delay = fault ? fault->delay : std::chrono::milliseconds(0);
        if (delay.count() <= 0) {
            write(std::move(wire), generation);
            // The end of the stream follows the reply's bytes at once.
            if (fault && fault->closeAfterReply && generation == m_generation && !m_writeQueue.empty())
                m_closeAfterWrite = true;
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
        timer->async_wait([this, timer, wire = std::move(wire), generation](const boost::system::error_code& error) mutable {
            if (!error)
                write(std::move(wire), generation);
        });
    }

    Stack m_stack;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    tcp::acceptor m_acceptor;
    std::thread m_thread;

    // Simulator thread only.
    std::shared_ptr<tcp::socket> m_socket;
    uint64_t m_generation = 0;
    // Reads take at most 1024 bytes; a longer frame arrives over several reads and the decoders
    // join them.
    std::array<uint8_t, 1024> m_readBuffer{};
    std::deque<std::vector<uint8_t>> m_writeQueue;
    // Set by closeAfterReply; writeNow closes the link once the queue has drained.
    bool m_closeAfterWrite = false;
    Vuduzudad::UsbFrameDecoder m_usb;
    Vuduzudad::SerialFrameDecoder m_serial;
    Vuduzudad::DizReceiver m_diz;
    // When the throttled link is next free, shared by both directions.
    std::chrono::steady_clock::time_point m_linkFree{};
};

// The port is cached here, so it stays readable after unplug closes the acceptor.
DizSimulator::DizSimulator(Stack stack)
    : m_stack(stack)
    , m_impl(std::make_unique<Impl>(stack))
{
    m_port = m_impl->port();
}

DizSimulator::~DizSimulator() = default;

void DizSimulator::setResponder(uint8_t id, uint8_t subId, Responder responder)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_responders[{id, subId}] = std::move(responder);
}

// Replaces any responder for this key with one that gives every request the same data and error
// flags; queued replies still come first.
void DizSimulator::setReply(uint8_t id, uint8_t subId, std::vector<uint8_t> data, uint8_t errorFlags)
{
    setResponder(id, subId, [data = std::move(data), errorFlags](const DizPacket&) {
        Reply reply;
        reply.data = data;
        reply.errorFlags = errorFlags;
        return std::optional<Reply>(reply);
    });
}

void DizSimulator::queueReply(uint8_t id, uint8_t subId, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_queued[{id, subId}].push_back(std::move(reply));
}

void DizSimulator::setConnectionId(std::optional<uint16_t> connectionId)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_connectionId = connectionId;
}

void DizSimulator::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_faults.push_back(fault);
}

void DizSimulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_faults.clear();
}

void DizSimulator::setDisconnectAfter(std::size_t messages)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_disconnectAfter = messages;
}

// Example: setFaultAt(1, f) applies f to the very next message if it is a request; 0 leaves
// nothing to place.
void DizSimulator::setFaultAt(std::size_t message, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_faultAt = message;
    m_impl->m_faultAtFault = fault;
}

std::size_t DizSimulator::faultedRequests() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_faultedRequests;
}

// Numbered from the simulator's own counter rather than a request's; returns false when setData
// refuses the data or no connection is up.
bool DizSimulator::sendDeviceRequest(uint8_t id, uint8_t subId, const std::vector<uint8_t>& data,
                                     uint8_t flags, uint16_t* packetNumber)
{
    DizPacket packet;
    packet.header.id = id;
    packet.header.subId = subId;
    packet.header.flags = flags;
    if (!packet.setData(data))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        packet.header.packetNumber = m_impl->m_deviceCounter++;
        packet.header.connectionId = m_impl->m_connectionId.value_or(0);
    }
    if (packetNumber != nullptr)
        *packetNumber = packet.header.packetNumber;
    return sendPacket(packet);
}

bool DizSimulator::sendPacket(const DizPacket& packet)
{
    return m_impl->post(frame(packet));
}

bool DizSimulator::sendRaw(const std::vector<uint8_t>& bytes)
{
    // The bytes are posted without framing, so malformed input can be fed to the peer.
    return m_impl->post(bytes);
}

void DizSimulator::disconnect()
{
    // Unlike unplug, the acceptor stays open, so the peer may connect again.
    m_impl->runOnIo([this] { m_impl->closeConnection(); });
}

void DizSimulator::unplug()
{
    m_impl->unplug();
}

std::vector<DizPacket> DizSimulator::received() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_received;
}

std::vector<DizPacket> DizSimulator::requests() const
{
    std::vector<DizPacket> out;
    // Filtered as request counting is: acknowledgements and messages with error flags are left
    // out.
    for (const auto& p : received())
        if ((p.header.flags & DIZ_FLAG_ACK) == 0 && p.header.errorFlags == 0)
            out.push_back(p);
    return out;
}

void DizSimulator::clearRecording()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    // Only the recording is cleared; message, byte and request counters go on.
    m_impl->m_received.clear();
}

bool DizSimulator::waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    // Counts all recorded messages, acknowledgements included; with recording off the count does
    // not grow, so such a wait can only time out.
    return m_impl->m_changed.wait_for(lock, timeout, [&] { return m_impl->m_received.size() >= n; });
}

bool DizSimulator::waitForConnection(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_for(lock, timeout, [&] { return m_impl->m_connected; });
}

bool DizSimulator::connected() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_connected;
}

std::size_t DizSimulator::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_connections;
}

std::vector<uint8_t> DizSimulator::frame(const DizPacket& packet) const
{
    return m_impl->frame(packet, false);
}

} // namespace TestSupport

namespace TestSupport {

std::size_t DizSimulator::messageCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_messageCount;
}

void DizSimulator::setThrottle(std::size_t bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    // Takes effect for the next transfer; one already scheduled keeps its end time.
    m_impl->m_throttle = bytesPerSecond;
}

uint64_t DizSimulator::bytesMoved() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_bytesMoved;
}

std::map<std::pair<uint8_t, uint8_t>, std::size_t> DizSimulator::requestCounts() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_requestCounts;
}

void DizSimulator::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_recording = on;
}

} // namespace TestSupport
