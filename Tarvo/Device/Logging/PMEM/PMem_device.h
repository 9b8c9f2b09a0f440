#pragma once

// The PMEM memory accessor: one process-wide installed accessor through which
// the logger and its iterators reach device memory (or an image of it). The
// layer is written in the plain-function style: records owned by the caller,
// integer result codes, no exceptions.
//
// Only one log area can be read or written at a time in the process, because
// every logger operation goes through the one installed accessor. Readers
// therefore install theirs with PMemAccessorScope, which holds a process-wide
// lock for the whole read and uninstalls the accessor on every way out.

#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {

enum PMemResult : int32_t {
    PMEM_OK = 0,
    PMEM_ERR_ARGUMENT = 1,    // null pointer, zero length, accessor without read/write
    PMEM_ERR_RANGE = 3,       // beyond the accessor's size, or size 0
    PMEM_ERR_NO_ACCESSOR = 4, // nothing installed
    PMEM_ERR_CHECKSUM = 5,    // allocation table check byte wrong
    PMEM_ERR_NO_SPACE = 6,    // longer than the ring, or no room even after dropping
    PMEM_ERR_END = 7,         // outside the ring, no further slice or record, empty
    PMEM_ERR_STATE = 8,       // open/closed state wrong for the operation
};

struct IPMem;
// Accessor operations. Each returns a result code; the layer passes it on.
// `read` and `write` are only called for ranges that end within `size`.
typedef int32_t (*PMemReadFn)(IPMem* accessor, void* destination, uint32_t address, uint32_t length);
typedef int32_t (*PMemWriteFn)(IPMem* accessor, uint32_t address, const void* source, uint32_t length);
typedef int32_t (*PMemFlushFn)(IPMem* accessor);

// Owned by its installer; must outlive its installation.
struct IPMem {
    PMemReadFn read;
    PMemWriteFn write;
    PMemFlushFn flush; // may be null
    uint32_t size;     // serves addresses 0 .. size - 1
    void* user;        // the accessor's own data
};

// Uninstalls the current accessor, then installs `accessor`: null or without
// read or write 1, size 0 3, else 0.
int32_t PMem_Initialize(IPMem* accessor);
int32_t PMem_Read(void* destination, uint32_t address, uint32_t length);
int32_t PMem_Write(uint32_t address, const void* source, uint32_t length);
int32_t PMem_Flush(void);
uint32_t PMem_Size(void);

// count XOR every one of the `count` bytes; 0 for count 0.
uint8_t lrcChkSizeSum(const uint8_t* bytes, uint8_t count);

} // extern "C"

namespace Logging {

// Installs an accessor for one read or write of a log area. Holds the
// process-wide PMEM lock while it lives, so two readers never share the one
// installed accessor, and uninstalls the accessor when it goes, so nothing
// can reach a buffer that is gone.
class PMemAccessorScope {
public:
    explicit PMemAccessorScope(IPMem* accessor);
    ~PMemAccessorScope();
    PMemAccessorScope(const PMemAccessorScope&) = delete;
    PMemAccessorScope& operator=(const PMemAccessorScope&) = delete;

    // Result of PMem_Initialize.
    int32_t result() const { return m_result; }

private:
    std::unique_lock<std::mutex> m_lock;
    int32_t m_result;
};

// Serves the layer from a caller's byte buffer: reads copy out of it, writes
// and flushes change nothing and succeed (readers only ever write the table
// into their working copy). The served size is min(memory size, buffer
// length), so a buffer shorter than the memory it stands for is never read
// past its end.
struct PMemBufferAccessor {
    IPMem accessor;
    const uint8_t* buffer;

    PMemBufferAccessor(const uint8_t* data, uint32_t memorySize, std::size_t bufferLength);
    // `accessor.user` points at this record.
    PMemBufferAccessor(const PMemBufferAccessor&) = delete;
    PMemBufferAccessor& operator=(const PMemBufferAccessor&) = delete;
};

int32_t m_read(IPMem* accessor, void* destination, uint32_t address, uint32_t length);
int32_t m_write(IPMem* accessor, uint32_t address, const void* source, uint32_t length);
int32_t m_flush(IPMem* accessor);

} // namespace Logging
