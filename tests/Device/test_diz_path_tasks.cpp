// The markup path, settings, point-of-interest, binary-area and waypoint
// tasks against the DIZ simulator over the local TCP link: request layouts,
// continuation reads, the piece cutting of the chunked and stream writers,
// lost, duplicated and late acknowledgements, and replies that must not be
// taken.

#include "DizTaskFixture.h"

#include "Tarvo/Tasks/DizPathTasks.h"
#include "support/DizMarkupScript.h"

#include <boost/property_tree/ptree.hpp>

namespace tests_Device_test_diz_path_tasks {
using namespace DeviceTests;
using TestSupport::DizMarkupScript;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Message id that the simulator uses for the markup path: subId 0 reads, 1 writes and 2 reads
// descriptors.
constexpr uint8_t kPath = 18;

class DizPathTaskTest : public DizTaskTest {
protected:
    void SetUp() override {
        DizTaskTest::SetUp();
        // A script over the simulator that serves the messages, descriptors and replies that each
        // test sets.
        markup = std::make_unique<DizMarkupScript>(*sim);
    }
    void TearDown() override {
        markup.reset();
        DizTaskTest::TearDown();
    }

    // Runs a task on the manual clock; the acknowledgement of the request
    // numbered `lostIndex` among those of (id, subId) is lost, and device
    // time moves once that request waits for it.
    template <typename T>
    Task::TaskResult runLosing(T& task, uint8_t id, uint8_t subId, std::size_t lostIndex) {
        // Only the acknowledgement of the request at `lostIndex` is dropped. Time moves once that
        // request has gone out and the task waits, so the time-out fires for the lost piece and
        // not for an earlier one.
        markup->dropAcknowledgements(id, subId, {int(lostIndex)});
        useManualClock();
        return runOnManualClock([&] { return task.runTask(); },
                                {[&] {
                                    return waitUntil([&] { return requestsOf(id, subId).size() > lostIndex; }) &&
                                           waitForTaskToWait();
                                }});
    }

    // Runs a task on the manual clock, moving device time once its first
    // request of (id, subId) has gone out and it waits for an answer.
    template <typename T>
    Task::TaskResult runAfterFirstRequest(T& task, uint8_t id, uint8_t subId) {
        // Time moves once, after the first request of (id, subId) is sent and the task waits; this
        // makes the task's first time-out follow that request.
        useManualClock();
        return runOnManualClock([&] { return task.runTask(); },
                                {[&] {
                                    return waitUntil([&] { return !requestsOf(id, subId).empty(); }) &&
                                           waitForTaskToWait();
                                }});
    }

    std::unique_ptr<DizMarkupScript> markup;
};

// A message of the 8-byte header and `count` chunks of `size` data bytes.
Bytes chunkedMessage(int count, std::size_t size) {
    // Each chunk is an id byte, a size byte and `size` data bytes, so `size` must stay below 256.
    // The message is 8 + count * (size + 2) bytes; for example, 12 chunks of 30 give 8 + 12 * 32 =
    // 392.
    Bytes out = {'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    for (int i = 0; i < count; ++i) {
        out.push_back(uint8_t(1 + i % 200));
        out.push_back(uint8_t(size));
        for (std::size_t k = 0; k < size; ++k)
            out.push_back(uint8_t(i + k));
    }
    return out;
}

// Reply layout: a 4-byte continuation, a 2-byte last flag and then the bytes of the piece.
Bytes replyData(uint32_t continuation, uint16_t last, const Bytes& bytes) {
    Bytes out(6, 0);
    Task::putU32(out.data(), continuation);
    Task::putU16(out.data() + 4, last);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// ---- Continuation readers ------------------------------------------------------

TEST_F(DizPathTaskTest, ReaderWithOneFinalReplyReturnsItsBytesAfterOneRequest) {
    DizSimulator::Reply reply;
    // The last flag is set, so the continuation 77 is not used for a further request. The single
    // request carries four zero bytes and asks for an acknowledgement.
    reply.data = replyData(77, 1, {1, 2, 3, 4});
    sim->queueReply(DIZ_MSG_ID_SETTINGS, 0, reply);
    Task::DIZ::SettingsLoad task(device.get());
    ASSERT_EQ(task.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(task.data(), (Bytes{1, 2, 3, 4}));
    const auto sent = requestsOf(DIZ_MSG_ID_SETTINGS, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dataOf(sent[0]), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(sent[0].header.flags & DIZ_FLAG_REQUIRE_ACK);
}

TEST_F(DizPathTaskTest, ReadersCarryTheContinuationBackAndCollectEveryPiece) {
    // The 392 bytes in pieces of 100 come back in 4 pieces. The requests carry the continuations
    // 0, 100, 200 and 300, which the loop checks as `100 * i`.
    const Bytes message = chunkedMessage(12, 30); // 392 bytes
    markup->setPoisMessage(message);
    markup->setBinaryAreasMessage(message);
    markup->setSettingsDescriptors(message);
    markup->setPathDescriptors(message);
    markup->setReplyPieceSize(100);
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Task::DIZ::ContinuationReader>()> make;
        uint8_t id, subId;
    } rows[] = {
        {"pois", [&] { return std::make_unique<Task::DIZ::PoisLoad>(device.get()); }, DIZ_MSG_ID_APP_CUSTOM, 36},
        {"binary areas", [&] { return std::make_unique<Task::DIZ::GetBinaryAreas>(device.get()); }, DIZ_MSG_ID_APP_CUSTOM, 33},
        {"settings descriptors", [&] { return std::make_unique<Task::DIZ::DescriptorLoad>(device.get()); }, DIZ_MSG_ID_SETTINGS, 4},
        {"path descriptors", [&] { return std::make_unique<Task::DIZ::PathDescriptorGet>(device.get()); }, kPath, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the recording so that each row counts only its own requests.
        sim->clearRecording();
        auto task = row.make();
        ASSERT_EQ(task->runTask(), Task::TASK_RESULT_OK);
        EXPECT_EQ(task->data(), message);
        const auto sent = requestsOf(row.id, row.subId);
        ASSERT_EQ(sent.size(), 4u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].header.dataSize, 4u);
            EXPECT_EQ(Task::getU32(sent[i].data.data()), 100 * i);
        }
    }
}

TEST_F(DizPathTaskTest, PathGetSendsItsQueryAndRefusesOneTooLong) {
    markup->setPathDescriptors(DizMarkupScript::standardPathDescriptors());
    boost::property_tree::ptree content;
    content.put("zml.DeviceSettings.Name", "Ridge");
    markup->setContent(content);
    const Bytes query = DizMarkupScript::encode(DizMarkupScript::standardPathDescriptors(),
                                                [] {
                                                    boost::property_tree::ptree q;
                                                    q.put("zml.DeviceSettings", "");
                                                    return q;
                                                }());
    // The request is four zero bytes, the bytes 1 and 0, and the query length in two bytes,
    // followed by the query; the script reads back the single query path.
    Task::DIZ::PathGet task(query.data(), query.size(), device.get());
    ASSERT_EQ(task.runTask(), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(kPath, 0);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected = {0, 0, 0, 0, 1, 0, uint8_t(query.size()), 0};
    expected.insert(expected.end(), query.begin(), query.end());
    EXPECT_EQ(dataOf(sent[0]), expected);
    EXPECT_EQ(markup->queries(), std::vector<std::string>{"zml.DeviceSettings"});
    EXPECT_GT(task.getDataSize(), 8u);

    sim->clearRecording();
    LogCapture log;
    // A query of 1017 bytes is refused before anything is sent. At 1016 bytes, the 8-byte prefix
    // makes the packet data exactly 1024.
    const Bytes tooLong(1017, 'q');
    Task::DIZ::PathGet refused(tooLong.data(), tooLong.size(), device.get());
    EXPECT_EQ(refused.runTask(), Task::TASK_RESULT_ERROR);
    EXPECT_TRUE(sim->requests().empty());
    Task::DIZ::PathGet longest(Bytes(1016, 'q').data(), 1016, device.get());
    EXPECT_EQ(longest.packetDataSize(), 1024u);
}

TEST_F(DizPathTaskTest, ReplyOfImpossibleSizeIsIgnoredAndTheRequestSentAgain) {
    DizSimulator::Reply empty;
    // A reply with no data bytes is logged and ignored. The request times out, is sent again and
    // gets the good reply, leaving three retries.
    sim->queueReply(DIZ_MSG_ID_SETTINGS, 0, empty); // 0 data bytes
    DizSimulator::Reply good;
    good.data = replyData(0, 1, {9});
    sim->queueReply(DIZ_MSG_ID_SETTINGS, 0, good);
    LogCapture log;
    Task::DIZ::SettingsLoad task(device.get());
    // Time moves only once the first request waits: the second answer can
    // never be overtaken by a further time-out on a loaded machine.
    ASSERT_EQ(runAfterFirstRequest(task, DIZ_MSG_ID_SETTINGS, 0), Task::TASK_RESULT_OK);
    EXPECT_EQ(task.data(), Bytes{9});
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SETTINGS, 0).size(), 2u);
    EXPECT_TRUE(log.contains("DizTask: received packet"));
    EXPECT_TRUE(log.contains("size is zero, ignoring"));
    EXPECT_TRUE(log.contains("DizTask::runTask: timeout of DIZ::SettingsLoad, 3 retries remaining"));
}

TEST_F(DizPathTaskTest, DuplicatedAndStaleRepliesAreNotAppendedTwice) {
    const Bytes message = chunkedMessage(10, 40);
    markup->setSettingsMessage(message);
    markup->setReplyPieceSize(64);
    DizSimulator::Fault duplicate;
    duplicate.id = DIZ_MSG_ID_SETTINGS;
    duplicate.subId = 0;
    // Every reply is repeated, and the data must still equal the message once, with no duplicated
    // piece.
    duplicate.duplicates = 2;
    sim->addFault(duplicate);
    Task::DIZ::SettingsLoad first(device.get());
    ASSERT_EQ(first.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(first.data(), message);

    sim->clearFaults();
    DizSimulator::Fault stale;
    stale.id = DIZ_MSG_ID_SETTINGS;
    stale.subId = 0;
    // An out-of-date reply comes first. It must not be appended, and the reader still collects the
    // exact message.
    stale.staleFirst = true;
    sim->addFault(stale);
    Task::DIZ::SettingsLoad second(device.get());
    ASSERT_EQ(second.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(second.data(), message);
}

TEST_F(DizPathTaskTest, ReaderThatNeverEndsIsCutOffWithAProtocolError) {
    markup->setNeverEndingReader(true);
    markup->setReplyPieceSize(1000);
    LogCapture log;
    Task::DIZ::PoisLoad task(device.get());
    // Pieces of 1000 bytes reach 20000 after 20 pieces, and the 21st goes beyond the limit. The
    // read ends with a protocol error after 21 requests, and the collected data is dropped.
    task.setMaxMessageSize(20000);
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_PROTOCOL_ERROR);
    EXPECT_EQ(task.getDataSize(), 0u);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 36).size(), 21u);
    EXPECT_TRUE(log.contains("DIZ::PoisLoad: message grows beyond 20000 bytes"));
}

TEST_F(DizPathTaskTest, ReaderOfEmptyOrCountlessPiecesIsCutOffWithAProtocolError) {
    {
        // Pieces without bytes that are never the last.
        markup->setPoisMessage(chunkedMessage(2, 10));
        // Pieces with zero bytes that are never marked last are accepted up to
        // `kMaxEmptyPiecesInARow` in a row; the request after that ends the read.
        markup->setReplyPieceSize(0);
        LogCapture log;
        Task::DIZ::PoisLoad task(device.get());
        EXPECT_EQ(task.runTask(), Task::TASK_RESULT_PROTOCOL_ERROR);
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 36).size(), Task::DIZ::kMaxEmptyPiecesInARow + 1);
        EXPECT_TRUE(log.contains("DIZ::PoisLoad: 9 pieces in a row without bytes and not the last, giving up"));
    }
    {
        // Crumbs: each piece brings a byte, but there is no end to them.
        markup->setNeverEndingReader(true);
        markup->setReplyPieceSize(1);
        LogCapture log;
        Task::DIZ::PathDescriptorGet task(device.get());
        // Each one-byte piece resets the empty-piece count, so only the piece limit ends the read:
        // 50 pieces are taken, the 51st request exceeds the limit and the data is dropped.
        task.setMaxPieces(50);
        EXPECT_EQ(task.runTask(), Task::TASK_RESULT_PROTOCOL_ERROR);
        EXPECT_EQ(task.getDataSize(), 0u);
        EXPECT_EQ(requestsOf(kPath, 2).size(), 51u);
        EXPECT_TRUE(log.contains("DIZ::PathDescriptorGet: message runs over more than 50 pieces"));
    }
}

TEST_F(DizPathTaskTest, SilentReaderGivesUpAfterFourSends) {
    // The fast clock lets the four unanswered sends time out quickly. The task then reports a
    // time-out and logs both lines.
    setClockScale(kFastClock);
    DizSimulator::Fault silent;
    silent.id = kPath;
    silent.subId = 2;
    silent.silent = true;
    sim->addFault(silent);
    LogCapture log;
    Task::DIZ::PathDescriptorGet task(device.get());
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(requestsOf(kPath, 2).size(), 4u);
    EXPECT_TRUE(log.contains("DIZ::PathDescriptorGet: Too many retries"));
    EXPECT_TRUE(log.contains("DIZ::PathDescriptorGet: runTask timeouted"));
}

// ---- Chunked writer ------------------------------------------------------------

TEST_F(DizPathTaskTest, PathSetCutsPiecesOfWholeChunks) {
    // Each row cuts one message. A piece leaves 14 bytes of the packet size for chunks, and every
    // chunk takes size + 2 bytes. For example, with a limit of 1024 - 14 = 1010, nine 102-byte
    // chunks (918) fit. The offset word of each piece is where the next piece starts, and the
    // final piece carries its own start.
    struct Row {
        const char* name;
        int32_t maxPacket;
        int chunks;
        std::size_t chunkData;
        Task::TaskResult result;
        std::vector<uint32_t> pieceSizes;
        std::vector<uint32_t> words;
    } rows[] = {
        // Limit 1010: 9 chunks of 102 bytes (918) each time, then 2.
        {"29 chunks", 1024, 29, 100, Task::TASK_RESULT_OK, {918, 918, 918, 204}, {918, 1836, 2754, 2754}},
        // Limit 40: two chunks of 20 fill it exactly; an empty final piece follows.
        {"exact limit", 54, 2, 18, Task::TASK_RESULT_OK, {40, 0}, {40, 40}},
        {"one piece", 1024, 3, 10, Task::TASK_RESULT_OK, {36}, {0}},
        {"header only", 1024, 0, 0, Task::TASK_RESULT_OK, {0}, {0}},
        // A packet size beyond the data area is clamped to it.
        {"clamped", 4096, 12, 100, Task::TASK_RESULT_OK, {1020, 204}, {1020, 1020}},
        {"chunk too large", 60, 1, 50, Task::TASK_RESULT_ERROR, {}, {}},
        {"no room for a piece", 14, 1, 1, Task::TASK_RESULT_ERROR, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearRecording();
        // A packet size of 4096 is clamped to 1044, which leaves 1030 bytes for chunks, enough for
        // ten 102-byte chunks (1020).
        device->setMaxPacketSize(row.maxPacket);
        const Bytes message = chunkedMessage(row.chunks, row.chunkData);
        LogCapture log;
        Task::DIZ::PathSet task(message.data(), message.size(), device.get());
        ASSERT_EQ(task.runTask(), row.result);
        const auto write = markup->write(kPath, 1);
        // A chunk larger than the room left for it fails before any request: 60 - 14 = 46 is less
        // than 52, and 14 - 14 = 0 is less than 3.
        if (row.result != Task::TASK_RESULT_OK) {
            EXPECT_TRUE(requestsOf(kPath, 1).empty());
            EXPECT_TRUE(log.contains("does not fit a piece"));
            continue;
        }
        EXPECT_EQ(write.pieceSizes, row.pieceSizes);
        EXPECT_EQ(write.offsetWords, row.words);
        // Only the final piece carries the last flag.
        for (std::size_t i = 0; i < write.lastFlags.size(); ++i)
            EXPECT_EQ(write.lastFlags[i], i + 1 == write.lastFlags.size() ? 1 : 0);
        // The script records the 8-byte message header separately from the chunks.
        EXPECT_EQ(write.header, Bytes(message.begin(), message.begin() + 8));
        ASSERT_TRUE(write.complete);
        EXPECT_EQ(write.message, message);
        for (const auto& request : requestsOf(kPath, 1))
            EXPECT_LE(request.header.dataSize, uint32_t(std::min(row.maxPacket, 1044)));
    }
}

TEST_F(DizPathTaskTest, PathSetResendsAPieceWhoseAcknowledgementWasLost) {
    const Bytes message = chunkedMessage(29, 100);
    Task::DIZ::PathSet task(message.data(), message.size(), device.get());
    // The acknowledgement of the second piece is lost, so that piece is sent again with the same
    // word 1836, and the message still arrives whole.
    ASSERT_EQ(runLosing(task, kPath, 1, 1), Task::TASK_RESULT_OK);
    const auto write = markup->write(kPath, 1);
    EXPECT_EQ(write.offsetWords, (std::vector<uint32_t>{918, 1836, 1836, 2754, 2754}));
    EXPECT_EQ(write.message, message);
}

TEST_F(DizPathTaskTest, LateOrDuplicatedAcknowledgementsDoNotSkipAPiece) {
    const Bytes message = chunkedMessage(29, 100);
    DizSimulator::Fault stale;
    stale.staleFirst = true;
    DizSimulator::Fault duplicated;
    duplicated.duplicates = 2;
    // Each fault is tried on its own. A late or repeated acknowledgement must not advance the
    // writer past a piece it has not yet sent.
    for (DizSimulator::Fault fault : {stale, duplicated}) {
        SCOPED_TRACE(fault.staleFirst ? "late" : "duplicated");
        sim->clearFaults();
        fault.id = kPath;
        fault.subId = 1;
        sim->addFault(fault);
        Task::DIZ::PathSet task(message.data(), message.size(), device.get());
        ASSERT_EQ(task.runTask(), Task::TASK_RESULT_OK);
        auto write = markup->write(kPath, 1);
        EXPECT_EQ(write.offsetWords, (std::vector<uint32_t>{918, 1836, 2754, 2754}));
        EXPECT_EQ(write.message, message);

        // The same fault is added for settings writes. Unlike the path writer, the stream writer
        // sends each piece's own start offset: 0, 918, 1836 and 2754.
        fault.subId = 1;
        fault.id = DIZ_MSG_ID_SETTINGS;
        sim->addFault(fault);
        Task::DIZ::SettingsSave save(message.data(), message.size(), device.get());
        ASSERT_EQ(save.runTask(), Task::TASK_RESULT_OK);
        write = markup->write(DIZ_MSG_ID_SETTINGS, 1);
        EXPECT_EQ(write.offsetWords, (std::vector<uint32_t>{0, 918, 1836, 2754}));
        EXPECT_EQ(write.message, message);
    }
}

// ---- Stream writers ------------------------------------------------------------

TEST_F(DizPathTaskTest, SettingsSaveResendsTheLostPieceWithTheSameOffsetWord) {
    const Bytes message = chunkedMessage(29, 100);
    Task::DIZ::SettingsSave task(message.data(), message.size(), device.get());
    // The stream writer resends the lost second piece with its own offset 918. The first flag is
    // set only on the very first send, and the last flag only on the final piece.
    ASSERT_EQ(runLosing(task, DIZ_MSG_ID_SETTINGS, 1, 1), Task::TASK_RESULT_OK);
    const auto write = markup->write(DIZ_MSG_ID_SETTINGS, 1);
    // Pieces of 9 chunks: offsets after the header 0, 918 (sent twice), 1836, 2754.
    EXPECT_EQ(write.offsetWords, (std::vector<uint32_t>{0, 918, 918, 1836, 2754}));
    EXPECT_EQ(write.firstFlags, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(write.lastFlags, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
    EXPECT_EQ(write.pieceSizes, (std::vector<uint32_t>{918, 918, 918, 918, 204}));
    EXPECT_EQ(write.message, message);
}

TEST_F(DizPathTaskTest, StreamWritersWithoutHeaderOrOffsetWord) {
    // Without the "ZBEM" header, the message goes as one piece: four zero offset bytes, both flag
    // bytes set, and eight zero bytes where a header would go.
    Bytes plain = {1, 3, 'a', 'b', 'c'}; // no "ZBEM"
    Task::DIZ::SettingsSave settings(plain.data(), plain.size(), device.get());
    ASSERT_EQ(settings.runTask(), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), plain.begin(), plain.end());
    EXPECT_EQ(dataOf(sent[0]), expected);

    // The points-of-interest writer never sends an offset word.
    const Bytes message = chunkedMessage(20, 100);
    Task::DIZ::PoisSave pois(message.data(), message.size(), device.get());
    ASSERT_EQ(pois.runTask(), Task::TASK_RESULT_OK);
    const auto write = markup->write(DIZ_MSG_ID_APP_CUSTOM, 37);
    EXPECT_EQ(write.offsetWords, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(write.message, message);

    // A chunk larger than a piece ends the writer.
    device->setMaxPacketSize(64);
    LogCapture log;
    Task::DIZ::SettingsSave tooLarge(message.data(), message.size(), device.get());
    EXPECT_EQ(tooLarge.runTask(), Task::TASK_RESULT_ERROR);
    EXPECT_TRUE(log.contains("nextDizPacket: size of chunk bigger than packet max data length (102 -- 50)"));
}

TEST(DizPieceCutter, NextDizPacketTakesWholeChunksWithinTheLimit) {
    // Chunks of 10 data bytes take 12 bytes each, and the message is 8 + 60 = 68 bytes. At offset
    // 0 the header is skipped, so the offset becomes 8, and two chunks (24) fit in 30. At offset
    // 56 only one chunk remains, so the piece is last. At offset 68 the piece is empty and last. A
    // limit of 11 cannot hold a 12-byte chunk.
    const Bytes message = chunkedMessage(5, 10); // chunks of 12
    struct Row {
        uint32_t offset, limit;
        bool ok;
        uint32_t newOffset, length;
        uint8_t last;
    } rows[] = {
        {0, 30, true, 8, 24, 0},
        {32, 30, true, 32, 24, 0},
        {56, 30, true, 56, 12, 1},
        {0, 100, true, 8, 60, 1},
        {68, 30, true, 68, 0, 1},
        {0, 11, false, 8, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        DizPacket request;
        uint32_t offset = row.offset;
        // Preset so that the test proves the call writes the length.
        uint32_t length = 99;
        EXPECT_EQ(Task::DIZ::nextDizPacket(request, length, offset, row.limit, uint32_t(message.size()),
                                           message.data()),
                  row.ok);
        if (!row.ok)
            continue;
        EXPECT_EQ(offset, row.newOffset);
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(request.data[4], row.last);
        // The chunk bytes of a piece start at byte 14 of the request data. On the first piece,
        // bytes 6 to 13 carry the 8-byte header.
        EXPECT_TRUE(std::equal(message.begin() + offset, message.begin() + offset + length,
                               request.data.begin() + 14));
        if (row.offset == 0) {
            EXPECT_TRUE(std::equal(message.begin(), message.begin() + 8, request.data.begin() + 6));
        }
    }
}

// ---- Single exchanges ----------------------------------------------------------

TEST_F(DizPathTaskTest, WaypointAmountAndSettingsText) {
    markup->setWaypointAmount(300);
    Task::DIZ::GetWaypointAmount amount(device.get());
    ASSERT_EQ(amount.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(amount.getAmount(), 300);
    // The amount request carries no data.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 2)[0].header.dataSize, 0u);

    Task::DIZ::SettingsWrite write("a=1", device.get());
    ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    // The text is sent after four zero bytes and ends with a zero byte.
    EXPECT_EQ(dataOf(requestsOf(DIZ_MSG_ID_SETTINGS, 2)[0]), (Bytes{0, 0, 0, 0, 'a', '=', '1', 0}));

    // The text ends at the reply's end when its zero byte is missing.
    sim->setReply(DIZ_MSG_ID_SETTINGS, 3, {9, 9, 9, 9, 'x', 'y', 'z'});
    Task::DIZ::SettingsRead read(device.get());
    ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(read.getText(), "xyz");
}

TEST_F(DizPathTaskTest, SilentWaypointAmountResendsThenGivesUpWithItsLine) {
    setClockScale(kFastClock);
    DizSimulator::Fault silent;
    silent.id = DIZ_MSG_ID_APP_CUSTOM;
    silent.subId = 2;
    silent.silent = true;
    sim->addFault(silent);
    LogCapture log;
    Task::DIZ::GetWaypointAmount amount(device.get());
    EXPECT_EQ(amount.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    const std::size_t sends = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 2).size();
    // Each send times out and logs one line, so the count of timeout lines equals the count of
    // sends.
    EXPECT_GE(sends, 2u);
    EXPECT_EQ(log.matching("DizTask::runTask: timeout of DIZ::GetWaypointAmount").size(), sends);
    EXPECT_TRUE(log.contains("DIZ::GetWaypointAmount: Too many retries"));
}

TEST_F(DizPathTaskTest, WaypointReplyWithoutDataIsIgnored) {
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, 2, DizSimulator::Reply());
    DizSimulator::Reply good;
    // Read low byte first: 0x2C + 0x01 * 256 = 300.
    good.data = {0x2C, 0x01};
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, 2, good);
    LogCapture log;
    Task::DIZ::GetWaypointAmount amount(device.get());
    // Time moves only once the empty reply was taken and ignored: before
    // that, a loaded machine's link could bring it after the time-out.
    useManualClock();
    const auto result = runOnManualClock([&] { return amount.runTask(); },
                                         {[&] {
                                             return waitUntil([&] { return log.contains("size is zero, ignoring"); }) &&
                                                    waitForTaskToWait();
                                         }});
    ASSERT_EQ(result, Task::TASK_RESULT_OK);
    EXPECT_EQ(amount.getAmount(), 300);
}

} // namespace
} // namespace tests_Device_test_diz_path_tasks
