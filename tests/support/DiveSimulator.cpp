/*
 * Simulates a dive computer on a pseudo-terminal, so host code can talk to it through the slave
 * device path in one of two framed protocols (Csp or Ruz), each frame ending in an XOR checksum.
 * The constructor starts a thread that reads the master end and can pace bytes to a set rate. It
 * assembles frames in feed(), records them, and answers through handleCsp or handleRuz and then
 * sendFrames from the script's memories, profiles and the record store. Fault settings and
 * one-shot strikes, set from the test thread, change or withhold answers. Shared state is guarded
 * by m_lock, m_turnLock keeps descriptor closing apart from a read turn, and settle() makes the
 * request accessors include every byte already written.
 */
#include "DiveSimulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace TestSupport {

namespace {

using Bytes = DiveSimulator::Bytes;

// XOR of the first count bytes, clipped to the buffer's size, so an empty buffer or count 0 gives
// 0; for example {0x0F, 0x01} gives 0x0E.
uint8_t xorOf(const Bytes& bytes, std::size_t count)
{
    uint8_t sum = 0;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i)
        sum ^= bytes[i];
    return sum;
}

// The XOR of everything already in the frame is appended, so the XOR over the whole finished frame
// is zero; feed() checks incoming frames against the same rule.
void appendChecksum(Bytes& frame)
{
    frame.push_back(xorOf(frame, frame.size()));
}

// CSP request ids whose reply is a one-byte command status.
bool isCspStatusCommand(uint8_t id)
{
    return id == 16 || id == 32 || id == 58;
}

} // namespace

// std::copy does not grow the vector, so eeprom must already hold offset + 4 bytes when this is
// called.
void DiveSimulator::Script::setCspSerial(unsigned offset, const uint8_t (&serial)[4])
{
    std::copy(serial, serial + 4, eeprom.begin() + offset);
}

// Identity goes to eeprom bytes 36 and 37 and the serial to 38..41, so eeprom must already hold at
// least 42 bytes.
void DiveSimulator::Script::setRuzIdentity(uint8_t code, uint8_t software,
                                           const uint8_t (&serial)[4])
{
    eeprom[36] = code;
    eeprom[37] = software;
    std::copy(serial, serial + 4, eeprom.begin() + 38);
}

// Both memories are resized to exactly kMemorySize (zero-filled when short), so every later
// address taken modulo kMemorySize lands inside them.
DiveSimulator::DiveSimulator(Protocol protocol, Script script)
    : m_protocol(protocol), m_script(std::move(script))
{
    m_script.eeprom.resize(kMemorySize, 0);
    m_script.ram.resize(kMemorySize, 0);
    // openpty writes the slave device's path here; the host under test opens that path.
    char name[256] = {};
    int master = -1;
    if (::openpty(&master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("DiveSimulator: openpty failed");
    m_master = master;
    m_slavePath = name;
    // Raw both ways: no echo, no line editing, no CR/LF translation.
    termios raw{};
    ::tcgetattr(m_slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Set before the thread starts, because run() loops only while it is true; the master was made
    // non-blocking just before so that an idle read returns EAGAIN instead of blocking.
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

DiveSimulator::~DiveSimulator()
{
    // unplug() closes both ends and sets them to -1, so this check normally finds nothing left to
    // close.
    unplug();
    if (m_slave >= 0)
        ::close(m_slave);
}

// A second call finds the thread already joined and both descriptors at -1, and so does nothing
// more.
void DiveSimulator::unplug()
{
    {
        // Under the lock, so a wait that has just found it running does not
        // miss the wake-up.
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Taken so that lineQuiet(), which polls both ends under this lock, never sees a descriptor
    // while it is being closed.
    std::lock_guard<std::mutex> turn(m_turnLock);
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    // Without our own slave descriptor the device node can go away too.
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}

// The whole fault set is replaced, so counters such as ignoreRequests and errorReplies restart
// from the values given; the notify wakes a reply held by holdReplies or paused by a delay.
void DiveSimulator::setFaults(const Faults& faults)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_faults = faults;
    }
    m_changed.notify_all();
}

// A copy is returned, so a handler works from one snapshot and a change made during a reply
// affects only later ones.
DiveSimulator::Faults DiveSimulator::faults() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_faults;
}

// settle() runs first, so requests whose bytes the host wrote before this call are included.
std::vector<DiveSimulator::Request> DiveSimulator::requests() const
{
    settle();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::vector<DiveSimulator::Request> DiveSimulator::requests(uint8_t id) const
{
    settle();
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Request> out;
    for (const auto& request : m_requests)
        if (request.id == id)
            out.push_back(request);
    return out;
}

std::size_t DiveSimulator::requestCount() const
{
    settle();
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size();
}

// Only the request log is cleared; bad-frame and strike counters keep their values.
void DiveSimulator::clearRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
}

int DiveSimulator::badFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_badFrames;
}

// Unlike requests(), this does not settle; it returns false if fewer than count requests were
// logged before the timeout, and it is woken by feed() after each logged frame.
bool DiveSimulator::waitForRequests(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

DiveSimulator::Bytes DiveSimulator::eeprom() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_script.eeprom;
}

DiveSimulator::Bytes DiveSimulator::clockBytes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clock;
}

// Holds the payload that handleCsp last stored for this id; ids it never stored give whatever the
// slot holds.
DiveSimulator::Bytes DiveSimulator::lastWrite(uint8_t id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastWrites[id];
}

void DiveSimulator::setCspReadAnswer(uint8_t id, const Bytes& data)
{
    m_records.setReadAnswer(id, data);
}

void DiveSimulator::settle() const
{
    // A read of the master that finds nothing has first waited for the line
    // to hand over whatever the slave side had written (the kernel flushes
    // the pending input before it answers "no data"). Two such reads after
    // this point mean one began after it: every byte written before this
    // call has then been read and recorded.
    const uint64_t seen = m_emptyReads.load();
    // The ten-second cap and the running check mean a stopped simulator never blocks the caller;
    // nothing tells a timeout apart from success.
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, std::chrono::seconds(10),
                       [&] { return m_emptyReads.load() >= seen + 2 || !m_running; });
}

// Each pass polls for at most 5 ms, then reads under m_turnLock; data is paced and fed byte by
// byte, and anything else counts as an empty read for settle().
void DiveSimulator::run()
{
    // A longer burst is taken over several passes; frames still assemble across reads because
    // m_pending persists between calls to feed().
    uint8_t buffer[512];
    while (m_running) {
        // Read whether or not the poll saw data, so that an empty read (the
        // mark settle() waits for) comes at least every poll period.
        pollfd p{m_master, POLLIN, 0};
        ::poll(&p, 1, 5);
        std::unique_lock<std::mutex> turn(m_turnLock);
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            // The bytes are handled once they would have arrived.
            occupyLine(static_cast<std::size_t>(n));
            // A Lost strike clears m_running inside feed(), so the bytes after the struck frame in
            // this buffer are never fed.
            for (ssize_t i = 0; i < n && m_running; ++i)
                feed(buffer[i]);
            continue;
        }
        // The turn is released on every path without data, so lineQuiet() can take it while this
        // thread waits or sleeps.
        turn.unlock();
        if (n < 0 && errno == EINTR)
            continue;
        // Only EAGAIN means an open line with nothing to read; a zero-length read or any other
        // error is treated as a hang-up.
        const bool hangUp = !(n < 0 && errno == EAGAIN);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Incremented under m_lock so that a settle() that has just checked its condition
            // cannot miss this notify before it waits.
            ++m_emptyReads;
        }
        m_changed.notify_all();
        // Without a reader on the slave side the read fails at once: wait
        // for one instead of spinning.
        if (hangUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only a Lost strike closes the ends here; after a normal unplug() that method closes them
    // itself once the join returns.
    if (lostByStrike()) {
        // Gone as a pulled cable goes: the line hangs up and its node with it.
        std::lock_guard<std::mutex> turn(m_turnLock);
        ::close(m_master);
        m_master = -1;
        ::close(m_slave);
        m_slave = -1;
    }
}

// Bytes collect in m_pending until the protocol's length rule says a frame is complete; the
// frame's checksum is then checked, and the frame is logged, checked against strikes and faults,
// and answered.
void DiveSimulator::feed(uint8_t byte)
{
    m_pending.push_back(byte);
    std::size_t needed = 0;
    if (m_protocol == Protocol::Csp) {
        if (m_pending.size() < 3)
            return;
        // Csp frames carry their payload length in byte 2: three header bytes, the payload and a
        // checksum, so a length of 3 needs 7 bytes.
        needed = 3u + m_pending[2] + 1u;
    } else {
        switch (m_pending[0]) {
        case 5:
            needed = 5;
            break;
        case 6:
            if (m_pending.size() < 4)
                return;
            // A Ruz write carries its data count in byte 3: a count of 2 needs 4 + 2 + 1 = 7
            // bytes.
            needed = 4u + m_pending[3] + 1u;
            break;
        case 7:
        case 8:
        case 9:
            needed = 3;
            break;
        default:
            // Not a request start (for example the lone checksum byte the
            // host sends for a command without a request form).
            m_pending.clear();
            return;
        }
    }
    if (m_pending.size() < needed)
        return;

    Bytes frame;
    // Swapping leaves m_pending empty, ready for the next frame whatever happens to this one.
    frame.swap(m_pending);
    // A checksum mismatch is counted and the frame is dropped unlogged and unanswered.
    if (xorOf(frame, frame.size() - 1) != frame.back()) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_badFrames;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(Request{frame[0], frame});
    }
    // Logged whether or not it is answered.
    if (m_protocol == Protocol::Csp)
        m_records.log(frame[0], frame.data() + 3, frame[2]);
    m_changed.notify_all();
    // The strike is decided only after logging, so struck requests still appear in requests().
    const Strike strike = strikeFor(frame);
    if (strike == Strike::Lost || strike == Strike::Silent)
        return;
    // shouldIgnore() runs only for requests that are not struck, so an ignoreRequests count is
    // used up only by those; the record store is asked only when no fault ignores the request.
    if (shouldIgnore() || (m_protocol == Protocol::Csp && m_records.unanswered(frame[0], frame.data() + 3, frame[2])))
        return;
    // Carries a Refused, Short or Nothing strike to strikeAnswer(); it is reset afterwards so that
    // a handler which sends nothing leaves no strike for a later answer.
    m_answerStrike = strike;
    if (m_protocol == Protocol::Csp)
        handleCsp(frame);
    else
        handleRuz(frame);
    m_answerStrike = Strike::None;
}

// Counting starts at 1 from this call, because strikeFor() pre-increments m_sinceStrikeSet: at = 1
// strikes the very next request; the applied flag, struck count and saved silent frame are
// cleared.
void DiveSimulator::strikeAt(std::size_t at, Strike kind)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_strike = kind;
    m_strikeAt = at;
    m_strikeId = -1;
    m_sinceStrikeSet = 0;
    m_struck = 0;
    m_strikeApplied = false;
    m_silentFrame.clear();
}

// Only requests with this id are counted, so the nth of them is struck.
void DiveSimulator::strikeFirstOf(uint8_t id, Strike kind, std::size_t nth)
{
    strikeAt(nth, kind);
    std::lock_guard<std::mutex> guard(m_lock);
    m_strikeId = id;
}

std::size_t DiveSimulator::struckRequests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_struck;
}

bool DiveSimulator::strikeApplied() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strikeApplied;
}

bool DiveSimulator::lostByStrike() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lostByStrike;
}

// Returns false when the reader holds the turn, the simulator has stopped, either end is closed,
// the poll fails, or either end has input waiting; otherwise it stores the byte count so a caller
// can compare two quiet moments.
bool DiveSimulator::lineQuiet(uint64_t& stamp) const
{
    std::unique_lock<std::mutex> turn(m_turnLock, std::try_to_lock);
    if (!turn.owns_lock() || !m_running)
        return false;
    // A look for input first hands over what the other end wrote and the
    // kernel still holds on its way (as a read does, see settle()), so bytes
    // in flight count as bytes on the line.
    pollfd ends[2] = {{m_master.load(), POLLIN, 0}, {m_slave, POLLIN, 0}};
    if (ends[0].fd < 0 || ends[1].fd < 0 || ::poll(ends, 2, 0) < 0)
        return false;
    if ((ends[0].revents | ends[1].revents) & POLLIN)
        return false;
    stamp = m_bytesMoved.load();
    return true;
}

DiveSimulator::Script DiveSimulator::scriptNow() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_script;
}

// Example with strikeAt(2, Silent): request 1 passes, request 2 is silenced and saved, and a third
// identical request is silenced too, while a different one disarms the strike and passes. Lost
// clears m_running, which ends run(). Refused, Short and Nothing are returned for strikeAnswer()
// and disarmed here.
DiveSimulator::Strike DiveSimulator::strikeFor(const Bytes& frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_strike == Strike::None)
        return Strike::None;
    // Requests of other ids pass, except behind a silence already struck,
    // which any other request ends.
    if (m_strikeId >= 0 && frame[0] != m_strikeId && m_silentFrame.empty())
        return Strike::None;
    // Once a silence has been struck, requests of other ids also reach this count, and, being past
    // m_strikeAt with different bytes, they end the silence.
    const std::size_t number = ++m_sinceStrikeSet;
    if (m_strike == Strike::Silent && number > m_strikeAt) {
        // The host asking again for the same thing meets the same silence.
        if (frame == m_silentFrame) {
            ++m_struck;
            return Strike::Silent;
        }
        m_strike = Strike::None;
        return Strike::None;
    }
    if (number != m_strikeAt)
        return Strike::None;
    const Strike strike = m_strike;
    switch (strike) {
    case Strike::Lost:
        m_lostByStrike = true;
        m_strikeApplied = true;
        m_running = false;
        m_strike = Strike::None;
        break;
    case Strike::Silent:
        m_silentFrame = frame;
        m_strikeApplied = true;
        ++m_struck;
        break;
    default:
        m_strike = Strike::None;
        break;
    }
    return strike;
}

// Only the first frame decides the id and the form; the strike is consumed whether or not it can
// be applied, and only an applied one is counted.
bool DiveSimulator::strikeAnswer(std::vector<Bytes>& frames)
{
    const Strike strike = m_answerStrike;
    m_answerStrike = Strike::None;
    if (strike == Strike::None || frames.empty() || frames.front().size() < 2)
        return false;
    Bytes first = frames.front();
    const uint8_t id = first[0];
    switch (strike) {
    case Strike::Refused:
        if (m_protocol == Protocol::Ruz) {
            // Ruz has no error form, so the checksum is inverted and the host sees a corrupt
            // frame.
            frames.front().back() ^= 0xFF;
            break;
        }
        // A command's status says it failed; any other answer has its
        // second byte set, the memory write's error form.
        if (first.size() == 5 && first[2] == 1)
            first[3] = first[3] == 5 ? 6 : 5;
        else
            first[1] = 1;
        // The old checksum is dropped and recomputed over the edited bytes, so the refusal itself
        // arrives with a valid checksum.
        first.pop_back();
        appendChecksum(first);
        frames.front() = first;
        break;
    case Strike::Short: {
        Bytes all;
        for (const Bytes& f : frames)
            all.insert(all.end(), f.begin(), f.end());
        // All frames are joined and cut to the first half, rounded down: two 7-byte frames become
        // one 7-byte block.
        all.resize(all.size() / 2);
        frames = {all};
        break;
    }
    case Strike::Nothing: {
        Bytes empty;
        if (m_protocol == Protocol::Csp) {
            // A Csp read reply is 7 + count bytes, so more than 7 means it carried data; it
            // becomes the same echo with count 0.
            if ((id == 2 || id == 5) && first.size() > 7)
                empty = {id, 0, 3, first[3], first[4], 0};
            else if (id != 2 && id != 5 && first.size() > 5)
                empty = {id, 0, 0};
        } else if (id == 5 && first.size() > 5) {
            empty = {5, first[1], first[2], 0};
        } else if ((id == 8 || id == 9) && !(frames.size() == 1 && first[1] == 0)) {
            empty = {id, 0};
        }
        // No empty form exists, for example for a one-byte status reply, so the answer goes out
        // unchanged.
        if (empty.empty())
            return false;
        appendChecksum(empty);
        frames = {empty};
        break;
    }
    default:
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_strikeApplied = true;
    ++m_struck;
    return true;
}

// While silent is set every request is ignored; otherwise ignoreRequests counts down by one per
// ignored request.
bool DiveSimulator::shouldIgnore()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_faults.silent)
        return true;
    if (m_faults.ignoreRequests > 0) {
        --m_faults.ignoreRequests;
        return true;
    }
    return false;
}

// Each call uses up one error reply until the count reaches zero.
bool DiveSimulator::takeErrorReply()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_faults.errorReplies <= 0)
        return false;
    --m_faults.errorReplies;
    return true;
}

void DiveSimulator::handleCsp(const Bytes& frame)
{
    const uint8_t id = frame[0];
    const uint8_t length = frame[2];
    const uint8_t* data = frame.data() + 3;
    // faults() takes m_lock, and std::mutex is not recursive, so this snapshot is taken before any
    // case locks it; takeErrorReply() is likewise called outside the case locks.
    const Faults f = faults();
    Bytes reply;

    switch (id) {
    case 15: {
        std::lock_guard<std::mutex> guard(m_lock);
        reply = {15, 0, 4, m_script.modelCode, m_script.softwareVersion[0],
                 m_script.softwareVersion[1], m_script.softwareVersion[2]};
        break;
    }
    case 2:
    case 5: {
        if (length < 3)
            return;
        // Address in bytes 0 and 1, high byte first; count in byte 2.
        unsigned address = (data[0] << 8) | data[1];
        unsigned count = data[2];
        if (f.emptyReads)
            count = 0;
        // Capped at 252 so that the length byte 3 + count still fits: a count of 250 with
        // oversizeBy 10 becomes 252, giving length 255.
        count = std::min(255u - 3u, count + static_cast<unsigned>(f.oversizeBy));
        // The shifted address is both echoed and used to read memory below.
        if (f.wrongAddressEcho)
            address = (address + 1) & 0xFFFF;
        reply = {id, 0, static_cast<uint8_t>(3 + count), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address), static_cast<uint8_t>(count)};
        std::lock_guard<std::mutex> guard(m_lock);
        // Request id 2 reads ram and 5 reads eeprom; addresses wrap modulo kMemorySize.
        const Bytes& memory = id == 2 ? m_script.ram : m_script.eeprom;
        for (unsigned i = 0; i < count; ++i)
            reply.push_back(memory[(address + i) % kMemorySize]);
        break;
    }
    case 6: {
        if (length < 3)
            return;
        const unsigned address = (data[0] << 8) | data[1];
        // The count is clipped to the data actually sent: data[2] = 10 with a payload length of 7
        // writes 4 bytes.
        const unsigned count = std::min<unsigned>(data[2], length - 3u);
        // An error reply leaves eeprom untouched and sets the reply's second byte to 1.
        const bool error = takeErrorReply();
        if (!error) {
            std::lock_guard<std::mutex> guard(m_lock);
            for (unsigned i = 0; i < count; ++i)
                m_script.eeprom[(address + i) % kMemorySize] = data[3 + i];
        }
        reply = {6, static_cast<uint8_t>(error ? 1 : 0), 3, data[0], data[1], data[2]};
        break;
    }
    case 48: case 49: case 50: case 51: case 52:
    case 53: case 54: case 55: case 56: case 57:
        // Odd ids in this range keep their payload as the last write; the record store then builds
        // the reply or declines, and a declined request gets no answer.
        if (id % 2) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lastWrites[id] = Bytes(data, data + length);
        }
        if (!m_records.answer(id, data, length, reply))
            return;
        break;
    case 64: {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastWrites[id] = Bytes(data, data + length);
        reply = {id, 0, 1, 1};
        break;
    }
    default:
        if (!isCspStatusCommand(id))
            return; // unknown request: a real device stays silent
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lastWrites[id] = Bytes(data, data + length);
        }
        // A failed command answers with the configured errorStatus, and none of its side effects
        // (clock, dive mode) happen.
        if (takeErrorReply()) {
            reply = {id, 0, 1, f.errorStatus};
        } else {
            if (id == 16) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_clock = Bytes(data, data + length);
            }
            if (id == 58 && length > 0)
                m_records.storeDiveMode(data[0]);
            reply = {id, 0, 1, 1};
        }
        break;
    }
    appendChecksum(reply);
    sendFrames({reply});
}

void DiveSimulator::handleRuz(const Bytes& frame)
{
    const uint8_t command = frame[0];
    const Faults f = faults();
    std::vector<Bytes> frames;

    switch (command) {
    case 5: {
        // Same address and count layout as Csp, but Ruz reads only eeprom, and the count is capped
        // at 255 because it is the reply's count byte.
        unsigned address = (frame[1] << 8) | frame[2];
        unsigned count = frame[3];
        if (f.emptyReads)
            count = 0;
        count = std::min(255u, count + static_cast<unsigned>(f.oversizeBy));
        if (f.wrongAddressEcho)
            address = (address + 1) & 0xFFFF;
        Bytes reply = {5, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                       static_cast<uint8_t>(count)};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (unsigned i = 0; i < count; ++i)
                reply.push_back(m_script.eeprom[(address + i) % kMemorySize]);
        }
        appendChecksum(reply);
        frames.push_back(reply);
        break;
    }
    case 6: {
        const unsigned address = (frame[1] << 8) | frame[2];
        // feed() waited for exactly count data bytes, so frame[4 + i] stays inside the frame.
        const unsigned count = frame[3];
        const bool error = takeErrorReply();
        if (!error) {
            std::lock_guard<std::mutex> guard(m_lock);
            for (unsigned i = 0; i < count; ++i)
                m_script.eeprom[(address + i) % kMemorySize] = frame[4 + i];
        }
        // Echoes the address, with count 0 standing for a failed write.
        Bytes reply = {6, frame[1], frame[2], static_cast<uint8_t>(error ? 0 : count)};
        appendChecksum(reply);
        frames.push_back(reply);
        break;
    }
    case 7:
        // Sent exactly as built, without appendChecksum.
        frames.push_back({7, 0xA5, 0xA2});
        break;
    case 8:
    case 9: {
        Bytes profile;
        int answer = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Every 8 or 9 answer is numbered from 1; profileEmptyAt lists the numbers that get an
            // empty profile. Command 8 restarts at the first profile and 9 continues, and past the
            // last profile the answer is empty.
            answer = ++m_profileAnswers;
            if (command == 8)
                m_nextProfile = 0;
            const auto& emptied = m_faults.profileEmptyAt;
            if (m_nextProfile < m_script.profiles.size() &&
                std::find(emptied.begin(), emptied.end(), answer) == emptied.end())
                profile = m_script.profiles[m_nextProfile];
            ++m_nextProfile;
        }
        std::size_t offset = 0;
        int blocks = 0;
        // A do-while, so an empty profile still sends one block with length 0. Each block is the
        // command, a length byte, up to kProfileBlock bytes of data and a checksum.
        do {
            std::size_t count = std::min(kProfileBlock, profile.size() - offset);
            Bytes block = {command, 0};
            block.insert(block.end(), profile.begin() + offset, profile.begin() + offset + count);
            offset += count;
            for (int i = 0; i < f.oversizeBy; ++i)
                block.push_back(0xEE);
            block[1] = static_cast<uint8_t>(count + f.oversizeBy);
            appendChecksum(block);
            ++blocks;
            // profileCorruptBlock names a block by its 1-based number within each answer;
            // profileFailAt corrupts the first block of the answer with that number.
            if (blocks == f.profileCorruptBlock || (blocks == 1 && answer == f.profileFailAt))
                block.back() ^= 0xFF;
            frames.push_back(block);
            // A cut answer stops here, before any closing empty block.
            if (f.profileCutAfterBlocks > 0 && blocks == f.profileCutAfterBlocks)
                break;
            // A profile that fills its last block exactly ends with an empty
            // block, so the host always sees a short one at the end.
            if (offset == profile.size() && count == kProfileBlock) {
                Bytes end = {command, 0};
                appendChecksum(end);
                frames.push_back(end);
            }
        } while (offset < profile.size());
        break;
    }
    default:
        return;
    }
    sendFrames(frames);
}

// Strikes are applied first, then the reply delay and any hold, then the frames are written, with
// optional pauses and duplicates.
void DiveSimulator::sendFrames(std::vector<Bytes> frames)
{
    strikeAnswer(frames);
    const Faults f = faults();
    auto pause = [this](int ms) {
        if (ms <= 0)
            return;
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !m_running; });
    };
    // The device answers as soon as the request is in: unless a fault holds
    // it back, the reply follows the request on the line without a gap,
    // however late this thread woke.
    bool followsOn = f.replyDelayMs <= 0;
    pause(f.replyDelayMs);
    {
        std::unique_lock<std::mutex> guard(m_lock);
        followsOn = followsOn && !m_faults.holdReplies;
        // Waits for as long as holdReplies stays set; setFaults() clearing it or unplug() wakes
        // it.
        m_changed.wait(guard, [this] { return !m_faults.holdReplies || !m_running; });
    }
    for (std::size_t i = 0; i < frames.size() && m_running; ++i) {
        // Ruz only: after every profileSplitAfterBlocks frames the line pauses, and the next
        // frame's timing restarts from now instead of following on.
        if (m_protocol == Protocol::Ruz && f.profileSplitAfterBlocks > 0 &&
            i > 0 && i % static_cast<std::size_t>(f.profileSplitAfterBlocks) == 0 && f.profilePauseMs > 0) {
            pause(f.profilePauseMs);
            followsOn = false;
        }
        writeAll(frames[i], followsOn);
        followsOn = true;
        // The copy follows the frame with no gap.
        if (f.duplicateReplies)
            writeAll(frames[i], true);
    }
}

// Paces the bytes at the throttle rate in 16-byte pieces and adds any lateness of the last piece
// to m_lateNs; without a rate all bytes are written at once.
void DiveSimulator::writeAll(const Bytes& bytes, bool followsOn)
{
    m_bytesMoved += bytes.size();
    const std::size_t rate = m_throttle.load();
    // On a paced line each piece leaves when its last byte would have: the
    // pieces of one reply follow each other without a gap, so the reply
    // ends on time however late a single wake-up was.
    constexpr std::size_t kPiece = 16;
    // A follow-on reply starts when the line last became free, even if that is already past, so it
    // sits back to back with the request. Otherwise it cannot start before now.
    const auto start = followsOn ? m_lineFree : std::max(std::chrono::steady_clock::now(), m_lineFree);
    if (rate > 0)
        noteBusy(start, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(double(bytes.size()) / double(rate))));
    std::size_t done = 0;
    while (done < bytes.size() && m_running) {
        std::size_t end = bytes.size();
        if (rate > 0) {
            end = std::min(bytes.size(), done + kPiece);
            // Each piece leaves when its last byte would have: at 1000 bytes/s a 40-byte reply
            // goes out at start + 16, 32 and 40 ms.
            m_lineFree = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(double(end) / double(rate)));
            sleepUntil(m_lineFree);
        }
        if (rate > 0 && end == bytes.size()) {
            const auto late = std::chrono::steady_clock::now() - m_lineFree;
            if (late.count() > 0)
                m_lateNs += std::chrono::duration_cast<std::chrono::nanoseconds>(late).count();
        }
        while (done < end && m_running) {
            const ssize_t n = ::write(m_master, bytes.data() + done, end - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                return;
            }
        }
    }
}

// With a rate set, received bytes hold the line for size / rate seconds from the later of now and
// the end of the last traffic, and the thread sleeps until then: 96 bytes at 9600 bytes/s take 10
// ms.
void DiveSimulator::occupyLine(std::size_t size)
{
    m_bytesMoved += size;
    const std::size_t rate = m_throttle.load();
    if (rate == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The gap is counted as idle only once the line has carried paced traffic, since m_lineFree
    // starts at the clock's zero point.
    if (m_lineFree != std::chrono::steady_clock::time_point{} && now > m_lineFree)
        m_idleNs += std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_lineFree).count();
    const auto start = std::max(now, m_lineFree);
    m_lineFree = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(double(size) / double(rate)));
    noteBusy(start, m_lineFree);
    sleepUntil(m_lineFree);
}

void DiveSimulator::noteBusy(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    std::lock_guard<std::mutex> guard(m_busyLock);
    m_busy.emplace_back(from, to);
}

// Adds the part of each recorded span that lies inside [from, to]: a span from 1 s to 3 s and a
// window from 2 s to 5 s add 1 s.
double DiveSimulator::busySeconds(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) const
{
    std::lock_guard<std::mutex> guard(m_busyLock);
    std::chrono::steady_clock::duration busy{};
    for (const auto& span : m_busy) {
        const auto start = std::max(span.first, from);
        const auto end = std::min(span.second, to);
        if (end > start)
            busy += end - start;
    }
    return std::chrono::duration<double>(busy).count();
}

// Returns at until, or earlier when a notify finds the simulator stopped, so unplug() never waits
// out a long pacing delay.
void DiveSimulator::sleepUntil(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_until(guard, until, [this] { return !m_running; });
}

// Zero turns pacing off; the rate is read once per read or write, so a change takes effect from
// the next one.
void DiveSimulator::setThrottle(std::size_t bytesPerSecond)
{
    m_throttle.store(bytesPerSecond);
}

// Asks for real-time FIFO scheduling at priority 1; if the system refuses, this returns false and
// the thread keeps its previous policy.
bool DiveSimulator::runAsOwnProcessor()
{
    sched_param param{};
    param.sched_priority = 1;
    return ::pthread_setschedparam(m_thread.native_handle(), SCHED_FIFO, &param) == 0;
}

uint64_t DiveSimulator::bytesMoved() const
{
    return m_bytesMoved.load();
}

// Converts the nanosecond idle and lateness totals to seconds.
DiveSimulator::LineTimes DiveSimulator::lineTimes() const
{
    LineTimes times;
    times.idle = double(m_idleNs.load()) / 1e9;
    times.late = double(m_lateNs.load()) / 1e9;
    return times;
}

} // namespace TestSupport
