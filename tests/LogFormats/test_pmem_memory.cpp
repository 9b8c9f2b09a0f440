// The PMEM memory layer: accessor, allocation table, ring walks and the
// writing side, over rings written by the layer itself.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PMemRingImage.h"

#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"

#include <cstring>
#include <numeric>

namespace tests_LogFormats_test_pmem_memory {
using namespace PMemTest;
using LogFormatsTest::LogCapture;

namespace {

// Drives the PMemLogger C interface through RingImage, which holds the memory bytes and runs each
// call with an accessor over them, starting from rings built by its slice and write helpers. walk
// collects every slice of a walk from either end as lists of record payloads through the slice and
// data iterators; loadTable reloads the stored allocation table with a chosen address offset, and
// the tests call it after writing and before walking. record fills a payload with consecutive byte
// values from a tag, so a misplaced byte shows in comparisons. CountingAccessor is a 100-byte
// accessor that only counts reads.
Bytes record(uint8_t tag, std::size_t size)
{
    Bytes r(size);
    std::iota(r.begin(), r.end(), tag);
    return r;
}

// Every slice of a walk as the list of its records.
struct Walk {
    // One entry per slice, in walk order, each holding that slice's records.
    std::vector<std::vector<Bytes>> slices;
    // The code that ended the slice loop; PMEM_ERR_END after a full walk.
    int32_t lastRc = PMEM_OK;
};

Walk walk(RingImage& image, bool fromBack)
{
    Walk result;
    image.run([&] {
        PMemSliceIterator it;
        // Back starts at the oldest slice and Next moves to newer ones, Front the reverse, as the
        // walk tests below show.
        int32_t rc = fromBack ? PMemLogger_Back(&image.logger(), &it) : PMemLogger_Front(&image.logger(), &it);
        while (rc == PMEM_OK) {
            std::vector<Bytes> records;
            PMemDataIterator data;
            PMemSliceIterator_Begin(&it, &data);
            // A record length of 0 is the end mark after a slice's last record.
            while (data.length != 0) {
                Bytes r(data.length);
                EXPECT_EQ(PMemDataIterator_Read(&data, r.data(), data.length, 0), PMEM_OK);
                records.push_back(r);
                PMemDataIterator_Next(&data);
            }
            result.slices.push_back(records);
            rc = PMemSliceIterator_Next(&it);
        }
        result.lastRc = rc;
        // run's own result is not used; failures show through lastRc and the checks inside.
        return PMEM_OK;
    });
    return result;
}

int32_t loadTable(RingImage& image, uint32_t offset = 0)
{
    // Set before Initialize, which maps the stored addresses by this offset.
    image.logger().addressOffset = offset;
    return image.run([&] { return PMemLogger_Initialize(&image.logger()); });
}

struct CountingAccessor {
    int reads = 0;
    // Read and write hooks, no flush hook, 100 bytes, and this object as the user pointer through
    // which the read hook counts.
    IPMem accessor{&read, &write, nullptr, 100, this};
    static int32_t read(IPMem* a, void*, uint32_t, uint32_t)
    {
        ++static_cast<CountingAccessor*>(a->user)->reads;
        return PMEM_OK;
    }
    static int32_t write(IPMem*, uint32_t, const void*, uint32_t) { return PMEM_OK; }
};

} // namespace

TEST(PMemAccessor, InstallAndRangeChecks)
{
    CountingAccessor counting;
    uint8_t byte = 0;
    // Before any accessor is installed every call fails and the size reads 0.
    EXPECT_EQ(PMem_Read(&byte, 0, 1), PMEM_ERR_NO_ACCESSOR);
    EXPECT_EQ(PMem_Flush(), PMEM_ERR_NO_ACCESSOR);
    EXPECT_EQ(PMem_Size(), 0u);
    {
        IPMem noRead = counting.accessor;
        noRead.read = nullptr;
        IPMem empty = counting.accessor;
        empty.size = 0;
        // A null accessor is refused at install and leaves nothing installed.
        Logging::PMemAccessorScope a(nullptr);
        EXPECT_EQ(a.result(), PMEM_ERR_ARGUMENT);
        EXPECT_EQ(PMem_Initialize(&noRead), PMEM_ERR_ARGUMENT);
        EXPECT_EQ(PMem_Initialize(&empty), PMEM_ERR_RANGE);
        EXPECT_EQ(PMem_Size(), 0u);
    }
    {
        Logging::PMemAccessorScope installed(&counting.accessor);
        ASSERT_EQ(installed.result(), PMEM_OK);
        EXPECT_EQ(PMem_Size(), 100u);
        // Offset 100 with length 0 ends exactly at the size and passes the range check; 100 with 1
        // byte ends past it.
        EXPECT_EQ(PMem_Read(&byte, 100, 0), PMEM_OK); // reaches the accessor
        EXPECT_EQ(counting.reads, 1);
        EXPECT_EQ(PMem_Read(&byte, 100, 1), PMEM_ERR_RANGE);
        // 0xFFFFFFFF + 2 is 1 in 32 bits, yet the check refuses it, as it does a huge length.
        EXPECT_EQ(PMem_Read(&byte, 0xFFFFFFFFu, 2), PMEM_ERR_RANGE); // would wrap in 32 bits
        EXPECT_EQ(PMem_Read(&byte, 2, 0xFFFFFFFFu), PMEM_ERR_RANGE);
        EXPECT_EQ(PMem_Read(nullptr, 0, 1), PMEM_ERR_ARGUMENT);
        // Unlike a read, a write of 0 bytes is refused as an argument error.
        EXPECT_EQ(PMem_Write(0, &byte, 0), PMEM_ERR_ARGUMENT);
        EXPECT_EQ(PMem_Write(0, nullptr, 1), PMEM_ERR_ARGUMENT);
        EXPECT_EQ(PMem_Write(99, &byte, 2), PMEM_ERR_RANGE);
        EXPECT_EQ(PMem_Flush(), PMEM_OK); // no flush operation
        // None of the refused calls reached the accessor: the count is still 1.
        EXPECT_EQ(counting.reads, 1);
    }
    // The scope leaves nothing installed that could reach a buffer gone.
    EXPECT_EQ(PMem_Read(&byte, 0, 1), PMEM_ERR_NO_ACCESSOR);
}

TEST(PMemAccessor, BufferAccessorServesOnlyTheBuffer)
{
    Bytes memory = record(1, 40);
    Logging::PMemBufferAccessor accessor(memory.data(), 1000, memory.size());
    EXPECT_EQ(accessor.accessor.size, 40u);
    Logging::PMemAccessorScope installed(&accessor.accessor);
    uint8_t out[4] = {};
    // record(1, 40) holds 1..40, so offset 36 reads 37..40; offset 37 with 4 bytes would end at
    // 41, past the 40-byte buffer.
    EXPECT_EQ(PMem_Read(out, 36, 4), PMEM_OK);
    EXPECT_EQ(out[3], 40);
    EXPECT_EQ(PMem_Read(out, 37, 4), PMEM_ERR_RANGE);
    EXPECT_EQ(PMem_Write(0, out, 4), PMEM_OK);
    EXPECT_EQ(memory[0], 1); // writes never reach the caller's buffer
}

TEST(PMemTable, CheckByteCoversEveryByte)
{
    // 1018 bytes: the table takes the first 18 and the ring the rest.
    RingImage image(1018);
    image.addSlice({record(1, 10)});
    const Bytes good = image.bytes();
    const PMemRat stored = image.storedTable();
    // The check byte starts at 17 and folds in the first 17 table bytes by XOR; flipping any of
    // the 18 bytes, the check byte included, then fails Initialize.
    uint8_t expected = 17;
    for (int i = 0; i < 17; ++i)
        expected ^= good[i];
    EXPECT_EQ(stored.lrc, expected);
    EXPECT_EQ(loadTable(image), PMEM_OK);

    for (int i = 0; i < 18; ++i) {
        SCOPED_TRACE(i);
        image.bytes() = good;
        image.bytes()[i] ^= 0x10;
        LogCapture log;
        EXPECT_EQ(loadTable(image), PMEM_ERR_CHECKSUM);
        EXPECT_TRUE(log.contains("PMemLogger_Initialize, 111"));
    }
}

TEST(PMemTable, StoredAddressesMapByTheOffset)
{
    RingImage image(1018); // ring [18, 1018)
    // Stored addresses carry the 0x1000 offset: 0x1012 maps to 18 and 0x1000 + 1017 to 1017.
    PMemRat stored{0x1012, 0x0900, 1, 0x1000 + 1017, 0, 0};
    image.writeTable(stored);
    ASSERT_EQ(loadTable(image, 0x1000), PMEM_OK);
    EXPECT_EQ(image.table().head, 18u);
    EXPECT_EQ(image.table().tail, 0x0900u); // outside the ring once mapped: kept
    EXPECT_EQ(image.table().writePos, 1017u);
    // With offset 0 the same stored head is taken as is.
    ASSERT_EQ(loadTable(image, 0), PMEM_OK);
    EXPECT_EQ(image.table().head, 0x1012u);
}

TEST(PMemWalk, StoppedRingBothWaysAndEmptyRing)
{
    RingImage image(1018);
    {
        // A fresh image holds no slice, so both walks end at once.
        Walk empty = walk(image, true);
        EXPECT_TRUE(empty.slices.empty());
        EXPECT_EQ(empty.lastRc, PMEM_ERR_END);
        EXPECT_EQ(walk(image, false).lastRc, PMEM_ERR_END);
    }
    image.addSlice({record(10, 5), record(11, 7)});
    image.addSlice({record(20, 3)});
    image.addSlice({record(30, 9), record(31, 1), record(32, 2)});
    ASSERT_EQ(loadTable(image), PMEM_OK);

    const Walk back = walk(image, true);
    ASSERT_EQ(back.slices.size(), 3u);
    EXPECT_EQ(back.slices[0], (std::vector<Bytes>{record(10, 5), record(11, 7)}));
    EXPECT_EQ(back.slices[1], (std::vector<Bytes>{record(20, 3)}));
    EXPECT_EQ(back.slices[2].size(), 3u);
    EXPECT_EQ(back.lastRc, PMEM_ERR_END); // the third Next

    const Walk front = walk(image, false);
    ASSERT_EQ(front.slices.size(), 3u);
    EXPECT_EQ(front.slices[0], back.slices[2]);
    EXPECT_EQ(front.slices[2], back.slices[0]);
    EXPECT_EQ(front.lastRc, PMEM_ERR_END);
}

TEST(PMemWalk, OpenTableWithTwoSlices)
{
    RingImage image(1018);
    image.addSlice({record(10, 5)});
    // false leaves the second slice open, so the table is stored with isOpen set.
    image.addSlice({record(20, 6), record(21, 2)}, false);
    ASSERT_EQ(loadTable(image), PMEM_OK);
    ASSERT_EQ(image.table().isOpen, 1);

    image.run([&] {
        PMemSliceIterator it;
        // With the table open, starting from the oldest end yields nothing and marks the iterator
        // done; starting from the newest gives just the open slice.
        EXPECT_EQ(PMemLogger_Back(&image.logger(), &it), PMEM_ERR_END);
        EXPECT_EQ(it.done, 1);
        return PMEM_OK;
    });
    const Walk front = walk(image, false);
    ASSERT_EQ(front.slices.size(), 1u); // only the open slice
    EXPECT_EQ(front.slices[0], (std::vector<Bytes>{record(20, 6), record(21, 2)}));
    EXPECT_EQ(front.lastRc, PMEM_ERR_END);
}

TEST(PMemWalk, HeaderAcrossTheRingEnd)
{
    RingImage image(218); // ring [18, 218), 200 bytes
    image.addSlice({record(1, 10)});  // 12 + 12 + 2 = 26 bytes at 18
    image.addSlice({record(2, 153)}); // 12 + 155 + 2 = 169 bytes at 44
    ASSERT_EQ(image.table().writePos, 218u - 5);
    // The third slice header starts 5 bytes before the ring's end; the
    // oldest slice is dropped to make room for it.
    image.addSlice({record(50, 10)});
    // 213 leaves 5 bytes before the end: room for the 4-byte magic and one byte of the next field.
    const uint32_t third = 218 - 5;
    EXPECT_EQ(image.table().head, third);
    // Dropping the slice at 18 makes the one at 44 the oldest.
    EXPECT_EQ(image.table().tail, 44u);
    EXPECT_EQ(std::memcmp(&image.bytes()[third], "PMEM", 4), 0);
    uint32_t next = 0;
    std::memcpy(reinterpret_cast<uint8_t*>(&next), &image.bytes()[217], 1);
    std::memcpy(reinterpret_cast<uint8_t*>(&next) + 1, &image.bytes()[18], 3);
    EXPECT_EQ(next, third); // newest: links to itself, 1 byte before the end and 3 after the base
    // prev links to the slice before it, at 44.
    EXPECT_EQ(image.header(third).prev, 44u);

    ASSERT_EQ(loadTable(image), PMEM_OK);
    const Walk back = walk(image, true);
    ASSERT_EQ(back.slices.size(), 2u);
    EXPECT_EQ(back.slices[0], (std::vector<Bytes>{record(2, 153)}));
    EXPECT_EQ(back.slices[1], (std::vector<Bytes>{record(50, 10)}));
}

TEST(PMemWalk, WrappedRingKeepsTheNewestSlicesIntact)
{
    // Forty slices of 1 to 3 records of 5 to 27 bytes overflow a 300-byte ring many times, so
    // older slices are dropped along the way.
    RingImage image(18 + 300);
    std::vector<std::vector<Bytes>> written;
    for (uint8_t n = 0; n < 40; ++n) {
        std::vector<Bytes> records;
        for (uint8_t k = 0; k < 1 + n % 3; ++k)
            records.push_back(record(static_cast<uint8_t>(n * 7 + k), 5 + (n * 13 + k) % 23));
        image.addSlice(records);
        written.push_back(records);
    }
    ASSERT_EQ(loadTable(image), PMEM_OK);
    const uint32_t count = image.table().sliceCount;
    ASSERT_GT(count, 1u);
    const Walk back = walk(image, true);
    ASSERT_EQ(back.slices.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(back.slices[i], written[written.size() - count + i]) << i;
}

TEST(PMemWriter, SlicesRecordsAndClosing)
{
    RingImage image(1018);
    // Opening on an empty ring puts a 12-byte header at 18 that links to itself, so writePos is
    // 30.
    ASSERT_EQ(image.openSlice(), PMEM_OK);
    EXPECT_EQ(image.table().head, 18u);
    EXPECT_EQ(image.table().tail, 18u);
    EXPECT_EQ(image.table().writePos, 30u);
    EXPECT_EQ(image.table().sliceCount, 1u);
    EXPECT_EQ(image.table().isOpen, 1);
    EXPECT_EQ(image.header(18).next, 18u);
    EXPECT_EQ(image.header(18).prev, 18u);
    EXPECT_EQ(image.header(18).magic, uint32_t(PMEM_MAGIC));
    EXPECT_EQ(image.openSlice(), PMEM_ERR_STATE);

    ASSERT_EQ(image.push(record(1, 10)), PMEM_OK);
    // A record takes a 2-byte length and its payload: 30 + 2 + 10 = 42, where two zero bytes mark
    // the end.
    EXPECT_EQ(image.table().writePos, 42u);
    EXPECT_EQ(image.bytes()[42] | image.bytes()[43], 0); // the stream's end
    EXPECT_EQ(image.push(Bytes{}), PMEM_ERR_ARGUMENT);

    ASSERT_EQ(image.closeSlice(), PMEM_OK);
    // Closing keeps the 2-byte end mark, moving writePos to 44.
    EXPECT_EQ(image.table().writePos, 44u);
    EXPECT_EQ(image.push(record(1, 10)), PMEM_ERR_STATE);
    EXPECT_EQ(image.closeSlice(), PMEM_ERR_STATE);
    EXPECT_EQ(image.flush(), PMEM_ERR_STATE);
    const PMemRat saved = image.storedTable();
    // Closing wrote the table, so the stored copy equals the one in memory.
    EXPECT_EQ(std::memcmp(&saved, &image.table(), sizeof(PMemRat)), 0);

    ASSERT_EQ(image.openSlice(), PMEM_OK);
    EXPECT_EQ(image.table().head, 44u);
    // The new slice at 44 links back to the first, and the first forward to it.
    EXPECT_EQ(image.header(44).prev, 18u);
    EXPECT_EQ(image.header(18).next, 44u);
    // Two parts make one record.
    const Bytes a = record(5, 3), b = record(9, 4);
    ASSERT_EQ(image.run([&] { return PMemLogger_PushFront2(&image.logger(), a.data(), 3, b.data(), 4); }),
              PMEM_OK);
    // 16 bits could not hold the reservation of a longer record.
    const Bytes huge(PMEM_MAX_RECORD_PAYLOAD + 1);
    EXPECT_EQ(image.run([&] {
        return PMemLogger_PushFront2(&image.logger(), huge.data(), 65000, huge.data(), PMEM_MAX_RECORD_PAYLOAD + 1 - 65000);
    }),
              PMEM_ERR_ARGUMENT);
    ASSERT_EQ(image.closeSlice(), PMEM_OK);
    ASSERT_EQ(loadTable(image), PMEM_OK);
    const Walk back = walk(image, true);
    ASSERT_EQ(back.slices.size(), 2u);
    // The parts joined as one record: 5, 6, 7 from record(5, 3) and 9 to 12 from record(9, 4).
    EXPECT_EQ(back.slices[1], (std::vector<Bytes>{{5, 6, 7, 9, 10, 11, 12}}));
}

TEST(PMemWriter, RoomIsTakenFromTheOldestSlices)
{
    RingImage image(18 + 200);
    image.addSlice({record(1, 30)}); // 46 bytes at 18
    image.addSlice({record(2, 30)}); // 46 bytes at 64
    image.addSlice({record(3, 30)}); // 46 bytes at 110, writePos 156
    ASSERT_EQ(image.table().writePos, 156u);
    // Three 46-byte slices use 138 of the 200 bytes, leaving 62 from writePos round to the tail.
    const uint32_t free = 200 - 138; // forward from writePos round to tail
    ASSERT_EQ(image.reserve(free), PMEM_OK);
    EXPECT_EQ(image.table().sliceCount, 3u); // exactly the free space drops nothing
    ASSERT_EQ(image.reserve(free + 1), PMEM_OK);
    // One byte more drops the oldest slice at 18, making 64 the tail.
    EXPECT_EQ(image.table().sliceCount, 2u);
    EXPECT_EQ(image.table().tail, 64u);
    // The slices dropped on the way stay dropped even though the call fails: one remains.
    EXPECT_EQ(image.reserve(1000), PMEM_ERR_NO_SPACE); // the newest slice is never dropped
    EXPECT_EQ(image.table().sliceCount, 1u);

    // A record that cannot fit even then is refused and writePos stays.
    ASSERT_EQ(image.openSlice(), PMEM_OK);
    const uint32_t before = image.table().writePos;
    // The record needs 192 bytes with its length field, more than the ring can give.
    EXPECT_EQ(image.push(record(4, 190)), PMEM_ERR_NO_SPACE);
    EXPECT_EQ(image.table().writePos, before);
    ASSERT_EQ(image.closeSlice(), PMEM_OK);
}

TEST(PMemWriter, SliceThatCannotFitResetsTheRing)
{
    RingImage image(18 + 200);
    image.addSlice({record(1, 180)}); // 12 + 182 + 2 = 196: 4 bytes left
    // Rather than failing, opening restarts the ring: the old slice is gone and the new open slice
    // sits at 18.
    ASSERT_EQ(image.openSlice(), PMEM_OK);
    EXPECT_EQ(image.table().sliceCount, 1u);
    EXPECT_EQ(image.table().head, 18u);
    EXPECT_EQ(image.table().tail, 18u);
    EXPECT_EQ(image.table().writePos, 30u);
}

TEST(PMemWriter, PopFrontDropsTheNewest)
{
    RingImage image(1018);
    image.addSlice({record(1, 4)});
    image.addSlice({record(2, 4)});
    image.addSlice({record(3, 4)});
    const uint32_t newest = image.table().head;
    const uint32_t middle = image.header(newest).prev;
    // Removing the newest moves head to its prev link and writePos back to where the removed slice
    // began.
    ASSERT_EQ(image.popFront(), PMEM_OK);
    EXPECT_EQ(image.table().sliceCount, 2u);
    EXPECT_EQ(image.table().head, middle);
    EXPECT_EQ(image.table().writePos, newest);
    ASSERT_EQ(image.openSlice(), PMEM_OK);
    // Popping is refused while a slice is open.
    EXPECT_EQ(image.popFront(), PMEM_ERR_STATE);
}

TEST(PMemDataIterator, ReadsClampToTheRecord)
{
    RingImage image(1018);
    image.addSlice({record(1, 6)});
    ASSERT_EQ(loadTable(image), PMEM_OK);
    image.run([&] {
        PMemSliceIterator it;
        PMemDataIterator data;
        EXPECT_EQ(PMemLogger_Back(&image.logger(), &it), PMEM_OK);
        EXPECT_EQ(PMemSliceIterator_Begin(&it, &data), PMEM_OK);
        uint8_t out[16] = {};
        // record(1, 6) holds 1..6; reading 16 bytes from offset 4 copies only 5 and 6 and leaves
        // the rest of out zero.
        EXPECT_EQ(PMemDataIterator_Read(&data, out, sizeof out, 4), PMEM_OK);
        EXPECT_EQ(out[0], 5);
        EXPECT_EQ(out[1], 6);
        EXPECT_EQ(out[2], 0); // only the record's remaining two bytes
        // Offset 6 equals the record's length, so nothing is left to read.
        EXPECT_EQ(PMemDataIterator_Read(&data, out, 1, 6), PMEM_ERR_END);
        const uint8_t patch = 0xAA;
        EXPECT_EQ(PMemDataIterator_Write(&data, &patch, 1, 5), PMEM_OK);
        EXPECT_EQ(PMemDataIterator_Next(&data), PMEM_OK); // onto the zero length
        EXPECT_EQ(data.length, 0);
        EXPECT_EQ(PMemDataIterator_Next(&data), PMEM_ERR_END);
        EXPECT_EQ(PMemDataIterator_Read(&data, out, 1, 0), PMEM_ERR_END);
        return PMEM_OK;
    });
    // Ring base 18, the 12-byte slice header and the 2-byte length field, then payload offset 5,
    // the record's last byte.
    EXPECT_EQ(image.bytes()[18 + 12 + 2 + 5], 0xAA);
}

// Damaged lengths and links end the walk instead of looping or leaving the
// slice.
TEST(PMemDamage, RecordLengthsThatWouldLoopOrWrap)
{
    struct Row {
        const char* what;
        uint16_t length;
    };
    // Ring of 200; the slice's first record length sits at ring offset 12.
    const Row rows[] = {
        {"0xFFFE steps 0 in 16 bits", 0xFFFE},
        {"0xFFFF", 0xFFFF},
        {"wraps round the ring back into the slice", 200 - 2 + 4},
        {"lands on the slice end", 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RingImage image(18 + 200);
        image.addSlice({record(1, 8), record(2, 8)}); // slice [18, 18 + 36)
        image.addSlice({record(3, 8)});
        // Ring offset 12 is absolute 30: the first record's length field, just after the header at
        // 18.
        image.writeRing(30, &row.length, 2);
        ASSERT_EQ(loadTable(image), PMEM_OK);
        int records = 0;
        image.run([&] {
            PMemSliceIterator it;
            PMemDataIterator data;
            PMemLogger_Back(&image.logger(), &it);
            PMemSliceIterator_Begin(&it, &data);
            // records < 10 bounds the loop should Next keep returning records; every damaged
            // length must end the walk after the first record.
            while (data.length != 0 && records < 10) {
                ++records;
                EXPECT_EQ(PMemDataIterator_Next(&data), PMEM_ERR_END);
            }
            return PMEM_OK;
        });
        EXPECT_EQ(records, 1);
    }
}

TEST(PMemDamage, LinkCycleEndsWalksAndReserve)
{
    RingImage image(18 + 300);
    image.addSlice({record(1, 8)});
    image.addSlice({record(2, 8)});
    image.addSlice({record(3, 8)});
    image.addSlice({record(4, 8)});
    const uint32_t oldest = image.table().tail;
    const uint32_t second = image.header(oldest).next;
    const uint32_t third = image.header(second).next;
    // The third slice links back to the oldest, so no walk reaches the newest.
    PMemRingHeader h = image.header(third);
    h.next = oldest;
    image.writeRing(third, &h, sizeof h);
    ASSERT_EQ(loadTable(image), PMEM_OK);
    {
        LogCapture log;
        const Walk back = walk(image, true);
        // The oldest, second and third slices come back once each before the repeated link ends
        // the walk.
        EXPECT_EQ(back.slices.size(), 3u);
        EXPECT_EQ(back.lastRc, PMEM_ERR_END);
        EXPECT_TRUE(log.contains("links back into the walk"));
    }
    {
        // A link to itself in the middle of the walk.
        h.next = third;
        image.writeRing(third, &h, sizeof h);
        LogCapture log;
        EXPECT_EQ(walk(image, true).slices.size(), 3u);
        EXPECT_TRUE(log.contains("links back into the walk"));
    }
    {
        // Dropping slices for room follows the same links.
        LogCapture log;
        // Reserving 290 bytes of a 300-byte ring needs drops that follow the next links into the
        // cycle; the reserve returns END and logs under its own name.
        EXPECT_EQ(image.reserve(290), PMEM_ERR_END);
        EXPECT_TRUE(log.contains("PMemLogger_Reserve"));
    }
}
} // namespace tests_LogFormats_test_pmem_memory
