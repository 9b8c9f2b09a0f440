#pragma once

// A PMEM log area: an 18-byte allocation table followed by a ring of slices.
// Each slice starts with a 12-byte header ("PMEM", link to the next newer
// slice, link to the next older one) and holds records of a 16-bit length and
// that many payload bytes, ended by a zero length. Everything is
// little-endian; fields, headers and records may straddle the ring's end.
//
// The logger works on a caller-owned working copy of the table and writes it
// back only through PMemLogger_SaveRat. All memory goes through the installed
// accessor (PMem_device.h).

#include "Tarvo/Device/Logging/PMEM/PMem_device.h"

#include <cstdint>

extern "C" {

#pragma pack(push, 1)
struct PMemRat {
    uint32_t head;       // newest slice (the one being written while open)
    uint32_t tail;       // oldest slice
    uint32_t sliceCount;
    uint32_t writePos;   // where the next byte goes
    uint8_t isOpen;      // 1 while a slice accepts records
    uint8_t lrc;         // 17 XOR bytes 0..16
};

struct PMemRingHeader {
    uint32_t magic; // "PMEM"
    uint32_t next;  // next newer slice; own address while newest
    uint32_t prev;  // next older slice; own address for the first after a reset
};
#pragma pack(pop)

static_assert(sizeof(PMemRat) == 18, "allocation table is 18 bytes");
static_assert(sizeof(PMemRingHeader) == 12, "slice header is 12 bytes");

enum : uint32_t {
    PMEM_RAT_SIZE = 18,
    PMEM_HEADER_SIZE = 12,
    PMEM_MAGIC = 0x4D454D50,
    // Header plus the zero length that ends an empty slice: the least a slice
    // takes, so no ring holds more slices than its size over this.
    PMEM_MIN_SLICE_SIZE = 14,
    // The writer reserves payload + 4 bytes in 16 bits.
    PMEM_MAX_RECORD_PAYLOAD = 65535 - 4,
};

// Filled by the caller; the layer never changes it.
struct PMemLogger {
    uint32_t ratAddress;
    uint32_t ringBase;
    uint32_t ringSize;
    PMemRat* rat;           // the caller's working copy
    uint32_t addressOffset; // stored device addresses minus this, when that lands in the ring
};

struct PMemSliceIterator {
    PMemLogger* logger;
    uint32_t current;
    uint32_t last;       // where the walk ends
    uint8_t direction;   // 1 oldest to newest, 0 newest to oldest
    uint8_t done;
    // Bounds of the walk: slices visited and the distance travelled round the
    // ring. A sound ring is passed in less than one turn; a corrupt link
    // cycle is not allowed to go on for ever.
    uint32_t steps;
    uint32_t travelled;
};

struct PMemDataIterator {
    PMemLogger* logger;
    uint32_t position;   // the current record's length field
    uint16_t length;     // its payload length; 0 when there is no record
    uint32_t sliceStart;
    uint32_t sliceEnd;
};

int32_t PMemLogger_Initialize(PMemLogger* logger);
int32_t PMemLogger_Reset(PMemLogger* logger);
int32_t PMemLogger_SaveRat(PMemLogger* logger, PMemRat* rat);
int32_t PMemLogger_Read(PMemLogger* logger, void* destination, uint32_t address, uint32_t length);
int32_t PMemLogger_Write(PMemLogger* logger, uint32_t address, const void* source, uint32_t length);
void PMemLogger_UpdateAddrs(PMemLogger* logger, PMemRingHeader* header);
int32_t PMemLogger_Reserve(PMemLogger* logger, PMemRat* rat, uint32_t length);
int32_t PMemLogger_OpenNewSlice(PMemLogger* logger);
int32_t PMemLogger_PushFront(PMemLogger* logger, const void* data, uint16_t length);
int32_t PMemLogger_PushFront2(PMemLogger* logger, const void* data, uint16_t length, const void* data2,
                              uint16_t length2);
int32_t PMemLogger_CloseNewSlice(PMemLogger* logger);
int32_t PMemLogger_Flush(PMemLogger* logger);
int32_t PMemLogger_PopFront(PMemLogger* logger);
int32_t PMemLogger_Subscribe(PMemLogger* logger, void* subscriber);
int32_t PMemLogger_Unsubscribe(PMemLogger* logger, void* subscriber);
int32_t PMemLogger_Front(PMemLogger* logger, PMemSliceIterator* iterator);
int32_t PMemLogger_Back(PMemLogger* logger, PMemSliceIterator* iterator);
int32_t PMemLogger_Mark(PMemLogger* logger, PMemDataIterator* iterator);

int32_t PMemSliceIterator_Begin(PMemSliceIterator* sliceIterator, PMemDataIterator* dataIterator);
int32_t PMemSliceIterator_Next(PMemSliceIterator* sliceIterator);

int32_t PMemDataIterator_Next(PMemDataIterator* iterator);
int32_t PMemDataIterator_Reset(PMemDataIterator* iterator);
int32_t PMemDataIterator_Read(PMemDataIterator* iterator, void* destination, uint32_t length, uint32_t offset);
// Bytes from the current record's length field to the end of its slice's
// data, as far as the record walk goes: a record whose length field and
// payload do not fit in it runs into the next slice or past the written data.
uint32_t PMemDataIterator_Room(const PMemDataIterator* iterator);
// Its offset from the start of the slice (the slice header included).
uint32_t PMemDataIterator_Offset(const PMemDataIterator* iterator);
int32_t PMemDataIterator_Write(PMemDataIterator* iterator, const void* source, uint32_t length,
                               uint32_t offset);

} // extern "C"
