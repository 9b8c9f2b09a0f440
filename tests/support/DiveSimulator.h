#pragma once
// A scripted serial dive computer on the master side of a raw pseudo-terminal
// pair. The code under test opens slavePath() as its serial device; the
// simulator answers CSP or RUZ requests from a script (memory images, model
// code, versions, dive profiles) and records every request it receives.
// Fault knobs make it misbehave the way real cables and devices do.
//
// The simulator parses requests independently of the library's own frame
// code, so a fault in one is not mirrored by the other.

#include "DiveSimulatorRecords.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport {

class DiveSimulator {
public:
    enum class Protocol { Csp, Ruz };
    using Bytes = std::vector<uint8_t>;

    static constexpr std::size_t kMemorySize = 0x10000;
    // RUZ profile blocks: full blocks of this size, then a shorter last one.
    static constexpr std::size_t kProfileBlock = 32;

    struct Script {
        // CSP: reported by the identity query. RUZ: not used (the RUZ
        // identity lives in EEPROM bytes 36 to 41, see setRuzIdentity).
        uint8_t modelCode = 28;
        uint8_t softwareVersion[3] = {1, 2, 3};
        Bytes eeprom = Bytes(kMemorySize, 0);
        Bytes ram = Bytes(kMemorySize, 0);
        // RUZ dive profiles, answered to ReadFirstProfile / ReadNextProfile.
        std::vector<Bytes> profiles;

        // CSP: the four serial-number bytes at `offset` (35 or 36).
        void setCspSerial(unsigned offset, const uint8_t (&serial)[4]);
        // RUZ: model code, software version and the four serial bytes at
        // EEPROM addresses 36 to 41.
        void setRuzIdentity(uint8_t code, uint8_t software, const uint8_t (&serial)[4]);
    };

    struct Faults {
        // Answer nothing at all (requests are still recorded).
        bool silent = false;
        // Ignore this many requests, then answer normally.
        int ignoreRequests = 0;
        // CSP commands and memory writes: answer the next `errorReplies`
        // with `errorStatus` (commands) or second byte 1 (memory writes)
        // before answering properly. RUZ memory writes: count byte 0.
        int errorReplies = 0;
        uint8_t errorStatus = 5;
        // Send every reply twice.
        bool duplicateReplies = false;
        // Wait this long before each reply (late replies).
        int replyDelayMs = 0;
        // Keep every reply back until setFaults turns this off again: a
        // reply that comes exactly as late as the test wants, whatever the
        // machine's load. Requests behind the held one are read only after.
        bool holdReplies = false;
        // Memory and profile replies announce and carry this many bytes more
        // than they should.
        int oversizeBy = 0;
        // Memory-read replies announce and carry no data (count 0).
        bool emptyReads = false;
        // Memory-read replies echo a wrong address.
        bool wrongAddressEcho = false;
        // RUZ profiles: after every this many blocks, pause `profilePauseMs`
        // (0: no split).
        int profileSplitAfterBlocks = 0;
        int profilePauseMs = 0;
        // RUZ profiles: stop after this many blocks and never send the rest
        // (0: no cut).
        int profileCutAfterBlocks = 0;
        // RUZ profiles: send this block (1-based) with a wrong checksum, as
        // line noise would (0: none).
        int profileCorruptBlock = 0;
        // RUZ profiles: the answer to this profile request (1-based, first
        // and next requests counted together) has its first block damaged,
        // so that exchange fails while the device goes on (0: none).
        int profileFailAt = 0;
        // RUZ profiles: the answers to these profile requests (1-based,
        // counted as profileFailAt counts) carry no profile, as the
        // device's own end does, though the device has more.
        std::vector<int> profileEmptyAt;
    };

    struct Request {
        uint8_t id = 0;
        Bytes frame; // as received, checksum included
    };

    // One fault struck at one request, counted from 1 over the requests
    // received after strikeAt: the answer refused (CSP: an error status;
    // RUZ, whose answers have no error form: a damaged checksum), cut to
    // its first half, emptied of its data (a memory read of no bytes, a
    // profile of none, a record read without its record), not given to that
    // request nor to its repeats until another request comes, or the device
    // lost (it stops answering and its node goes away, as when unplugged).
    enum class Strike { None, Refused, Short, Nothing, Silent, Lost };

    DiveSimulator(Protocol protocol, Script script);
    ~DiveSimulator();

    DiveSimulator(const DiveSimulator&) = delete;
    DiveSimulator& operator=(const DiveSimulator&) = delete;

    // The device path of the slave side, for the serial port under test.
    const std::string& slavePath() const { return m_slavePath; }
    Protocol protocol() const { return m_protocol; }

    void setFaults(const Faults& faults);
    Faults faults() const;

    // Arms `kind` for the `at`-th request from now (Strike::None disarms).
    void strikeAt(std::size_t at, Strike kind);
    // Arms `kind` for the `nth` request with this id (CSP message id / RUZ
    // command) from now, wherever it falls.
    void strikeFirstOf(uint8_t id, Strike kind, std::size_t nth = 1);
    // Requests the strike met so far (a silent one counts each repeat it
    // left unanswered): the host waits out a time-out for each.
    std::size_t struckRequests() const;
    // Whether the strike changed what the device did: false when the struck
    // request had no answer it could change (a status without data to take
    // away, a request the device leaves unanswered anyway).
    bool strikeApplied() const;
    // Whether the device was lost by a strike.
    bool lostByStrike() const;
    // Whether the line carries nothing to either end: no request waits to be
    // read or is being answered, and every answer byte has been taken by the
    // host's side. `stamp` then says how far the line has got (the bytes it
    // moved): two quiet looks with the same stamp saw one quiet spell, in
    // which a host that waits for an answer waits for nothing.
    bool lineQuiet(uint64_t& stamp) const;
    // The script with the memory as the device holds it now: what a device
    // plugged in again answers.
    Script scriptNow() const;

    // Unplugging: stops answering and closes the master side, so the slave
    // side hangs up and its device node goes away.
    void unplug();

    std::vector<Request> requests() const;
    // Requests received with this id (CSP message id / RUZ command).
    std::vector<Request> requests(uint8_t id) const;
    std::size_t requestCount() const;
    void clearRequests();
    // Frames whose checksum was wrong.
    int badFrames() const;
    // Waits (bounded) until at least `count` requests were received.
    bool waitForRequests(std::size_t count, int timeoutMs = 5000) const;

    // Current memory contents (to check writes).
    Bytes eeprom() const;
    // The last date and time set (the 7 data bytes), empty when never set.
    Bytes clockBytes() const;
    // CSP settings written by the write commands, by message id.
    Bytes lastWrite(uint8_t id) const;

    // Scripted answer of a CSP settings read, by message id: sets that
    // record of the store (50: the answer of alarms without a record).
    void setCspReadAnswer(uint8_t id, const Bytes& data);
    // The CSP settings records (a read answers what a write stored) and the
    // log of every CSP command (DiveSimulatorRecords.cpp).
    CspRecordStore& records() { return m_records; }
    const CspRecordStore& records() const { return m_records; }

    // ---- line pace and counters ----
    // 115200 baud with 8 data bits, no parity and 1 stop bit: ten bit times a
    // byte.
    static constexpr std::size_t kRate115200 = 11520;
    // Paces the line at `bytesPerSecond` over both directions together, as a
    // serial line on which host and device take turns: a chunk received
    // holds the line for its size at that rate before it is handled, and a
    // reply leaves piece by piece no faster than the rate, behind whatever
    // the line still carries. 0 (the default) turns it off.
    void setThrottle(std::size_t bytesPerSecond);
    // A device has a processor of its own: its replies do not wait for the
    // host's threads. On a loaded machine this thread's wake-ups would (a
    // reply's last piece late, a request read late), and the lateness would
    // count as the host's. Runs the thread at a real-time priority where the
    // process may (it sleeps but for the few microseconds of each piece);
    // false where it may not.
    bool runAsOwnProcessor();
    // Bytes moved over the line in both directions since the simulator
    // started (counted whether or not the line is paced).
    uint64_t bytesMoved() const;
    // Where a paced line's time went besides its bytes, in seconds since the
    // simulator started: `idle`, the line free between the end of what it
    // carried and the next bytes from the host (the host's turn-around,
    // with this thread's own wake-up on them); `late`, this thread's wake-ups
    // that put a reply's last piece on the line after its time.
    struct LineTimes {
        double idle = 0;
        double late = 0;
    };
    LineTimes lineTimes() const;
    // The seconds of [from, to) in which the paced line carried bytes, in
    // either direction; 0 on a line that is not paced. A host's pause is
    // wire time only where the line carried nothing during it.
    double busySeconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;

private:
    void run();
    void feed(uint8_t byte);
    void handleCsp(const Bytes& frame);
    void handleRuz(const Bytes& frame);
    void sendFrames(std::vector<Bytes> frames);
    // The strike due for this request, if any (simulator thread only);
    // Strike::None when the request goes unstruck.
    Strike strikeFor(const Bytes& frame);
    // The answer as the pending strike changes it; false when it cannot.
    bool strikeAnswer(std::vector<Bytes>& frames);
    // `followsOn`: the bytes go on the line right behind what it carried
    // last (paced lines only), else from now at the earliest.
    void writeAll(const Bytes& bytes, bool followsOn);
    bool takeErrorReply();
    bool shouldIgnore();

    Protocol m_protocol;
    std::atomic<int> m_master{-1};
    int m_slave = -1;
    std::string m_slavePath;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    Script m_script;
    Faults m_faults;
    std::vector<Request> m_requests;
    int m_badFrames = 0;
    Bytes m_clock;
    std::vector<Bytes> m_lastWrites = std::vector<Bytes>(256);
    CspRecordStore m_records;
    Strike m_strike = Strike::None;
    std::size_t m_strikeAt = 0;
    // Only requests of this id count towards m_strikeAt (-1: all).
    int m_strikeId = -1;
    std::size_t m_sinceStrikeSet = 0;
    std::size_t m_struck = 0;
    bool m_strikeApplied = false;
    bool m_lostByStrike = false;
    Bytes m_silentFrame;
    // The strike that changes the answer being made (simulator thread only).
    Strike m_answerStrike = Strike::None;
    std::size_t m_nextProfile = 0;
    int m_profileAnswers = 0;

    // Request being received (simulator thread only).
    Bytes m_pending;

    std::atomic<bool> m_running{false};
    // Held by the simulator's thread from a read of the line until the
    // answer to what it read is written (lineQuiet's look waits for none).
    mutable std::mutex m_turnLock;
    // Reads of the master that found nothing to read (simulator thread;
    // changed under m_lock, so settle() can wait on m_changed).
    std::atomic<uint64_t> m_emptyReads{0};
    // Waits (bounded) until every byte the library wrote to the line before
    // the call has been read and recorded, so a count taken after a task
    // ended is complete.
    void settle() const;
    // Counts `size` bytes received and, on a paced line, holds the line for
    // them behind what it still carries; returns when they have moved
    // (simulator thread only).
    void occupyLine(std::size_t size);
    // Waits until `until` or until the simulator stops.
    void sleepUntil(std::chrono::steady_clock::time_point until);
    std::atomic<std::size_t> m_throttle{0};
    std::atomic<uint64_t> m_bytesMoved{0};
    std::chrono::steady_clock::time_point m_lineFree{}; // simulator thread only
    std::atomic<int64_t> m_idleNs{0};
    std::atomic<int64_t> m_lateNs{0};
    // The spans in which the paced line carried bytes, in time order (they
    // never overlap: the line carries one thing at a time).
    void noteBusy(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
    mutable std::mutex m_busyLock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> m_busy;
    std::thread m_thread;
};

} // namespace TestSupport
