#pragma once

// Builds PMEM log areas in a byte buffer with the memory layer's own writing
// side, for the tests of the PMEM readers, their fuzz seeds and benchmarks.
// Header-only, so the benchmarks can use it without the test-support library.
//
// Every operation installs the image's accessor for its own duration only
// (the PMEM accessor lock is not recursive), so a reader may be run over
// `bytes()` between operations.

#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace PMemTest {

using Bytes = std::vector<uint8_t>;

class RingImage {
public:
    // A memory of `memorySize` bytes filled with `fill`, holding a fresh
    // (reset) log area of `areaSize` bytes whose table is at `ratAddress`.
    RingImage(uint32_t memorySize, uint32_t ratAddress, uint32_t areaSize, uint8_t fill = 0xFF)
        : m_bytes(memorySize, fill),
          m_logger{ratAddress, ratAddress + PMEM_RAT_SIZE, areaSize - PMEM_RAT_SIZE, &m_rat, 0}
    {
        check(run([&] { return PMemLogger_Reset(&m_logger); }), "reset");
    }
    // An area on its own: table at 0, the buffer exactly the area.
    explicit RingImage(uint32_t areaSize, uint8_t fill = 0xFF) : RingImage(areaSize, 0, areaSize, fill) {}

    RingImage(const RingImage&) = delete;
    RingImage& operator=(const RingImage&) = delete;

    int32_t openSlice() { return run([&] { return PMemLogger_OpenNewSlice(&m_logger); }); }
    int32_t push(const Bytes& record)
    {
        return run([&] {
            return PMemLogger_PushFront(&m_logger, record.data(), static_cast<uint16_t>(record.size()));
        });
    }
    int32_t closeSlice() { return run([&] { return PMemLogger_CloseNewSlice(&m_logger); }); }
    // Saves the open table as a device does while logging.
    int32_t flush() { return run([&] { return PMemLogger_Flush(&m_logger); }); }
    int32_t popFront() { return run([&] { return PMemLogger_PopFront(&m_logger); }); }
    int32_t reserve(uint32_t length)
    {
        return run([&] { return PMemLogger_Reserve(&m_logger, &m_rat, length); });
    }

    // One slice with these records, closed unless `close` is false (then the
    // table is saved open).
    void addSlice(const std::vector<Bytes>& records, bool close = true)
    {
        check(openSlice(), "open slice");
        for (const Bytes& r : records)
            check(push(r), "push record");
        check(close ? closeSlice() : flush(), "close slice");
    }

    // Rewrites the table and the links of the live slices as a device stores
    // them, as device addresses: accessor address + `deviceBase`.
    void relocate(uint32_t deviceBase)
    {
        std::vector<uint32_t> slices;
        uint32_t at = m_rat.tail;
        for (uint32_t i = 0; i < m_rat.sliceCount; ++i) {
            slices.push_back(at);
            PMemRingHeader h = header(at);
            at = h.next;
        }
        for (uint32_t s : slices) {
            PMemRingHeader h = header(s);
            h.next += deviceBase;
            h.prev += deviceBase;
            writeRing(s, &h, sizeof h);
        }
        PMemRat stored = m_rat;
        stored.head += deviceBase;
        stored.tail += deviceBase;
        stored.writePos += deviceBase;
        writeTable(stored);
    }

    // The slice header at `address`, read round the ring.
    PMemRingHeader header(uint32_t address) const
    {
        PMemRingHeader h;
        readRing(address, &h, sizeof h);
        return h;
    }

    // Writes `table` (check byte recomputed) over the stored table; the
    // working copy is not changed.
    void writeTable(PMemRat table)
    {
        table.lrc = lrcChkSizeSum(reinterpret_cast<const uint8_t*>(&table), 17);
        std::memcpy(&m_bytes[m_logger.ratAddress], &table, sizeof table);
    }
    PMemRat storedTable() const
    {
        PMemRat t;
        std::memcpy(&t, &m_bytes[m_logger.ratAddress], sizeof t);
        return t;
    }

    void writeRing(uint32_t address, const void* data, uint32_t length)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < length; ++i)
            m_bytes[wrap(address, i)] = p[i];
    }
    void readRing(uint32_t address, void* data, uint32_t length) const
    {
        auto* p = static_cast<uint8_t*>(data);
        for (uint32_t i = 0; i < length; ++i)
            p[i] = m_bytes[wrap(address, i)];
    }

    const PMemRat& table() const { return m_rat; }
    PMemLogger& logger() { return m_logger; }
    Bytes& bytes() { return m_bytes; }
    const Bytes& bytes() const { return m_bytes; }
    uint32_t ringBase() const { return m_logger.ringBase; }
    uint32_t ringSize() const { return m_logger.ringSize; }

    // Installs the image's accessor (a memory that really takes writes)
    // around `op`.
    template <typename Op> int32_t run(Op op)
    {
        IPMem accessor{&readFn, &writeFn, nullptr, static_cast<uint32_t>(m_bytes.size()), m_bytes.data()};
        Logging::PMemAccessorScope installed(&accessor);
        if (installed.result() != PMEM_OK)
            return installed.result();
        return op();
    }

private:
    uint32_t wrap(uint32_t address, uint32_t i) const
    {
        return m_logger.ringBase + (address - m_logger.ringBase + i) % m_logger.ringSize;
    }
    static void check(int32_t rc, const char* what)
    {
        if (rc != PMEM_OK)
            throw std::runtime_error(std::string("PMEM ring image: ") + what + " failed with " + std::to_string(rc));
    }
    static int32_t readFn(IPMem* a, void* destination, uint32_t address, uint32_t length)
    {
        std::memcpy(destination, static_cast<const uint8_t*>(a->user) + address, length);
        return PMEM_OK;
    }
    static int32_t writeFn(IPMem* a, uint32_t address, const void* source, uint32_t length)
    {
        std::memcpy(static_cast<uint8_t*>(a->user) + address, source, length);
        return PMEM_OK;
    }

    Bytes m_bytes;
    PMemRat m_rat{};
    PMemLogger m_logger;
};

// A slice's record stream as a binary log stores it: each record as its
// 16-bit length and payload, then a zero length.
inline Bytes sliceStream(const std::vector<Bytes>& records, bool terminate = true)
{
    Bytes out;
    for (const Bytes& r : records) {
        out.push_back(static_cast<uint8_t>(r.size()));
        out.push_back(static_cast<uint8_t>(r.size() >> 8));
        out.insert(out.end(), r.begin(), r.end());
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

} // namespace PMemTest
