/*
 * Keeps a ring of log slices in device memory behind a table at `ratAddress`, and reads and writes
 * them through PMem_Read and PMem_Write only. The table copy at `logger->rat` holds head (newest
 * slice), tail (oldest), write position, slice count, an open flag and a checksum. Each slice
 * begins with a header whose `next` and `prev` links chain it to its neighbours. Its records
 * follow: a 16-bit length and the payload, ended by a zero length. A writer calls Initialize, then
 * OpenNewSlice, PushFront as often as needed, Flush, and CloseNewSlice. A reader gets a slice
 * iterator from Front or Back, turns each slice into a data iterator with Begin, and steps its
 * records with Next.
 */
#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>

// Table, headers and lengths are copied byte for byte into host structures, so a big-endian host
// would read every field wrongly.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "PMEM records are little-endian and read into host structures");

namespace {

// Summed in 64 bits, so a ring that ends exactly at 2^32 does not wrap to a small end address.
uint64_t ringEnd(const PMemLogger* logger)
{
    return uint64_t(logger->ringBase) + logger->ringSize;
}

bool inRing(const PMemLogger* logger, uint32_t address)
{
    return address >= logger->ringBase && address < ringEnd(logger);
}

// `address` (inside the ring) moved forward by `n`, wrapped at the ring's end.
uint32_t wrapAdd(const PMemLogger* logger, uint32_t address, uint64_t n)
{
    // A zero-sized ring would divide by zero below, so the address is returned unchanged.
    if (logger->ringSize == 0)
        return address;
    // Example: ringBase 100, ringSize 50, address 140, n 20 gives 100 + (40 + 20) % 50 = 110.
    return static_cast<uint32_t>(logger->ringBase +
                                 (uint64_t(address - logger->ringBase) + n) % logger->ringSize);
}

// Forward distance round the ring from `from` to `to`, both inside it.
uint32_t forwardDistance(const PMemLogger* logger, uint32_t from, uint32_t to)
{
    // Example: ringSize 50, from 140, to 110 gives 110 + 50 - 140 = 20.
    return to >= from ? to - from : static_cast<uint32_t>(to + uint64_t(logger->ringSize) - from);
}

uint32_t mapAddress(const PMemLogger* logger, uint32_t stored)
{
    // Stored addresses may be shifted by addressOffset. The shifted value is used only when it
    // lands inside the ring, so an address already in ring terms, or a zero offset, is left as it
    // is.
    const uint32_t mapped = stored - logger->addressOffset;
    return inRing(logger, mapped) ? mapped : stored;
}

uint32_t freeSpace(const PMemLogger* logger, const PMemRat* rat)
{
    // Equal tail and write position count as no free space at all.
    if (rat->tail == rat->writePos)
        return 0;
    uint32_t free = rat->tail - rat->writePos;
    // The unsigned subtraction wraps and adding ringSize brings it back. Example: ringSize 1000,
    // tail 300, writePos 700 gives 2^32 - 400 + 1000 = 600.
    if (rat->tail < rat->writePos)
        free += logger->ringSize;
    return free;
}

void resetCopy(const PMemLogger* logger, PMemRat* rat)
{
    // Empties the ring in the table copy only. Nothing is written until SaveRat.
    rat->head = rat->tail = rat->writePos = logger->ringBase;
    rat->isOpen = 0;
    rat->sliceCount = 0;
}

// No sound ring holds more slices than this; a walk or a drop loop that goes
// further is following a corrupt link cycle.
uint32_t sliceLimit(const PMemLogger* logger)
{
    return logger->ringSize / PMEM_MIN_SLICE_SIZE;
}

// Distance from a slice's start to the end of its data: its `end` (the next
// slice, or the write position for the newest), the ring's end when `end`
// lies outside the ring, a whole ring when the slice fills it.
uint64_t sliceLimitOf(const PMemLogger* logger, uint32_t start, uint32_t end)
{
    if (!inRing(logger, end))
        return ringEnd(logger) - start;
    if (end == start)
        return logger->ringSize;
    return forwardDistance(logger, start, end);
}

bool usable(const PMemLogger* logger)
{
    return logger != nullptr && logger->rat != nullptr;
}

int32_t readHeader(PMemLogger* logger, uint32_t address, PMemRingHeader& header)
{
    // Links are mapped at once, so callers compare them with ring addresses directly.
    const int32_t rc = PMemLogger_Read(logger, &header, address, sizeof header);
    if (rc == PMEM_OK)
        PMemLogger_UpdateAddrs(logger, &header);
    return rc;
}

} // namespace

extern "C" {

int32_t PMemLogger_Initialize(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    PMemRat* rat = logger->rat;
    // Loads the stored table into the caller's copy. Every later call works on that copy.
    int32_t rc = PMem_Read(rat, logger->ratAddress, PMEM_RAT_SIZE);
    if (rc != PMEM_OK) {
        TLOG_ERROR("%s, %d", "PMemLogger_Initialize", 111);
        return rc;
    }
    // The checksum covers the first 17 bytes of the table, as SaveRat computes it.
    if (lrcChkSizeSum(reinterpret_cast<const uint8_t*>(rat), 17) != rat->lrc) {
        TLOG_DEBUG("%s checks= %x", "PMemLogger_Initialize", rat->lrc);
        rc = PMEM_ERR_CHECKSUM;
    }
    // The addresses are mapped even when the checksum fails, so the copy holds ring addresses
    // whatever code is returned.
    rat->head = mapAddress(logger, rat->head);
    rat->tail = mapAddress(logger, rat->tail);
    rat->writePos = mapAddress(logger, rat->writePos);
    if (rc != PMEM_OK) {
        TLOG_ERROR("%s, %d", "PMemLogger_Initialize", 111);
        return rc;
    }
    return PMEM_OK;
}

int32_t PMemLogger_Reset(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    // The emptied table is saved at once, with a fresh checksum.
    resetCopy(logger, logger->rat);
    return PMemLogger_SaveRat(logger, logger->rat);
}

int32_t PMemLogger_SaveRat(PMemLogger* logger, PMemRat* rat)
{
    if (logger == nullptr || rat == nullptr)
        return PMEM_ERR_ARGUMENT;
    // The checksum is refreshed on every save, because Initialize rejects a table whose 17 bytes
    // do not match it.
    rat->lrc = lrcChkSizeSum(reinterpret_cast<const uint8_t*>(rat), 17);
    return PMem_Write(logger->ratAddress, rat, PMEM_RAT_SIZE);
}

int32_t PMemLogger_Read(PMemLogger* logger, void* destination, uint32_t address, uint32_t length)
{
    if (logger == nullptr || destination == nullptr || length == 0)
        return PMEM_ERR_ARGUMENT;
    // A read longer than the ring would wrap more than once, so it is refused. The split below
    // handles exactly one wrap.
    if (length > logger->ringSize)
        return PMEM_ERR_NO_SPACE;
    if (!inRing(logger, address))
        return PMEM_ERR_END;
    // Example: ring end 1000, address 990, length 20. Ten bytes are read from 990 and the other
    // ten from ringBase.
    const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(length, ringEnd(logger) - address));
    int32_t rc = PMem_Read(destination, address, first);
    if (rc == PMEM_OK && first < length)
        rc = PMem_Read(static_cast<uint8_t*>(destination) + first, logger->ringBase, length - first);
    return rc;
}

int32_t PMemLogger_Write(PMemLogger* logger, uint32_t address, const void* source, uint32_t length)
{
    if (logger == nullptr || length == 0)
        return PMEM_ERR_ARGUMENT;
    if (length > logger->ringSize)
        return PMEM_ERR_NO_SPACE;
    if (!inRing(logger, address))
        return PMEM_ERR_END;
    // A null source passes the range checks and writes nothing.
    if (source == nullptr)
        return PMEM_OK;
    const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(length, ringEnd(logger) - address));
    int32_t rc = PMem_Write(address, source, first);
    if (rc == PMEM_OK && first < length)
        rc = PMem_Write(logger->ringBase, static_cast<const uint8_t*>(source) + first, length - first);
    return rc;
}

void PMemLogger_UpdateAddrs(PMemLogger* logger, PMemRingHeader* header)
{
    if (logger == nullptr || header == nullptr)
        return;
    header->next = mapAddress(logger, header->next);
    header->prev = mapAddress(logger, header->prev);
}

int32_t PMemLogger_Reserve(PMemLogger* logger, PMemRat* rat, uint32_t length)
{
    if (logger == nullptr || rat == nullptr)
        return PMEM_ERR_ARGUMENT;
    uint32_t free = freeSpace(logger, rat);
    uint32_t dropped = 0;
    // Drops oldest slices by moving tail along its `next` link until `length` fits or only the
    // newest slice is left. The changes stay in the table copy until a later save.
    while (free < length && rat->tail != rat->head) {
        // A sound ring never holds more slices than sliceLimit, so more drops than that mean the
        // links loop.
        if (++dropped > sliceLimit(logger)) {
            TLOG_ERROR("%s: more than %u slices dropped, the slice links are corrupt", "PMemLogger_Reserve",
                       sliceLimit(logger));
            return PMEM_ERR_END;
        }
        PMemRingHeader header;
        const int32_t rc = readHeader(logger, rat->tail, header);
        if (rc != PMEM_OK)
            return rc;
        rat->tail = header.next;
        --rat->sliceCount;
        free = freeSpace(logger, rat);
    }
    // Still too little room after dropping everything but the newest slice gives
    // PMEM_ERR_NO_SPACE, which OpenNewSlice treats as a reason to start over.
    return free < length ? PMEM_ERR_NO_SPACE : PMEM_OK;
}

int32_t PMemLogger_OpenNewSlice(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    PMemRat* rat = logger->rat;
    // Only one slice can be open at a time.
    if (rat->isOpen)
        return PMEM_ERR_STATE;
    // With no slices, the positions are reset to the ring start so the new slice begins there.
    if (rat->sliceCount == 0)
        resetCopy(logger, rat);

    uint32_t slice = rat->writePos;
    int32_t rc = PMemLogger_Reserve(logger, rat, PMEM_MIN_SLICE_SIZE);
    if (rc == PMEM_ERR_NO_SPACE) {
        // Nothing fits even with only the newest slice left: start over, so
        // that opening a slice always works on readable memory.
        resetCopy(logger, rat);
        slice = logger->ringBase;
    } else if (rc != PMEM_OK) {
        return rc;
    }

    // The whole minimum slice is written, the header first and zeros after it. The zeros give a
    // first record length of 0 until something is pushed.
    uint8_t bytes[PMEM_MIN_SLICE_SIZE] = {};
    const PMemRingHeader header{PMEM_MAGIC, slice, rat->head};
    std::memcpy(bytes, &header, sizeof header);
    rc = PMemLogger_Write(logger, slice, bytes, sizeof bytes);
    if (rc != PMEM_OK)
        return rc;

    uint32_t count = 1;
    // The previous newest slice gets its `next` pointed at the new one, so a walk from the tail
    // reaches it.
    if (rat->sliceCount != 0) {
        PMemRingHeader newest;
        rc = readHeader(logger, rat->head, newest);
        if (rc != PMEM_OK)
            return rc;
        newest.next = slice;
        rc = PMemLogger_Write(logger, rat->head, &newest, sizeof newest);
        if (rc != PMEM_OK)
            return rc;
        count = rat->sliceCount + 1;
    }
    rat->head = slice;
    // Records start right after the header.
    rat->writePos = wrapAdd(logger, slice, PMEM_HEADER_SIZE);
    rat->isOpen = 1;
    rat->sliceCount = count;
    // The table is saved last, so the stored head and count change only once the slice and its
    // link are written.
    return PMemLogger_SaveRat(logger, rat);
}

int32_t PMemLogger_PushFront(PMemLogger* logger, const void* data, uint16_t length)
{
    return PMemLogger_PushFront2(logger, data, length, nullptr, 0);
}

int32_t PMemLogger_PushFront2(PMemLogger* logger, const void* data, uint16_t length, const void* data2,
                              uint16_t length2)
{
    if (!usable(logger) || length == 0)
        return PMEM_ERR_ARGUMENT;
    PMemRat* rat = logger->rat;
    if (!rat->isOpen)
        return PMEM_ERR_STATE;
    // Summed in 16 bits, a longer record would reserve too little and be
    // written over the slices that should have been dropped for it.
    const uint32_t payload = uint32_t(length) + length2;
    if (payload > PMEM_MAX_RECORD_PAYLOAD)
        return PMEM_ERR_ARGUMENT;

    const uint32_t saved = rat->writePos;
    // Four bytes on top of the payload: two for its length and two for the zero length written
    // after it.
    int32_t rc = PMemLogger_Reserve(logger, rat, payload + 4);
    const uint16_t length16 = static_cast<uint16_t>(payload);
    const uint16_t zero = 0;
    // Each write runs only if every step before it succeeded, and writePos advances after each
    // piece.
    if (rc == PMEM_OK)
        rc = PMemLogger_Write(logger, rat->writePos, &length16, 2);
    if (rc == PMEM_OK) {
        rat->writePos = wrapAdd(logger, rat->writePos, 2);
        rc = PMemLogger_Write(logger, rat->writePos, data, length);
    }
    if (rc == PMEM_OK) {
        rat->writePos = wrapAdd(logger, rat->writePos, length);
        if (length2 != 0) {
            rc = PMemLogger_Write(logger, rat->writePos, data2, length2);
            if (rc == PMEM_OK)
                rat->writePos = wrapAdd(logger, rat->writePos, length2);
        }
    }
    if (rc == PMEM_OK)
        rc = PMemLogger_Write(logger, rat->writePos, &zero, 2);
    if (rc != PMEM_OK)
        rat->writePos = saved;
    return rc;
}

int32_t PMemLogger_CloseNewSlice(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    PMemRat* rat = logger->rat;
    if (!rat->isOpen)
        return PMEM_ERR_STATE;
    rat->isOpen = 0;
    // Steps past the zero length that ends the slice, so the closed slice keeps it and the next
    // slice begins after it.
    rat->writePos = inRing(logger, rat->writePos) ? wrapAdd(logger, rat->writePos, 2) : rat->writePos + 2;
    return PMemLogger_SaveRat(logger, rat);
}

int32_t PMemLogger_Flush(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    if (!logger->rat->isOpen)
        return PMEM_ERR_STATE;
    // Saves the table so the records pushed so far become part of the stored log, then flushes
    // memory.
    const int32_t rc = PMemLogger_SaveRat(logger, logger->rat);
    return rc == PMEM_OK ? PMem_Flush() : rc;
}

int32_t PMemLogger_PopFront(PMemLogger* logger)
{
    if (!usable(logger))
        return PMEM_ERR_ARGUMENT;
    PMemRat* rat = logger->rat;
    // Only a closed newest slice can be taken back.
    if (rat->isOpen)
        return PMEM_ERR_STATE;
    if (rat->sliceCount == 0)
        return PMEM_ERR_END;
    PMemRingHeader header;
    const int32_t rc = PMemLogger_Read(logger, &header, rat->head, sizeof header);
    if (rc != PMEM_OK)
        return rc;
    // Removing the newest slice gives its space back: writing resumes where it began, and head
    // moves to the slice before it.
    rat->writePos = rat->head;
    rat->head = header.prev;
    --rat->sliceCount;
    return PMemLogger_SaveRat(logger, rat);
}

// Subscribe and Unsubscribe accept any input and do nothing.
int32_t PMemLogger_Subscribe(PMemLogger*, void*)
{
    return PMEM_OK;
}

int32_t PMemLogger_Unsubscribe(PMemLogger*, void*)
{
    return PMEM_OK;
}

int32_t PMemLogger_Front(PMemLogger* logger, PMemSliceIterator* iterator)
{
    if (!usable(logger) || iterator == nullptr)
        return PMEM_ERR_ARGUMENT;
    *iterator = PMemSliceIterator{};
    iterator->logger = logger;
    iterator->current = logger->rat->head;
    iterator->last = logger->rat->tail;
    iterator->direction = 0;
    // Walks from the newest slice towards the oldest, along `prev` (direction 0). An empty ring
    // gives a finished iterator and PMEM_ERR_END.
    iterator->done = logger->rat->sliceCount == 0;
    return iterator->done ? PMEM_ERR_END : PMEM_OK;
}

int32_t PMemLogger_Back(PMemLogger* logger, PMemSliceIterator* iterator)
{
    if (!usable(logger) || iterator == nullptr)
        return PMEM_ERR_ARGUMENT;
    const PMemRat* rat = logger->rat;
    // Positions are set in every case, so a caller that walks on after 7
    // never works from an unset iterator.
    *iterator = PMemSliceIterator{};
    iterator->logger = logger;
    iterator->current = rat->tail;
    iterator->last = rat->head;
    iterator->direction = 1;
    // Refused while a slice is open unless it is the only one, because Next and Begin refuse every
    // other slice while the table is open.
    if ((rat->isOpen && rat->tail != rat->head) || rat->sliceCount == 0) {
        iterator->done = 1;
        return PMEM_ERR_END;
    }
    return PMEM_OK;
}

int32_t PMemLogger_Mark(PMemLogger* logger, PMemDataIterator* iterator)
{
    if (!usable(logger) || iterator == nullptr)
        return PMEM_ERR_ARGUMENT;
    *iterator = PMemDataIterator{};
    iterator->logger = logger;
    // Points at the write position with length 0. PMemDataIterator_Reset can then read a length
    // from there.
    iterator->position = logger->rat->writePos;
    return PMEM_OK;
}

int32_t PMemSliceIterator_Begin(PMemSliceIterator* sliceIterator, PMemDataIterator* dataIterator)
{
    if (sliceIterator == nullptr || !usable(sliceIterator->logger) || dataIterator == nullptr)
        return PMEM_ERR_ARGUMENT;
    PMemLogger* logger = sliceIterator->logger;
    const PMemRat* rat = logger->rat;
    const uint32_t slice = sliceIterator->current;
    *dataIterator = PMemDataIterator{};
    // Start and end are set before any check, so Room and Offset give 0 for an iterator whose
    // Begin failed. Its zero length ends a record loop at once.
    dataIterator->logger = logger;
    dataIterator->sliceStart = slice;
    dataIterator->sliceEnd = slice;
    if (!inRing(logger, slice))
        return PMEM_ERR_END;
    dataIterator->position = wrapAdd(logger, slice, PMEM_HEADER_SIZE);
    // While a slice is open, only that slice, the head, may be read.
    if (rat->isOpen && slice != rat->head)
        return PMEM_ERR_STATE;

    uint16_t length = 0;
    int32_t rc = PMemLogger_Read(logger, &length, dataIterator->position, 2);
    if (rc != PMEM_OK)
        return rc;
    // The newest slice ends at the write position; any other ends where its `next` slice starts.
    if (slice == rat->head) {
        dataIterator->sliceEnd = rat->writePos;
    } else {
        PMemRingHeader header;
        rc = readHeader(logger, slice, header);
        if (rc != PMEM_OK)
            return rc;
        dataIterator->sliceEnd = header.next;
    }
    dataIterator->length = length;
    return PMEM_OK;
}

int32_t PMemSliceIterator_Next(PMemSliceIterator* sliceIterator)
{
    if (sliceIterator == nullptr || !usable(sliceIterator->logger))
        return PMEM_ERR_ARGUMENT;
    PMemLogger* logger = sliceIterator->logger;
    if (sliceIterator->done)
        return PMEM_ERR_END;
    // The walk ends on its last slice, and at once whenever the table is open.
    if (sliceIterator->current == sliceIterator->last || logger->rat->isOpen) {
        sliceIterator->done = 1;
        return PMEM_ERR_END;
    }
    // steps counts every move, so a walk cannot pass sliceLimit slices even if the distance check
    // below never fires.
    if (++sliceIterator->steps > sliceLimit(logger)) {
        TLOG_ERROR("%s: walk passed %u slices without reaching its last, the slice links are corrupt",
                   "PMemSliceIterator_Next", sliceLimit(logger));
        sliceIterator->done = 1;
        return PMEM_ERR_END;
    }
    PMemRingHeader header;
    const int32_t rc = readHeader(logger, sliceIterator->current, header);
    if (rc != PMEM_OK) {
        sliceIterator->done = 1;
        return rc;
    }
    // Direction 1 (from Back) follows `next`; direction 0 (from Front) follows `prev`.
    const uint32_t next = sliceIterator->direction ? header.next : header.prev;
    if (inRing(logger, next)) {
        // A sound ring is walked in less than one turn; coming round to a
        // slice again means the links form a cycle that misses the last one.
        const uint32_t step = sliceIterator->direction ? forwardDistance(logger, sliceIterator->current, next)
                                                       : forwardDistance(logger, next, sliceIterator->current);
        // The forward distances travelled must stay under one ring. Example: ringSize 1000,
        // travelled 900, step 150 gives 1050, and the walk stops.
        if (step == 0 || uint64_t(sliceIterator->travelled) + step >= logger->ringSize) {
            TLOG_ERROR("%s: slice 0x%x links back into the walk, the slice links are corrupt",
                       "PMemSliceIterator_Next", sliceIterator->current);
            sliceIterator->done = 1;
            return PMEM_ERR_END;
        }
        sliceIterator->travelled += step;
    }
    // A link outside the ring is still taken; Begin then answers PMEM_ERR_END for it.
    sliceIterator->current = next;
    return PMEM_OK;
}

uint32_t PMemDataIterator_Room(const PMemDataIterator* iterator)
{
    if (iterator == nullptr || iterator->logger == nullptr)
        return 0;
    const PMemLogger* logger = iterator->logger;
    if (!inRing(logger, iterator->sliceStart) || !inRing(logger, iterator->position))
        return 0;
    // Bytes left from the current record to the slice's end. Example: sliceStart 100, position
    // 160, sliceEnd 300 gives 200 - 60 = 140.
    const uint64_t here = forwardDistance(logger, iterator->sliceStart, iterator->position);
    const uint64_t limit = sliceLimitOf(logger, iterator->sliceStart, iterator->sliceEnd);
    return here < limit ? static_cast<uint32_t>(limit - here) : 0;
}

uint32_t PMemDataIterator_Offset(const PMemDataIterator* iterator)
{
    if (iterator == nullptr || iterator->logger == nullptr || !inRing(iterator->logger, iterator->sliceStart) ||
        !inRing(iterator->logger, iterator->position))
        return 0;
    // Offset of the current record from the start of its slice, or 0 when either address lies
    // outside the ring.
    return forwardDistance(iterator->logger, iterator->sliceStart, iterator->position);
}

int32_t PMemDataIterator_Next(PMemDataIterator* iterator)
{
    if (iterator == nullptr || !usable(iterator->logger))
        return PMEM_ERR_ARGUMENT;
    if (iterator->length == 0)
        return PMEM_ERR_END;
    PMemLogger* logger = iterator->logger;
    const uint32_t start = iterator->sliceStart;
    const uint32_t end = iterator->sliceEnd;
    if (!inRing(logger, start) || !inRing(logger, iterator->position)) {
        iterator->length = 0;
        return PMEM_ERR_END;
    }
    // Measured from the slice start round the ring, so that a long step can
    // neither wrap back into the slice nor stand still (a 16-bit sum of
    // 0xFFFE + 2 would be 0 and read one record for ever).
    const uint64_t step = uint64_t(iterator->length) + 2;
    const uint64_t here = forwardDistance(logger, start, iterator->position);
    const uint64_t limit = sliceLimitOf(logger, start, end);
    // When the next record's length would start at or past the slice limit, the walk ends with
    // length 0.
    if (here + step >= limit) {
        iterator->length = 0;
        return PMEM_ERR_END;
    }
    iterator->position = wrapAdd(logger, start, here + step);
    uint16_t length = 0;
    const int32_t rc = PMemLogger_Read(logger, &length, iterator->position, 2);
    // A failed read also leaves length 0, so record loops stop.
    iterator->length = rc == PMEM_OK ? length : 0;
    return rc;
}

int32_t PMemDataIterator_Reset(PMemDataIterator* iterator)
{
    if (iterator == nullptr || !usable(iterator->logger))
        return PMEM_ERR_ARGUMENT;
    uint16_t length = 0;
    // Reads the length at the current position again, for example after Mark.
    const int32_t rc = PMemLogger_Read(iterator->logger, &length, iterator->position, 2);
    iterator->length = rc == PMEM_OK ? length : 0;
    return rc;
}

namespace {

// Payload range of the current record for Read and Write: 0 with the address
// and byte count, or the code to return.
int32_t payloadRange(const PMemDataIterator* iterator, uint32_t length, uint32_t offset, uint32_t& address,
                     uint32_t& count)
{
    // An offset at or past the payload's end, or a current record of length 0, has nothing to
    // reach.
    if (iterator->length == 0 || offset >= iterator->length)
        return PMEM_ERR_END;
    if (!inRing(iterator->logger, iterator->position))
        return PMEM_ERR_END;
    // The count is cut to what is left of the payload. Example: payload 10, offset 4, request 20
    // gives 6 bytes, from position + 2 + 4.
    count = std::min<uint32_t>(length, iterator->length - offset);
    address = wrapAdd(iterator->logger, iterator->position, uint64_t(2) + offset);
    return PMEM_OK;
}

} // namespace

int32_t PMemDataIterator_Read(PMemDataIterator* iterator, void* destination, uint32_t length, uint32_t offset)
{
    if (iterator == nullptr || !usable(iterator->logger) || destination == nullptr)
        return PMEM_ERR_ARGUMENT;
    uint32_t address = 0;
    uint32_t count = 0;
    const int32_t rc = payloadRange(iterator, length, offset, address, count);
    // The count can be shorter than `length`, and the return code does not say so. The caller gets
    // only the bytes the payload holds.
    return rc != PMEM_OK ? rc : PMemLogger_Read(iterator->logger, destination, address, count);
}

int32_t PMemDataIterator_Write(PMemDataIterator* iterator, const void* source, uint32_t length,
                               uint32_t offset)
{
    if (iterator == nullptr || !usable(iterator->logger) || source == nullptr)
        return PMEM_ERR_ARGUMENT;
    uint32_t address = 0;
    uint32_t count = 0;
    const int32_t rc = payloadRange(iterator, length, offset, address, count);
    // Writes over the payload of an existing record in place. The write never grows the record
    // past its stored length.
    return rc != PMEM_OK ? rc : PMemLogger_Write(iterator->logger, address, source, count);
}

} // extern "C"
