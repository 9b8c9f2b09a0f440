/*
 * Holds the single installed accessor and checks each read and write against its size before
 * calling it, in a fixed order: no accessor, then range, then arguments. The scope class ties
 * installing to the process-wide lock, and the buffer accessor answers reads from a caller's byte
 * buffer.
 */
#include "Tarvo/Device/Logging/PMEM/PMem_device.h"

#include <algorithm>
#include <cstring>

namespace {

IPMem* g_accessor = nullptr;

std::mutex& accessorLock()
{
    static std::mutex lock;
    return lock;
}

// Written as a subtraction so that no address near 2^32 can wrap past the test.
bool rangeFits(uint32_t address, uint32_t length, uint32_t size)
{
    // With size 100, address 90 and length 10 fit (90 <= 90) while address 91 does not; a length
    // above 100 fails first, so size - length never underflows.
    return length <= size && address <= size - length;
}

} // namespace

extern "C" {

int32_t PMem_Initialize(IPMem* accessor)
{
    // Clearing first means a failed install leaves no accessor, not the previous one.
    g_accessor = nullptr;
    if (accessor == nullptr || accessor->read == nullptr || accessor->write == nullptr)
        return PMEM_ERR_ARGUMENT;
    if (accessor->size == 0)
        return PMEM_ERR_RANGE;
    g_accessor = accessor;
    return PMEM_OK;
}

int32_t PMem_Read(void* destination, uint32_t address, uint32_t length)
{
    if (g_accessor == nullptr)
        return PMEM_ERR_NO_ACCESSOR;
    if (!rangeFits(address, length, g_accessor->size))
        return PMEM_ERR_RANGE;
    if (destination == nullptr)
        return PMEM_ERR_ARGUMENT;
    return g_accessor->read(g_accessor, destination, address, length);
}

int32_t PMem_Write(uint32_t address, const void* source, uint32_t length)
{
    if (g_accessor == nullptr)
        return PMEM_ERR_NO_ACCESSOR;
    if (!rangeFits(address, length, g_accessor->size))
        return PMEM_ERR_RANGE;
    // Zero length is refused only for writes, and only after the range check.
    if (source == nullptr || length == 0)
        return PMEM_ERR_ARGUMENT;
    return g_accessor->write(g_accessor, address, source, length);
}

int32_t PMem_Flush(void)
{
    if (g_accessor == nullptr)
        return PMEM_ERR_NO_ACCESSOR;
    if (g_accessor->flush == nullptr)
        return PMEM_OK;
    return g_accessor->flush(g_accessor);
}

uint32_t PMem_Size(void)
{
    return g_accessor == nullptr ? 0 : g_accessor->size;
}

uint8_t lrcChkSizeSum(const uint8_t* bytes, uint8_t count)
{
    if (count == 0 || bytes == nullptr)
        return 0;
    // Seeding with the count folds the length into the check: count 2 with bytes 1 and 2 gives 2 ^
    // 1 ^ 2 = 1.
    uint8_t sum = count;
    for (uint8_t i = 0; i < count; ++i)
        sum ^= bytes[i];
    return sum;
}

} // extern "C"

namespace Logging {

// m_lock is declared first, so the lock is taken before PMem_Initialize installs anything.
PMemAccessorScope::PMemAccessorScope(IPMem* accessor)
    : m_lock(accessorLock()), m_result(PMem_Initialize(accessor))
{
}

// The body runs before m_lock is destroyed, so the accessor is cleared while the lock is still
// held.
PMemAccessorScope::~PMemAccessorScope()
{
    PMem_Initialize(nullptr);
}

// Null data serves size 0, which PMem_Initialize refuses; memory 1024 with a 512-byte buffer
// serves 512.
PMemBufferAccessor::PMemBufferAccessor(const uint8_t* data, uint32_t memorySize, std::size_t bufferLength)
    : accessor{&m_read, &m_write, &m_flush,
               static_cast<uint32_t>(std::min<std::size_t>(memorySize, data == nullptr ? 0 : bufferLength)),
               this},
      buffer(data)
{
}

int32_t m_read(IPMem* accessor, void* destination, uint32_t address, uint32_t length)
{
    // user is this record, and ranges reaching here end within size, which never exceeds the
    // buffer length.
    const auto* self = static_cast<const PMemBufferAccessor*>(accessor->user);
    if (length != 0)
        std::memcpy(destination, self->buffer + address, length);
    return PMEM_OK;
}

int32_t m_write(IPMem*, uint32_t, const void*, uint32_t)
{
    return PMEM_OK;
}

int32_t m_flush(IPMem*)
{
    return PMEM_OK;
}

} // namespace Logging
