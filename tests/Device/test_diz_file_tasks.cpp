// The FILE class tasks against the DIZ simulator's in-memory file system:
// request layouts, a file written and read back in pieces, the size, a
// directory listed over several replies, and read replies that must not land
// in the result.

#include "DizTaskFixture.h"

#include <malloc.h>

#include "Tarvo/Tasks/DizFileTasks.h"
#include "support/DizMarkupScript.h"

namespace tests_Device_test_diz_file_tasks {
using namespace DeviceTests;
using TestSupport::DizMarkupScript;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Adds DizMarkupScript to DizTaskTest so the simulator has a file system. The script is made after
// the base SetUp and dropped before the base TearDown, because it is built on sim.
class DizFileTaskTest : public DizTaskTest {
protected:
    void SetUp() override {
        DizTaskTest::SetUp();
        files = std::make_unique<DizMarkupScript>(*sim);
    }
    void TearDown() override {
        files.reset();
        DizTaskTest::TearDown();
    }
    std::unique_ptr<DizMarkupScript> files;
};

// Deterministic bytes (i × 13 + 5, cut to a byte), so a piece written or read at a wrong offset
// shows as a mismatch.
Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = uint8_t(i * 13 + 5);
    return out;
}

TEST_F(DizFileTaskTest, RequestLayouts) {
    Task::DIZ::FileOpen open("0:/dives", false, device.get());
    ASSERT_EQ(open.runTask(), Task::TASK_RESULT_OK);
    // An empty write with a null pointer and size 0 must still succeed.
    Task::DIZ::FileWrite empty(nullptr, 0, device.get());
    ASSERT_EQ(empty.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::FileOpen forWrite("a", true, device.get());
    ASSERT_EQ(forWrite.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::FileSeek seek(0x01020304, device.get());
    ASSERT_EQ(seek.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::DirectoryOpen dir("0:/", device.get());
    ASSERT_EQ(dir.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::FileClose close(device.get());
    ASSERT_EQ(close.runTask(), Task::TASK_RESULT_OK);

    // Six FILE requests, one per task, in the order the tasks ran.
    const auto sent = requestsOf(DIZ_MSG_ID_FILE);
    ASSERT_EQ(sent.size(), 6u);
    // Open and directory open start with four bytes, whose first is 1 only for an open for
    // writing, then the zero-ended path. Seek sends its offset low byte first (0x01020304 as
    // 4,3,2,1), then four zeros. The empty write sends an eight-byte head only, and close sends no
    // data.
    struct Row {
        uint8_t subId;
        Bytes data;
    } rows[] = {
        {DIZ_MSG_SUBID_FILE_OPEN, {0, 0, 0, 0, '0', ':', '/', 'd', 'i', 'v', 'e', 's', 0}},
        {DIZ_MSG_SUBID_FILE_WRITE, {0, 0, 0, 0, 0, 0, 0, 0}},
        {DIZ_MSG_SUBID_FILE_OPEN, {1, 0, 0, 0, 'a', 0}},
        {DIZ_MSG_SUBID_FILE_SEEK, {4, 3, 2, 1, 0, 0, 0, 0}},
        {DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN, {0, 0, 0, 0, '0', ':', '/', 0}},
        {DIZ_MSG_SUBID_FILE_CLOSE, {}},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].header.subId, rows[i].subId);
        EXPECT_EQ(dataOf(sent[i]), rows[i].data);
        // Every request asks for an acknowledgement.
        EXPECT_TRUE(sent[i].header.flags & DIZ_FLAG_REQUIRE_ACK);
    }
}

TEST_F(DizFileTaskTest, FileWrittenAndReadBackInPieces) {
    // 3000 bytes take three pieces: 1016, 1016 and 968.
    const Bytes content = pattern(3000);
    Task::DIZ::FileOpen open("0:/log.bin", true, device.get());
    ASSERT_EQ(open.runTask(), Task::TASK_RESULT_OK);
    // Pieces of maximum packet size minus 8, a task each.
    for (std::size_t at = 0; at < content.size(); at += 1016) {
        const uint32_t n = uint32_t(std::min<std::size_t>(1016, content.size() - at));
        Task::DIZ::FileWrite write(content.data() + at, n, device.get());
        ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    }
    // The script's copy of the file equals what was written.
    EXPECT_EQ(files->file("0:/log.bin"), content);

    // The recording is cleared, so only the read side's requests are counted below.
    sim->clearRecording();
    Task::DIZ::FileOpen reopen("0:/log.bin", false, device.get());
    ASSERT_EQ(reopen.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::FileSize size(device.get());
    ASSERT_EQ(size.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(size.getSize(), 3000u);
    Bytes back;
    for (uint32_t at = 0; at < size.getSize(); at += 1016) {
        const uint32_t n = std::min<uint32_t>(1016, size.getSize() - at);
        Task::DIZ::FileRead read(n, device.get());
        ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
        // Ten spare bytes of 0xEE. getData must return n, so it hands out no more than was read.
        Bytes piece(n + 10, 0xEE);
        EXPECT_EQ(read.getData(piece.data(), uint32_t(piece.size())), n); // never more than asked
        back.insert(back.end(), piece.begin(), piece.begin() + n);
    }
    EXPECT_EQ(back, content);
    // 1016 bytes at maximum packet size 1024 are one request.
    const auto reads = requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ);
    ASSERT_EQ(reads.size(), 3u);
    // The first read asks for offset 0 and count 0xF8 + 0x03 × 256 = 1016.
    EXPECT_EQ(dataOf(reads[0]), (Bytes{0, 0, 0, 0, 0xF8, 0x03, 0, 0}));
    // The size request carries no data.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_SIZE)[0].header.dataSize, 0u);
}

TEST_F(DizFileTaskTest, ReadRepliesOutsideTheRequestAreNotTaken) {
    // A reply that is not taken leaves the request to time out and go again;
    // device time moves only once the task has thrown it away.
    useManualClock();
    // Each row holds the offset and count put in the reply's 8-byte head, and the number of bytes
    // actually carried. The request itself is 16 bytes at offset 0.
    struct Row {
        const char* name;
        uint32_t offset, count;
        std::size_t carried; // data bytes after the 8-byte prefix
    } rows[] = {
        {"offset ahead", 4, 16, 16},
        {"more than asked", 0, 17, 17},
        {"count beyond the reply", 0, 16, 8},
        {"huge offset", 0xFFFFFFF0u, 16, 16},
        {"nothing", 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearRecording();
        // Reply data is the head, offset then count, followed by the carried bytes, all 0x77.
        Bytes bad(8 + row.carried, 0x77);
        Task::putU32(bad.data(), row.offset);
        Task::putU32(bad.data() + 4, row.count);
        DizSimulator::Reply reply;
        reply.data = bad;
        // Queued for the first read only. The retry gets the simulator's normal reply from the
        // file.
        sim->queueReply(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ, reply);
        files->setFile("f", pattern(16));
        Task::DIZ::FileOpen open("f", false, device.get());
        ASSERT_EQ(open.runTask(), Task::TASK_RESULT_OK);
        LogCapture log;
        Task::DIZ::FileRead read(16, device.get());
        // The clock steps only after the refusal is logged and the task waits again, so the
        // time-out runs out after the reply was dropped.
        const auto refused = [&] {
            return waitUntil([&] { return log.contains("does not match the request"); }) &&
                   waitForTaskToWait();
        };
        ASSERT_EQ(runOnManualClock([&] { return read.runTask(); }, {refused}), Task::TASK_RESULT_OK);
        Bytes out(16);
        read.getData(out.data(), 16);
        EXPECT_EQ(out, pattern(16));
        // Two read requests: the refused one and the retry.
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ).size(), 2u);
    }
}

TEST_F(DizFileTaskTest, SilentReadGivesUp) {
    // Fast clock, so each try's time-out passes quickly.
    setClockScale(kFastClock);
    DizSimulator::Fault silent;
    silent.id = DIZ_MSG_ID_FILE;
    silent.subId = DIZ_MSG_SUBID_FILE_READ;
    silent.silent = true;
    sim->addFault(silent);
    LogCapture log;
    Task::DIZ::FileRead read(10, device.get());
    EXPECT_EQ(read.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    // Four requests are sent before the task gives up.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ).size(), 4u);
    EXPECT_TRUE(log.contains("DIZ::FileRead: Too many retries"));
}

TEST_F(DizFileTaskTest, ReadRefusesCountsPastTheDeviceMemoryAndGrowsWithTheData) {
    {
        LogCapture log;
        // One byte over kMaxFileSize (67108864) is refused before any request is sent.
        Task::DIZ::FileRead read(Task::DIZ::FileRead::kMaxFileSize + 1, device.get());
        EXPECT_EQ(read.runTask(), Task::TASK_RESULT_ERROR);
        EXPECT_TRUE(log.contains("DIZ::FileRead: 67108865 bytes asked, more than the device's memory of 67108864"));
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_READ).empty());
    }
    // The largest count allowed, from a device that never answers: nothing
    // arrives, so next to nothing is taken from the heap.
    setClockScale(kFastClock);
    DizSimulator::Fault silent;
    silent.id = DIZ_MSG_ID_FILE;
    silent.subId = DIZ_MSG_SUBID_FILE_READ;
    silent.silent = true;
    sim->addFault(silent);
    // Heap in use according to mallinfo2: allocated small blocks plus mmapped blocks.
    const auto heap = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = heap();
    std::size_t during = 0;
    {
        Task::DIZ::FileRead read(Task::DIZ::FileRead::kMaxFileSize, device.get());
        EXPECT_EQ(read.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
        // Measured while the task still exists, after a run that received nothing.
        during = heap();
        // What did not arrive still reads as zero bytes.
        Bytes out(4, 0xEE);
        // getData hands out all four bytes asked, as zeros, though nothing arrived.
        EXPECT_EQ(read.getData(out.data(), 4), 4u);
        EXPECT_EQ(out, Bytes(4, 0));
    }
    // The test expects growth under 8 MiB although 64 MiB were allowed for this read.
    EXPECT_LT(during, before + 8u * 1024u * 1024u);
}

TEST_F(DizFileTaskTest, DirectoryListedOverSeveralReplies) {
    // Three entries with a final argument of 2, and the listing below takes two replies.
    files->setDirectory("0:/", {{1, "a"}, {2, "bc"}, {1, "log-0001.bin"}}, 2);
    Task::DIZ::DirectoryOpen open("0:/", device.get());
    ASSERT_EQ(open.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::DirectoryRead read(device.get());
    ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
    const auto& entries = read.getEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[1].name, "bc");
    EXPECT_EQ(entries[1].type, 2u);
    EXPECT_EQ(entries[2].name, "log-0001.bin");
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ).size(), 2u);

    // An empty directory: one reply with the end bit.
    files->setDirectory("0:/empty", {}, 2);
    Task::DIZ::DirectoryOpen openEmpty("0:/empty", device.get());
    ASSERT_EQ(openEmpty.runTask(), Task::TASK_RESULT_OK);
    Task::DIZ::DirectoryRead none(device.get());
    ASSERT_EQ(none.runTask(), Task::TASK_RESULT_OK);
    EXPECT_TRUE(none.getEntries().empty());
}

TEST_F(DizFileTaskTest, DirectoryEntriesAreWalkedInsideTheReply) {
    // The device moves on with each request, so a reply that cannot be read
    // is never asked for again: the listing fails instead of going on
    // without its entries. Each case: the first reply, then a good one the
    // listing must not take in its place.
    const Bytes a = {1, 0, 0, 0, 1, 0, 0, 0, 'a', 0};
    const Bytes bc = {2, 0, 0, 0, 2, 0, 0, 0, 'b', 'c', 0};
    const Bytes liar = {1, 0, 0, 0, 200, 0, 0, 0, 'x', 0};
    // Builds a reply from a head of entry count and end flag, four bytes each, followed by the
    // entries.
    const auto reply = [](Bytes head, std::initializer_list<Bytes> entries) {
        for (const Bytes& e : entries)
            head.insert(head.end(), e.begin(), e.end());
        return head;
    };
    struct Case {
        const char* what;
        Bytes first;
        const char* logged;
    };
    // Head counts of 3 with liar as the third entry, 3 with only two entries present, a head cut
    // to four bytes, and count 0 with no end flag.
    const Case cases[] = {
        {"a name runs past the reply", reply({3, 0, 0, 0, 1, 0, 0, 0}, {a, bc, liar}), "runs past the reply"},
        {"an entry lies outside the reply", reply({3, 0, 0, 0, 1, 0, 0, 0}, {a, bc}), "lies outside the reply"},
        {"cut inside its head", Bytes{2, 0, 0, 0}, "reply too short"},
        {"no entry before the end", Bytes(8, 0), "lists no entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DizSimulator::Reply bad;
        bad.data = c.first;
        sim->queueReply(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, bad);
        DizSimulator::Reply fine;
        // A good reply with count 2 and the end flag set, queued behind the bad one.
        fine.data = reply({2, 0, 0, 0, 1, 0, 0, 0}, {a, bc});
        sim->queueReply(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, fine);
        const std::size_t asked = requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ).size();
        LogCapture log;
        Task::DIZ::DirectoryRead read(device.get());
        EXPECT_NE(read.runTask(), Task::TASK_RESULT_OK);
        // Exactly one request: the bad reply is not asked for again.
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ).size(), asked + 1);
        EXPECT_TRUE(read.getEntries().empty());
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        // The good reply is still the device's next.
        Task::DIZ::DirectoryRead again(device.get());
        // A fresh listing takes the good reply that was left queued.
        ASSERT_EQ(again.runTask(), Task::TASK_RESULT_OK);
        ASSERT_EQ(again.getEntries().size(), 2u);
        EXPECT_EQ(again.getEntries()[1].name, "bc");
    }
}

TEST_F(DizFileTaskTest, EndlessListingIsCutOff) {
    // Replies without the end bit, each with 100 entries.
    Bytes reply = {100, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 100; ++i) {
        const Bytes e = {1, 0, 0, 0, 1, 0, 0, 0, 'e', 0};
        reply.insert(reply.end(), e.begin(), e.end());
    }
    // setReply gives the same reply to every request, so the listing never ends on its own.
    sim->setReply(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, reply);
    LogCapture log;
    Task::DIZ::DirectoryRead read(device.get());
    EXPECT_EQ(read.runTask(), Task::TASK_RESULT_PROTOCOL_ERROR);
    // Entries gathered before the cut are not kept.
    EXPECT_TRUE(read.getEntries().empty());
    // The cut depends on kMaxEntries: at 100 entries per reply, no more than kMaxEntries / 100 + 1
    // requests go out.
    EXPECT_LE(requestsOf(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_READ).size(),
              Task::DIZ::DirectoryRead::kMaxEntries / 100 + 1);
    EXPECT_TRUE(log.contains("DIZ::DirectoryRead: listing exceeds"));
}

} // namespace
} // namespace tests_Device_test_diz_file_tasks
