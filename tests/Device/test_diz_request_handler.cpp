// The device request handler and the path request acknowledgement against the
// DIZ simulator over the local TCP link: markup path requests the device
// sends on its own, answered with acknowledgements, error replies or a
// response in pieces.
#include "DizTaskFixture.h"

#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizRequestHandler.h"

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tests_Device_test_diz_request_handler {
using namespace DeviceTests;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the device request handler end to end: a simulator plays the device over the local link,
// sends path-class requests and records every message the host sends back. A small test codec for
// a markup format turns an 8-byte header plus [id][size][data] chunks into "id=data" lines and
// back, counting its decodes and encodes through shared stats so a test can tell whether a request
// reached decoding. A recorder serves as the request callback, and a background acker plays the
// device's side of multi-piece responses. Each test starts the handler through the fixture, sends
// requests, then checks replies, pieces, callback calls and log lines. kPath is the class the
// handler serves, logged by the host as id 18 when no handler is registered.
constexpr uint8_t kPath = 18;
// Flags of a normal device request: sent by the device and asking for an acknowledgement; rows
// that drop either bit are not served.
constexpr uint8_t kRequestFlags = DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK;

// ---- A small markup format and its codec --------------------------------------
//
// A message is the 8-byte header ("ZBEM", 1, 0, 0, 0) and chunks of
// [id][size][data] with id and size below 0xFF; its text is one line
// "id=data" per chunk. Only ids in the loaded descriptor set are known.

struct TestDescriptors : Vuduzudad::MarkupDescriptorSet {
    // Chunk ids the codec accepts once this set is loaded; size() reports their count, and the
    // empty-set row of the start test expects starting on a set without ids to fail.
    std::set<uint8_t> ids;
    std::size_t size() const override { return ids.size(); }
};

// A descriptor set of another codec.
struct ForeignDescriptors : Vuduzudad::MarkupDescriptorSet {
    // Not a TestDescriptors, so the dynamic cast in TestCodec::loadDescriptors yields null and the
    // load fails even though the size is 3.
    std::size_t size() const override { return 3; }
};

using Chunks = std::vector<std::pair<uint8_t, std::string>>;

// Builds the wire form: kHello becomes the 8 header bytes, then 1,5,"hello",2,5,"world", 22 bytes
// in all. The size is cast to one byte, so callers keep each chunk's data under 256 bytes.
Bytes markup(const Chunks& chunks) {
    Bytes out = {'Z', 'B', 'E', 'M', 1, 0, 0, 0};
    for (const auto& c : chunks) {
        out.push_back(c.first);
        out.push_back(uint8_t(c.second.size()));
        out.insert(out.end(), c.second.begin(), c.second.end());
    }
    return out;
}

// Builds the text that decode produces for the same chunks, e.g. kHello gives
// "1=hello\n2=world\n"; tests compare callback input with it and feed responses through it.
std::string text(const Chunks& chunks) {
    std::string out;
    for (const auto& c : chunks)
        out += std::to_string(c.first) + "=" + c.second + "\n";
    return out;
}

// Shared by the fixture and every codec it creates, so counts survive when a test replaces the
// handler; atomic because the test reads them while the handler's threads may update them.
struct CodecStats {
    std::atomic<int> decodes{0};
    std::atomic<int> encodes{0};
};

class TestCodec : public Vuduzudad::IMarkupCodec {
public:
    explicit TestCodec(std::shared_ptr<CodecStats> stats) : m_stats(std::move(stats)) {}

    bool loadDescriptors(std::shared_ptr<const Vuduzudad::MarkupDescriptorSet> set) override {
        // Only a TestDescriptors set is usable; any other type casts to null, and then, like an
        // empty set, the load fails and m_ids is left unchanged.
        auto ours = std::dynamic_pointer_cast<const TestDescriptors>(set);
        if (!ours || ours->empty())
            return false;
        m_ids = ours->ids;
        return true;
    }

    // Walks chunks from offset 8 and throws on any failure, which the handler answers with a
    // failed reply. Each call counts as a decode, even one that throws.
    std::string decode(const uint8_t* bytes, std::size_t size) override {
        ++m_stats->decodes;
        // Fewer than 8 bytes or a magic other than "ZBEM" throws; the four bytes after the magic
        // are not checked.
        if (size < 8 || !std::equal(bytes, bytes + 4, "ZBEM"))
            throw std::runtime_error("not a markup message");
        std::string out;
        for (std::size_t pos = 8; pos < size;) {
            // The first test keeps the subtraction from wrapping: with 9 bytes, pos 8 leaves 1
            // byte, under 2, so the cut chunk throws before size - pos - 2 is formed.
            if (size - pos < 2 || size - pos - 2 < bytes[pos + 1])
                throw std::runtime_error("chunk runs past the message");
            if (!m_ids.count(bytes[pos]))
                throw std::runtime_error("unknown chunk id");
            out += std::to_string(bytes[pos]) + "=" +
                   std::string(bytes + pos + 2, bytes + pos + 2 + bytes[pos + 1]) + "\n";
            pos += 2 + bytes[pos + 1];
        }
        return out;
    }

    // Parses one "id=data" line per chunk. A line without '=' throws, while an unloaded or
    // out-of-range id, or data of 255 bytes or more, returns false; the tests expect a failed
    // reply for both.
    bool encode(const std::string& markupText, std::vector<uint8_t>& out) override {
        ++m_stats->encodes;
        Chunks chunks;
        std::istringstream lines(markupText);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                throw std::invalid_argument("not markup");
            // atoi gives 0 for a non-numeric id, which the checks below reject.
            const int id = std::atoi(line.substr(0, eq).c_str());
            if (!m_ids.count(uint8_t(id)) || id <= 0 || id >= 0xFF || line.size() - eq - 1 >= 0xFF)
                return false;
            chunks.emplace_back(uint8_t(id), line.substr(eq + 1));
        }
        // Reached only when every line passed, so out stays untouched on failure.
        out = markup(chunks);
        return true;
    }

private:
    std::shared_ptr<CodecStats> m_stats;
    std::set<uint8_t> m_ids;
};

// A device that speaks markup: it offers a descriptor set, or the result set
// by the test.
class MarkupDevice : public SimDevice, public Vuduzudad::IMarkupDescriptorSource {
public:
    using SimDevice::SimDevice;
    // Reports the result the test set; out is written only on success, so a failing call leaves
    // the caller's pointer as it was.
    DeviceResult getDescriptors(std::shared_ptr<const Vuduzudad::MarkupDescriptorSet>& out) override {
        if (result == DEVICE_RESULT_OK)
            out = descriptors;
        return result;
    }
    DeviceResult result = DEVICE_RESULT_OK;
    std::shared_ptr<const Vuduzudad::MarkupDescriptorSet> descriptors;
};

std::shared_ptr<TestDescriptors> descriptorsOf(std::set<uint8_t> ids) {
    auto set = std::make_shared<TestDescriptors>();
    set->ids = std::move(ids);
    return set;
}

// Request data: 4 bytes, two non-zero bytes, the markup message.
Bytes requestData(const Bytes& message, uint8_t b4 = 1, uint8_t b5 = 1) {
    // Bytes 0 to 3 stay zero, bytes 4 and 5 take the given values, the message starts at byte 6;
    // kHello's message makes a 28-byte request. The handler refuses a zero in byte 4 or 5 without
    // decoding.
    Bytes out(6 + message.size(), 0);
    out[4] = b4;
    out[5] = b5;
    std::copy(message.begin(), message.end(), out.begin() + 6);
    return out;
}

// What the request callback saw, and what it answers.
struct Recorder {
    // One entry per callback run, recorded before any throw so failing calls are counted too.
    struct Call {
        bool isSet;
        std::string request;
    };
    std::mutex lock;
    std::vector<Call> calls;
    bool result = true;
    std::string setResponse;
    std::string getResponse;
    bool throws = false;

    // Matches the handler's callback signature; user is the Recorder passed to setRequestCallback.
    // The lock guards every field because the host's poll thread calls this while the test reads
    // snapshots.
    static bool callback(void* user, bool isSet, const std::string& request, std::string& response) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls.push_back({isSet, request});
        if (self->throws)
            throw std::runtime_error("callback broke");
        // Both responses default to empty; with an empty one the tests see a plain acknowledgement
        // and no encode.
        response = isSet ? self->setResponse : self->getResponse;
        return self->result;
    }
    // Changes the answers; the callback runs on the host's poll thread.
    void answer(bool newResult, bool newThrows = false) {
        std::lock_guard<std::mutex> guard(lock);
        result = newResult;
        throws = newThrows;
    }
    void respond(const std::string& toSet, const std::string& toGet = std::string()) {
        std::lock_guard<std::mutex> guard(lock);
        setResponse = toSet;
        getResponse = toGet;
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// The device side of a response: acknowledges the pieces the host sends
// (class 18 messages flagged ACK that carry data), unless told to drop one.
class PieceAcker {
public:
    using Policy = std::function<bool(std::size_t pieceIndex)>;

    // The thread starts in the initializer list, so m_thread must stay declared after m_sim,
    // m_policy and m_stop, which are then ready when run() begins.
    PieceAcker(DizSimulator& sim, Policy policy = Policy())
        : m_sim(sim), m_policy(std::move(policy)), m_thread([this] { run(); }) {}
    // run() checks m_stop at least every 10 ms, so the join returns shortly after the flag is set.
    ~PieceAcker() {
        m_stop = true;
        m_thread.join();
    }

private:
    // seen counts messages already examined; pieces counts data-carrying ACK messages of the path
    // class, dropped or not, and is the index handed to the policy.
    void run() {
        std::size_t seen = 0;
        std::size_t pieces = 0;
        while (!m_stop) {
            // Waits until more than seen messages are recorded; the short timeout lets the loop
            // notice m_stop.
            if (!m_sim.waitForReceived(seen + 1, std::chrono::milliseconds(10)))
                continue;
            const auto all = m_sim.received();
            for (; seen < all.size(); ++seen) {
                const DizPacket& p = all[seen];
                if (p.header.id != kPath || !(p.header.flags & DIZ_FLAG_ACK) || p.header.dataSize < 6)
                    continue;
                // A policy returning false drops this acknowledgement, yet the index is used up,
                // so a resend of the same piece gets the next index: index != 1 drops only the
                // first sending of the second piece.
                if (m_policy && !m_policy(pieces++))
                    continue;
                DizPacket ack;
                ack.header = p.header;
                // Echoes the piece's header, keeping its id, sub-id and packet number, but marks
                // it as a device acknowledgement with no error and no data.
                ack.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
                ack.header.errorFlags = 0;
                ack.header.dataSize = 0;
                m_sim.sendPacket(ack);
            }
        }
    }

    DizSimulator& m_sim;
    Policy m_policy;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Polls every millisecond for up to 10 seconds; a condition already true returns at once, and
// after the deadline the call returns false without testing the condition again.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Piece {
    uint32_t offsetWord;
    uint16_t last;
    Bytes bytes;
};

// Splits a piece's data: a 32-bit offset word at byte 0, a 16-bit last marker at byte 4, message
// bytes from byte 6. Callers pass only messages with at least 6 data bytes.
Piece pieceOf(const DizPacket& p) {
    const Bytes data = dataOf(p);
    return {Task::getU32(data.data()), Task::getU16(data.data() + 4), Bytes(data.begin() + 6, data.end())};
}

class DizRequestHandlerTest : public DizTaskTest {
protected:
    // Each test gets a markup device offering chunk ids 1, 2, 3 and 7, fresh stats, and a handler
    // owning a TestCodec that shares them; ids outside that set, such as 9, make decode and encode
    // fail.
    void SetUp() override {
        DizTaskTest::SetUp();
        markupDevice = std::make_unique<MarkupDevice>(host);
        markupDevice->descriptors = descriptorsOf({1, 2, 3, 7});
        stats = std::make_shared<CodecStats>();
        handler = std::make_unique<DizRequestHandler>(std::make_unique<TestCodec>(stats));
    }

    // The handler goes first, then the device it was started on, then the base fixture's state.
    void TearDown() override {
        handler.reset();
        markupDevice.reset();
        DizTaskTest::TearDown();
    }

    // The callback is registered before starting; with withCallback false the handler runs without
    // one.
    void listen(bool withCallback = true) {
        if (withCallback)
            handler->setRequestCallback(&Recorder::callback, &recorder);
        ASSERT_TRUE(handler->startListening(markupDevice.get()));
    }

    // Device time stays continuous at the call and then runs scale times as fast: with scale 10,
    // 100 ms of real time later the device reads start plus 1000 ms.
    void setMarkupClockScale(uint64_t scale) {
        const uint64_t start = EndDevice::steadyMilliseconds();
        markupDevice->setClock(
            [start, scale] { return start + (EndDevice::steadyMilliseconds() - start) * scale; });
    }

    // Sends a device request and waits for the host's answer to it (the
    // first message received after it); nullopt when none came.
    std::optional<DizPacket> exchange(uint8_t subId, const Bytes& data, uint8_t flags = kRequestFlags) {
        // The count before sending marks where the answer will land, so older recorded messages
        // are skipped.
        const std::size_t before = sim->received().size();
        uint16_t number = 0;
        if (!sim->sendDeviceRequest(kPath, subId, data, flags, &number))
            return std::nullopt;
        if (!sim->waitForReceived(before + 1, std::chrono::seconds(5)))
            return std::nullopt;
        return sim->received()[before];
    }

    // The host's messages of the markup path class flagged ACK and
    // carrying data: the pieces of responses.
    std::vector<DizPacket> pieces() const {
        // A dataSize of at least 6 excludes plain acknowledgements, which carry no data.
        std::vector<DizPacket> out;
        for (const auto& p : sim->received())
            if (p.header.id == kPath && (p.header.flags & DIZ_FLAG_ACK) && p.header.dataSize >= 6)
                out.push_back(p);
        return out;
    }

    std::unique_ptr<MarkupDevice> markupDevice;
    std::shared_ptr<CodecStats> stats;
    std::unique_ptr<DizRequestHandler> handler;
    Recorder recorder;
};

// 22 bytes as markup, "1=hello\n2=world\n" as text; both ids are in the fixture's set.
const Chunks kHello = {{1, "hello"}, {2, "world"}};

// ---- Which messages are requests ------------------------------------------------

TEST_F(DizRequestHandlerTest, OnlyDeviceGetAndSetRequestsOfThePathClassAreServed) {
    listen();
    struct Row {
        const char* name;
        uint8_t id;
        uint8_t subId;
        uint8_t flags;
        bool request;
    } rows[] = {
        {"get", kPath, 0, kRequestFlags, true},
        {"set", kPath, 1, kRequestFlags, true},
        {"set, encrypted", kPath, 1, kRequestFlags | DIZ_FLAG_ENCRYPTED, true},
        {"descriptor sub-id", kPath, 2, kRequestFlags, false},
        {"another class", DIZ_MSG_ID_SETTINGS, 0, kRequestFlags, false},
        {"acknowledgement", kPath, 0, DIZ_FLAG_DEVICE | DIZ_FLAG_ACK | DIZ_FLAG_REQUIRE_ACK, false},
        {"not from the device", kPath, 0, DIZ_FLAG_REQUIRE_ACK, false},
    };
    const Bytes data = requestData(markup(kHello));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearRecording();
        const std::size_t calls = recorder.snapshot().size();
        uint16_t number = 0;
        ASSERT_TRUE(sim->sendDeviceRequest(row.id, row.subId, data, row.flags, &number));
        // A get request behind it as a marker: the link keeps order, so
        // whatever the first message drew arrives before the marker's ack.
        uint16_t marker = 0;
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 0, data, kRequestFlags, &marker));
        ASSERT_TRUE(eventually([&] {
            for (const auto& p : sim->received())
                if (p.header.packetNumber == marker)
                    return true;
            return false;
        }));
        const auto received = sim->received();
        // A served request draws its own acknowledgement plus the marker's, anything else only the
        // marker's; the callback likewise ran twice or once.
        ASSERT_EQ(received.size(), row.request ? 2u : 1u);
        EXPECT_EQ(recorder.snapshot().size(), calls + (row.request ? 2u : 1u));
        if (row.request) {
            const DizPacket& ack = received[0];
            EXPECT_EQ(ack.header.id, row.id);
            EXPECT_EQ(ack.header.subId, row.subId);
            EXPECT_EQ(ack.header.packetNumber, number);
            // The acknowledgement keeps the request's upper four flag bits, here including the
            // encrypted one, and adds ACK and PC.
            EXPECT_EQ(ack.header.flags, (row.flags & 0xF0) | DIZ_FLAG_ACK | DIZ_FLAG_PC);
            EXPECT_EQ(ack.header.errorFlags, 0);
            EXPECT_EQ(ack.header.dataSize, 0u);
            EXPECT_EQ(recorder.snapshot().back().isSet, false);
            // The marker is the last call and a get; the row's own call sits at the index counted
            // before sending, and is a set only for sub-id 1.
            EXPECT_EQ(recorder.snapshot()[calls].isSet, row.subId == 1);
        }
    }
}

// ---- Well-formed requests and decoding ---------------------------------------------

TEST_F(DizRequestHandlerTest, MalformedOrUndecodableRequestsGetAFailedReply) {
    listen();
    LogCapture log;
    const Bytes good = markup(kHello);
    const Bytes goodRequest = requestData(good);
    struct Row {
        const char* name;
        Bytes data;
        bool decoded;
    } rows[] = {
        {"14 data bytes", Bytes(goodRequest.begin(), goodRequest.begin() + 14), false},
        {"byte 4 zero", requestData(good, 0, 1), false},
        {"byte 5 zero", requestData(good, 1, 0), false},
        {"15 bytes, a cut chunk", requestData(Bytes{'Z', 'B', 'E', 'M', 1, 0, 0, 0, 1}), true},
        {"bad magic", requestData(Bytes{'Z', 'B', 'E', 'X', 1, 0, 0, 0, 1, 1, 'a'}), true},
        {"unknown chunk id", requestData(markup({{9, "x"}})), true},
    };
    // A 14-byte request (6 prefix bytes and the 8-byte header) is refused before decoding, while
    // 15 bytes reach the codec, so the handler needs at least 15; a zero in byte 4 or 5 is refused
    // early too, and the last three rows fail inside decode.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int decodes = stats->decodes;
        // The debug line appears once for each request that reached decode and failed there, so it
        // is counted as a difference per row.
        const std::size_t debugLines = log.matching("DizRequestHandler: Not valid zml request").size();
        const auto reply = exchange(1, row.data);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.errorFlags, DIZ_ERROR_FLAG_FAILED);
        EXPECT_EQ(reply->header.flags & DIZ_FLAG_ACK, 0);
        EXPECT_EQ(reply->header.flags & DIZ_FLAG_PC, DIZ_FLAG_PC);
        EXPECT_EQ(reply->header.dataSize, 0u);
        // Decode counts tell early refusals from codec failures: a row marked decoded costs
        // exactly one decode.
        EXPECT_EQ(stats->decodes - decodes, row.decoded ? 1 : 0);
        EXPECT_EQ(log.matching("DizRequestHandler: Not valid zml request").size() - debugLines,
                  row.decoded ? 1u : 0u);
    }
    // Every row failed before the callback, and a failed reply sends no pieces.
    EXPECT_TRUE(recorder.snapshot().empty());
    EXPECT_TRUE(pieces().empty());
}

TEST_F(DizRequestHandlerTest, RequestWithoutAckWishGetsNoReply) {
    listen();
    // A malformed one, then a good one, neither asking for an acknowledgement;
    // a marker asking for one shows that nothing went out before it.
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, {0, 0, 0, 0, 0, 0}, DIZ_FLAG_DEVICE));
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello)), DIZ_FLAG_DEVICE));
    const auto reply = exchange(0, requestData(markup(kHello)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.subId, 0);
    EXPECT_EQ(sim->received().size(), 1u);
    // The good request reached the callback as well as the marker, though only the marker was
    // answered; the malformed one never did.
    EXPECT_EQ(recorder.snapshot().size(), 2u);
}

// ---- The callback -------------------------------------------------------------------

TEST_F(DizRequestHandlerTest, CallbackGetsTheSetFlagAndTheTextAndDecidesTheReply) {
    listen();
    auto reply = exchange(1, requestData(markup(kHello)));
    ASSERT_TRUE(reply);
    // With the recorder's empty set response, a handled request gets a plain acknowledgement.
    EXPECT_EQ(reply->header.flags & DIZ_FLAG_ACK, DIZ_FLAG_ACK);
    reply = exchange(0, requestData(markup({{7, "query"}})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.flags & DIZ_FLAG_ACK, DIZ_FLAG_ACK);

    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].isSet);
    EXPECT_EQ(calls[0].request, text(kHello));
    EXPECT_FALSE(calls[1].isSet);
    EXPECT_EQ(calls[1].request, "7=query\n");

    // Not handled, or broken: the device hears that its request failed.
    recorder.answer(false);
    reply = exchange(1, requestData(markup(kHello)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errorFlags, DIZ_ERROR_FLAG_FAILED);
    recorder.answer(true, true);
    LogCapture log;
    reply = exchange(1, requestData(markup(kHello)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errorFlags, DIZ_ERROR_FLAG_FAILED);
    EXPECT_TRUE(log.contains("DizRequestHandler: request callback failed: callback broke"));
    // No response text was ever set, so nothing was encoded.
    EXPECT_EQ(stats->encodes, 0);
}

TEST_F(DizRequestHandlerTest, WithoutCallbackEveryGoodRequestIsAcknowledged) {
    listen(false);
    // Byte 5 is 0x80 here: any non-zero value passes the check.
    const auto reply = exchange(1, requestData(markup(kHello), 1, 0x80));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.flags & DIZ_FLAG_ACK, DIZ_FLAG_ACK);
    EXPECT_EQ(reply->header.errorFlags, 0);
    EXPECT_EQ(stats->decodes, 1);
    EXPECT_EQ(stats->encodes, 0);
    EXPECT_TRUE(pieces().empty());
}

// ---- Responses -------------------------------------------------------------------------

TEST_F(DizRequestHandlerTest, ResponseIsSentAsPathRequestAcknowledgement) {
    recorder.respond(text({{3, "done"}}));
    listen();
    LogCapture log;
    PieceAcker acker(*sim);
    uint16_t number = 0;
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello)),
                                       kRequestFlags | DIZ_FLAG_ENCRYPTED, &number));
    ASSERT_TRUE(eventually([&] { return log.contains("Task 'DIZ::PathRequestAck' returning with status 0"); }));

    const auto sent = pieces();
    ASSERT_EQ(sent.size(), 1u);
    // No separate acknowledgement precedes the piece; the single piece answers the request itself,
    // so exactly one message arrives.
    EXPECT_EQ(sim->received().size(), 1u); // the response is the acknowledgement
    EXPECT_EQ(sent[0].header.subId, 1);
    // The piece carries the request's encrypted bit with ACK and PC, and no other flag.
    EXPECT_EQ(sent[0].header.flags, DIZ_FLAG_ENCRYPTED | DIZ_FLAG_ACK | DIZ_FLAG_PC);
    EXPECT_EQ(sent[0].header.errorFlags, 0);
    const Piece piece = pieceOf(sent[0]);
    // A lone piece has offset word 0 and last set to 1.
    EXPECT_EQ(piece.offsetWord, 0u);
    EXPECT_EQ(piece.last, 1);
    EXPECT_EQ(piece.bytes, markup({{3, "done"}}));
    EXPECT_EQ(stats->encodes, 1);
}

TEST_F(DizRequestHandlerTest, LongResponseGoesInPiecesOfWholeChunks) {
    // Each chunk is an id byte, a size byte and 10 data bytes; with the 8-byte header five chunks
    // make 68 bytes and two make 32. The piece limit is the maximum packet size less the 6 bytes
    // of offset word and last marker, so 40 gives 34 and 38 gives 32. In the rows with several
    // pieces the final piece repeats the previous piece's offset word.
    const std::string ten = "0123456789"; // chunks of 12 bytes
    struct Row {
        const char* name;
        int32_t maxPacketSize;
        int chunks;
        std::vector<std::pair<std::size_t, std::size_t>> pieces; // message offset, length
        std::vector<uint32_t> offsetWords;
    } rows[] = {
        // Limit 34: the header and two chunks (32), then two (24), then the rest.
        {"limit 34", 40, 5, {{0, 32}, {32, 24}, {56, 12}}, {24, 48, 48}},
        // Limit 32: the header and two chunks fill it exactly; an empty final
        // piece follows.
        {"exact limit", 38, 2, {{0, 32}, {32, 0}}, {24, 24}},
        {"one piece", 1024, 5, {{0, 68}}, {0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearRecording();
        markupDevice->setMaxPacketSize(row.maxPacketSize);
        Chunks chunks;
        for (int i = 0; i < row.chunks; ++i)
            chunks.emplace_back(uint8_t(1 + i % 3), ten);
        recorder.respond(text(chunks));
        const Bytes message = markup(chunks);
        // A fresh handler, started after the new maximum packet size is set, serves each row;
        // assigning it replaces the previous row's handler.
        handler = std::make_unique<DizRequestHandler>(std::make_unique<TestCodec>(stats));
        listen();
        LogCapture log;
        PieceAcker acker(*sim);
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
        ASSERT_TRUE(eventually([&] { return log.contains("Task 'DIZ::PathRequestAck' returning with status 0"); }));
        const auto sent = pieces();
        ASSERT_EQ(sent.size(), row.pieces.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            const Piece piece = pieceOf(sent[i]);
            EXPECT_EQ(piece.offsetWord, row.offsetWords[i]);
            // Only the final piece has last set, even when it is empty.
            EXPECT_EQ(piece.last, i + 1 == sent.size() ? 1 : 0);
            const auto& span = row.pieces[i];
            EXPECT_EQ(piece.bytes, Bytes(message.begin() + span.first,
                                         message.begin() + span.first + span.second));
            // dataSize includes the 6-byte piece prefix and stays within the maximum packet size.
            EXPECT_LE(sent[i].header.dataSize, uint32_t(row.maxPacketSize));
            if (i > 0) { // every piece numbered on its own
                EXPECT_NE(sent[i].header.packetNumber, sent[i - 1].header.packetNumber);
            }
        }
    }
}

TEST_F(DizRequestHandlerTest, UnacknowledgedPieceIsSentAgainAndFinallyGivenUp) {
    // Device time moves only once the piece whose acknowledgement is lost
    // is waiting for it, so only that loss makes a piece go out again.
    useManualClock(*markupDevice);
    markupDevice->setMaxPacketSize(40);
    // 8 + 3 * 12 = 44 bytes; with the limit 34 they go as a 32-byte piece and a 12-byte final
    // piece.
    const Chunks chunks = {{1, "0123456789"}, {2, "0123456789"}, {3, "0123456789"}};
    recorder.respond(text(chunks));
    listen();
    {
        LogCapture log;
        // The second piece's first acknowledgement is lost.
        PieceAcker acker(*sim, [](std::size_t index) { return index != 1; });
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
        // Manual time may advance only once two pieces are out and the task waits, that is once
        // the second piece waits for the acknowledgement the acker dropped.
        const auto lostAckAwaited = [&] { return eventually([&] { return pieces().size() >= 2; }) && waitForTaskToWait(); };
        ASSERT_TRUE(runOnManualClock(
            [&] { return eventually([&] { return log.contains("Task 'DIZ::PathRequestAck' returning with status 0"); }); },
            {lostAckAwaited}));
        const auto sent = pieces();
        // The first piece, the second piece whose acknowledgement was dropped, and its resend,
        // which the acker acknowledges as index 2.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(pieceOf(sent[0]).last, 0);
        // The same final piece again, with the same offset word.
        for (std::size_t i = 2; i < sent.size(); ++i) {
            EXPECT_EQ(pieceOf(sent[i]).bytes, pieceOf(sent[1]).bytes);
            EXPECT_EQ(pieceOf(sent[i]).offsetWord, pieceOf(sent[1]).offsetWord);
            EXPECT_EQ(pieceOf(sent[i]).last, 1);
        }
        EXPECT_TRUE(log.contains("DIZ::PathRequestAck: runTask timeouted"));
    }
    // The acker is gone by now, so nothing is acknowledged; the fast clock lets the resends run
    // out quickly.
    setMarkupClockScale(kFastClock);
    sim->clearRecording();
    {
        LogCapture log;
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
        ASSERT_TRUE(eventually([&] {
            return log.contains("DizRequestHandler: could not send the response: -2 (TASK_RESULT_ERROR_TIMEOUT)");
        }));
        // Four sendings go out before the handler gives up with the timeout result.
        EXPECT_EQ(pieces().size(), 4u);
    }
}

TEST_F(DizRequestHandlerTest, ChunkLargerThanAPieceEndsTheResponseWithError) {
    // The single chunk is 22 bytes (id, size and 20 bytes), more than the 14-byte limit, while the
    // header alone fits.
    markupDevice->setMaxPacketSize(20); // limit 14
    recorder.respond(text({{1, std::string(20, 'x')}}));
    listen();
    LogCapture log;
    PieceAcker acker(*sim);
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
    ASSERT_TRUE(eventually([&] {
        return log.contains("DizRequestHandler: could not send the response: -1 (TASK_RESULT_ERROR)");
    }));
    // The header went alone; the chunk behind it never fits.
    const auto sent = pieces();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pieceOf(sent[0]).bytes, Bytes({'Z', 'B', 'E', 'M', 1, 0, 0, 0}));
    EXPECT_EQ(pieceOf(sent[0]).last, 0);
    EXPECT_TRUE(log.contains("DIZ::PathRequestAck: chunk at offset 8 does not fit a piece of 14 bytes"));
}

TEST_F(DizRequestHandlerTest, ResponseThatCannotBeEncodedGetsAFailedReply) {
    listen();
    // The first line names id 9, not in the fixture's set, so encode returns false; the second has
    // no '=', so encode throws. Both end in a failed reply and the same log line.
    for (const std::string response : {"9=no descriptor\n", "no markup at all"}) {
        SCOPED_TRACE(response);
        recorder.respond(response);
        LogCapture log;
        const auto reply = exchange(1, requestData(markup(kHello)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.errorFlags, DIZ_ERROR_FLAG_FAILED);
        EXPECT_TRUE(log.contains("DizRequestHandler: could not encode response"));
    }
    // One encode per attempt: a failed encode is not retried.
    EXPECT_EQ(stats->encodes, 2);
    EXPECT_TRUE(pieces().empty());
    // A get request with no response is still acknowledged plainly.
    const auto reply = exchange(0, requestData(markup(kHello)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.flags & DIZ_FLAG_ACK, DIZ_FLAG_ACK);
}

TEST_F(DizRequestHandlerTest, ResponseWaitsForTheDeviceWithoutBlockingThePollThread) {
    recorder.respond(text({{3, "done"}}));
    listen();
    LogCapture log;
    PieceAcker acker(*sim);
    {
        // Another thread is mid-exchange with the device.
        auto busy = markupDevice->lockExchange();
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
        // A get request behind it is acknowledged at once, the response
        // still waits.
        const auto reply = exchange(0, requestData(markup(kHello)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.subId, 0);
        EXPECT_EQ(reply->header.dataSize, 0u);
        EXPECT_TRUE(pieces().empty());
    }
    // Leaving the scope released the lock, and the waiting response goes out as one piece.
    ASSERT_TRUE(eventually([&] { return log.contains("Task 'DIZ::PathRequestAck' returning with status 0"); }));
    EXPECT_EQ(pieces().size(), 1u);
}

TEST_F(DizRequestHandlerTest, StopWhileAResponseWaitsForTheDeviceDoesNotHang) {
    recorder.respond(text({{3, "done"}}));
    listen();
    LogCapture log;
    auto busy = markupDevice->lockExchange();
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
    // The callback has run, so the response text is ready and waits for the locked device.
    ASSERT_TRUE(eventually([&] { return recorder.snapshot().size() == 1; }));
    // Stopped by the thread that holds the device: the waiting response is
    // dropped instead of waiting for it.
    handler->stopListening();
    EXPECT_TRUE(pieces().empty());
    // Released only after stopListening returned, so a stop that waited on the device would not
    // have returned.
    busy.unlock();
}

// ---- Starting and stopping ------------------------------------------------------------

TEST_F(DizRequestHandlerTest, StartListeningNeedsDescriptorsACodecAndAHost) {
    // A plain SimDevice offers no descriptors, so starting on it fails.
    SimDevice plain(host);
    EndDevice* noHostDevice = nullptr;
    // Built without a host, so the handler has no DIZ host to register with.
    MarkupDevice detached(nullptr);
    detached.descriptors = descriptorsOf({1});
    noHostDevice = &detached;

    struct Row {
        const char* name;
        std::function<bool(DizRequestHandler&)> start;
        bool withCodec;
        bool ok;
    };
    std::vector<Row> rows = {
        {"descriptors loaded", [&](DizRequestHandler& h) { return h.startListening(markupDevice.get()); }, true, true},
        {"no device", [&](DizRequestHandler& h) { return h.startListening(nullptr); }, true, false},
        {"device without markup", [&](DizRequestHandler& h) { return h.startListening(&plain); }, true, false},
        {"no DIZ host", [&](DizRequestHandler& h) { return h.startListening(noHostDevice); }, true, false},
        {"descriptors not supported",
         [&](DizRequestHandler& h) {
             markupDevice->result = DEVICE_RESULT_NOT_SUPPORTED;
             return h.startListening(markupDevice.get());
         },
         true, false},
        {"empty set",
         [&](DizRequestHandler& h) {
             markupDevice->descriptors = descriptorsOf({});
             return h.startListening(markupDevice.get());
         },
         true, false},
        {"set of another codec",
         [&](DizRequestHandler& h) {
             markupDevice->descriptors = std::make_shared<ForeignDescriptors>();
             return h.startListening(markupDevice.get());
         },
         true, false},
        {"no codec", [&](DizRequestHandler& h) { return h.startListening(markupDevice.get()); }, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows change the device's result or descriptors, so each row starts from an OK
        // device offering ids 1 and 2.
        markupDevice->result = DEVICE_RESULT_OK;
        markupDevice->descriptors = descriptorsOf({1, 2});
        LogCapture log;
        DizRequestHandler h(row.withCodec ? std::make_unique<TestCodec>(stats) : nullptr);
        EXPECT_EQ(row.start(h), row.ok);
        // Every refused start logs the same line; a successful one logs none.
        EXPECT_EQ(log.contains("DizRequestHandler: Failed to start listening"), !row.ok);
        // Only a started handler answers the device.
        ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup({{1, "a"}}))));
        if (row.ok) {
            ASSERT_TRUE(sim->waitForReceived(1, std::chrono::seconds(5)));
        } else {
            // With no handler registered, the host logs that it found none for this class.
            ASSERT_TRUE(eventually([&] {
                return log.contains("DizHost::pollThread: Cannot find handler for packet with id 18");
            }));
        }
        h.stopListening();
        sim->clearRecording();
    }
}

TEST_F(DizRequestHandlerTest, StopListeningRemovesTheHostHandler) {
    listen();
    // One served request, so the callback has run once before stopping.
    ASSERT_TRUE(exchange(1, requestData(markup(kHello))));
    handler->stopListening();
    LogCapture log;
    sim->clearRecording();
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, requestData(markup(kHello))));
    ASSERT_TRUE(eventually([&] {
        return log.contains("DizHost::pollThread: Cannot find handler for packet with id 18, subid 1");
    }));
    EXPECT_TRUE(sim->received().empty());
    // The request sent after stopping never reached the callback.
    EXPECT_EQ(recorder.snapshot().size(), 1u);

    // Listening again serves the device again.
    ASSERT_TRUE(handler->startListening(markupDevice.get()));
    ASSERT_TRUE(exchange(1, requestData(markup(kHello))));
    EXPECT_EQ(recorder.snapshot().size(), 2u);
}

} // namespace
} // namespace tests_Device_test_diz_request_handler
