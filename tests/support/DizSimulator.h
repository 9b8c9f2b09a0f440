#pragma once

// A scripted DIZ wrist computer on 127.0.0.1 at an ephemeral TCP port: the
// peer of every DIZ test. It speaks one of the two stacks that the local TCP
// device link carries, answers each request of the host with DEVICE|ACK and
// the request's class, sub-id and packet number, plays scripted replies,
// can send requests of its own, records everything the host sends and has
// fault knobs for the failures a real device shows.
//
// Later device work extends it by installing responders for the classes its
// tasks use (identity, clock, memory, markup, files) rather than writing a
// simulator of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"

namespace TestSupport {

class DizSimulator {
public:
    // The layers under DIZ on the link, from the top down.
    enum class Stack {
        UsbFrame,         // "UsbFrame", "DIZ"
        SerialFrameCrc32, // "SerialFrame", "CRC32Protocol", "DIZ"
        DizOnly,          // "DIZ" alone: messages back to back on the stream
    };

    // The answer to one request. Class and packet number are always the
    // request's; the sub-id is the request's unless set here (a device that
    // answers another command of the class); the connection id is the
    // request's unless set here or through setConnectionId.
    struct Reply {
        std::vector<uint8_t> data;
        uint8_t errorFlags = 0;
        uint8_t flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        std::optional<uint16_t> connectionId;
        std::optional<uint8_t> subId;
    };

    // Builds the reply to a request; std::nullopt sends nothing. Runs on the
    // simulator's thread and may call the simulator's own operations.
    using Responder = std::function<std::optional<Reply>(const DizPacket& request)>;

    // A fault applied to the requests it matches, instead of or on top of the
    // normal reply. -1 in id or subId matches any; count is the number of
    // requests it applies to (-1: all).
    struct Fault {
        int id = -1;
        int subId = -1;
        int count = -1;
        bool silent = false;                     // no reply at all
        std::chrono::milliseconds delay{0};      // reply sent this much later
        uint8_t errorFlags = 0;                  // set in the reply when not 0
        int duplicates = 0;                      // extra copies of the reply
        bool ackFirst = false;                   // an empty acknowledgement goes first
        int packetNumberOffset = 0;              // reply carries a wrong packet number
        bool staleFirst = false;                 // a late reply to the previous number goes first
        std::optional<std::size_t> truncateData; // reply data cut to this length
        bool oversize = false;                   // reply header announces more than 1044 bytes
        bool corruptFrame = false;               // reply damaged under the DIZ layer (bad checksum)
        bool closeAfterReply = false;            // the link closes right behind the reply, as a
                                                 // device does after a reset or update-mode request
        // The reply's data as this gives it (applied before truncateData);
        // runs on the simulator's thread.
        std::function<std::vector<uint8_t>(const DizPacket& request, const std::vector<uint8_t>& data)> rewrite;
        // The fault lasts while the host asks again for the same class and
        // sub-id, and ends at its first other request (count still applies).
        bool untilOtherRequest = false;
        // The device does not carry the request out: no scripted reply or
        // responder runs, and the answer is empty apart from the fault.
        bool notCarriedOut = false;
        // The fault applies only while this gives true (unset: always); runs
        // on the simulator's thread under its lock.
        std::function<bool()> active;

        // The next request of that class and sub-id refused (FAILED) and not
        // carried out; the ones after it are answered.
        static Fault refusedOnce(uint8_t id, uint8_t subId)
        {
            Fault fault;
            fault.id = id;
            fault.subId = subId;
            fault.count = 1;
            fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
            fault.notCarriedOut = true;
            return fault;
        }
    };

    explicit DizSimulator(Stack stack = Stack::UsbFrame);
    ~DizSimulator();
    DizSimulator(const DizSimulator&) = delete;
    DizSimulator& operator=(const DizSimulator&) = delete;

    // The listening port on 127.0.0.1.
    uint16_t port() const { return m_port; }
    Stack stack() const { return m_stack; }

    // Replies. A queued reply for (id, subId) is played once, in order,
    // before the responder; without a responder the answer is an empty
    // acknowledgement.
    void setResponder(uint8_t id, uint8_t subId, Responder responder);
    void setReply(uint8_t id, uint8_t subId, std::vector<uint8_t> data, uint8_t errorFlags = 0);
    void queueReply(uint8_t id, uint8_t subId, Reply reply);
    // Connection id stamped on every message the simulator sends from now on;
    // std::nullopt (the default) echoes the request's.
    void setConnectionId(std::optional<uint16_t> connectionId);

    // Fault knobs.
    void addFault(const Fault& fault);
    void clearFaults();
    // Close the link right after the n-th received message (not answered),
    // counted from now; 0 turns it off.
    void setDisconnectAfter(std::size_t messages);
    // Applies `fault` to the n-th received message, counted from now as
    // setDisconnectAfter counts, when that message is a request: the fault
    // takes the request's class and sub-id and goes before any other. 0
    // turns it off.
    void setFaultAt(std::size_t message, const Fault& fault);
    // Requests a fault was applied to since the simulator started.
    std::size_t faultedRequests() const;

    // Device-initiated traffic. Each returns false when no host is connected.
    // A device request is numbered by the simulator's own counter.
    bool sendDeviceRequest(uint8_t id, uint8_t subId, const std::vector<uint8_t>& data = {},
                           uint8_t flags = DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK,
                           uint16_t* packetNumber = nullptr);
    // A message sent as it stands, framed for the link.
    bool sendPacket(const DizPacket& packet);
    // Bytes written to the link as they are, with no framing.
    bool sendRaw(const std::vector<uint8_t>& bytes);
    // Close the current connection, as an unplugged device would.
    void disconnect();
    // Close the connection and take no other: the device is gone for good.
    void unplug();

    // Recording: every message received from the host, in order.
    std::vector<DizPacket> received() const;
    // Only the host's requests (no acknowledgements or error replies).
    std::vector<DizPacket> requests() const;
    void clearRecording();
    // Waits until at least n messages were received; false on time-out.
    bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForConnection(std::chrono::milliseconds timeout) const;
    bool connected() const;
    // Connections accepted so far.
    std::size_t connectionCount() const;

    // Wire form of a message on this simulator's stack (also used by tests
    // that feed a host's layers directly).
    std::vector<uint8_t> frame(const DizPacket& packet) const;

    // ---- link pace and counters (full-sync runs) ----
    // Messages received from the host since the simulator started, of every
    // kind (clearRecording does not reset it).
    std::size_t messageCount() const;
    // Limits the link to `bytesPerSecond` over both directions together, as
    // a USB link that moves one 64-byte report at a time, host and device
    // taking turns: every chunk read or written holds the link for its size
    // at that rate, in reports of at most 64 bytes, and nothing else moves
    // meanwhile. 0 (the default) turns it off.
    static constexpr std::size_t kThrottleReportSize = 64;
    void setThrottle(std::size_t bytesPerSecond);
    // Bytes moved over the link in both directions since the simulator
    // started (counted whether or not the link is throttled).
    uint64_t bytesMoved() const;
    // Without recording, received() and requests() stay empty (the counters
    // still count): long runs keep no copy of every message.
    void setRecording(bool on);
    // The host's requests (no acknowledgements or error replies) received
    // so far, counted by class and sub-id, recording or not.
    std::map<std::pair<uint8_t, uint8_t>, std::size_t> requestCounts() const;

private:
    class Impl;
    Stack m_stack;
    uint16_t m_port = 0;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
