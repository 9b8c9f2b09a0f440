/*
 * Lets a test play the device side of a serial-typed port: it queues read pieces with addRead or
 * addFailure before the code under test reads, then inspects m_written. Reads consume the queue
 * front first, so queued order is delivery order. Setting m_failWrites makes writes report
 * failure, but the bytes are still recorded.
 */
#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"

#include <deque>
#include <mutex>
#include <vector>

// A port whose reads return scripted pieces, one per read, and which records
// what is written. A scripted failure makes that read fail.
class ScriptedPort : public Vuduzudad::PortBase {
public:
    ScriptedPort() : PortBase(Vuduzudad::PORT_TYPE_SERIAL) {}

    void addRead(std::vector<uint8_t> piece) { m_reads.push_back({std::move(piece), false}); }
    void addFailure() { m_reads.push_back({{}, true}); }

    bool configure() override { return true; }
    bool write(const unsigned char* data, unsigned length, unsigned* written) override
    {
        m_written.insert(m_written.end(), data, data + length);
        if (written)
            *written = length;
        return !m_failWrites;
    }
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override
    {
        *got = 0;
        // An exhausted script or an empty piece reads as idle: success with zero bytes. A failure
        // entry is consumed and fails only that one read.
        if (m_reads.empty() || m_reads.front().piece.empty()) {
            const bool fail = !m_reads.empty() && m_reads.front().fail;
            if (!m_reads.empty())
                m_reads.pop_front();
            return !fail;
        }
        auto& piece = m_reads.front().piece;
        // A piece larger than the caller's buffer is served across reads. For example, a 10-byte
        // piece read with length 4 gives 4, 4, then 2, and the entry is popped only when it is
        // drained.
        const unsigned n = std::min<unsigned>(length, static_cast<unsigned>(piece.size()));
        std::copy(piece.begin(), piece.begin() + n, buffer);
        piece.erase(piece.begin(), piece.begin() + n);
        if (piece.empty())
            m_reads.pop_front();
        *got = n;
        return true;
    }
    std::string getName() override { return "scripted"; }

    std::vector<uint8_t> m_written;
    bool m_failWrites = false;

private:
    struct Read {
        std::vector<uint8_t> piece;
        bool fail;
    };
    std::deque<Read> m_reads;
};
