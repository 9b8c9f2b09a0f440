#pragma once

// Counts the heap that a program takes through operator new, to measure what
// a reader builds from its input: the replaced operators below count what
// the allocator really handed out (malloc_usable_size), whichever allocator
// the program links, mimalloc or the C library's.
//
// The header defines the program's operator new and delete: include it in
// exactly one source file of a program (a benchmark, a test folder of its
// own). Aligned and non-throwing forms stay the library's; the data trees and
// the JSON reader use neither.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free on purpose; GCC, which
// inlines them, takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace HeapCount {

namespace Detail {

std::atomic<long long> inUse{0};
std::atomic<long long> peak{0};
long long base = 0;

void counted(void* p)
{
    if (!p)
        return;
    const long long size = static_cast<long long>(malloc_usable_size(p));
    const long long now = inUse.fetch_add(size) + size;
    long long high = peak.load();
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
}

void released(void* p)
{
    if (p)
        inUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace Detail

// What is in use now.
long long inUse()
{
    return Detail::inUse.load();
}

// Starts a new peak at what is in use now.
void startPeak()
{
    Detail::base = Detail::inUse.load();
    Detail::peak.store(Detail::base);
}

// The highest use since startPeak, above what was in use then.
long long peakAbove()
{
    return Detail::peak.load() - Detail::base;
}

} // namespace HeapCount

void* operator new(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    HeapCount::Detail::counted(p);
    return p;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    HeapCount::Detail::released(p);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
// The nothrow forms too (a temporary buffer of the library's sorts takes
// one): left to the runtime, they would hand out memory the replaced delete
// frees, which an address sanitizer rightly calls a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p)
        HeapCount::Detail::counted(p);
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}
