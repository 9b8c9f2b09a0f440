#pragma once

#include "Tarvo/Vuduzudad/Port/UsbDriver.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace Vuduzudad {

// Turns a HID device that speaks 64-byte reports [0x3F][n][n data bytes][zeros]
// into a byte stream. Outgoing data is cut into reports of at most 62 bytes; a
// reader thread, started by the constructor, queues the data bytes of every
// incoming report, and read() serves the port from that queue.
//
// Threads: the reader thread and the port's polling thread meet at the queue
// (under the queue lock); write() runs on the sending thread and touches only
// the running flag (also under the queue lock, so that after a failed write
// not one more report is queued).
class HidReportDriver : public UsbDriver {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kMaxReportData = kReportSize - 2;
    static constexpr uint8_t kReportId = 0x3F;
    // Longest wait of read() for data, so an idle poll returns quickly.
    static constexpr unsigned kReadWaitMs = 10;
    // Longest wait of one device read on the reader thread; it bounds how long
    // destruction waits for the thread, and replaces busy polling.
    static constexpr uint32_t kReaderWaitMs = 20;
    // Bound of the received-byte queue. A reader that finds it full stops
    // reading reports (the device waits) until read() has made room, so a
    // port that nobody polls cannot grow memory without end.
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

    ~HidReportDriver() override;

    bool configure() override { return true; }
    bool write(const unsigned char* data, unsigned length, unsigned* written) override;
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override;

    // Bytes waiting in the queue.
    std::size_t queuedBytes() const;

    // How many data bytes (from offset 2) a received report of `size` bytes
    // really carries: its length byte, but never more than 62 nor more than
    // the report holds. 0 for a report without a length byte.
    static std::size_t carriedDataLength(const unsigned char* report, std::size_t size);

protected:
    HidReportDriver(const UsbPortInfo* description, UsbPortHost* host, const char* name);

    void clearQueue();

private:
    void readerLoop();
    bool waitForRoom();
    void queueReport(const unsigned char* report, std::size_t size);

    const char* m_name;
    std::deque<unsigned char> m_queue;
    std::atomic<bool> m_running{false};
    mutable std::mutex m_queueLock;
    std::condition_variable m_dataAvailable;
    std::condition_variable m_roomAvailable;
    std::thread m_reader;
    std::atomic<bool> m_error{false};
};

// The report driver of the wrist computers and the GPS pod.
class CorvaneDriver : public HidReportDriver {
public:
    CorvaneDriver(const UsbPortInfo* description, UsbPortHost* host);
    static UsbDriver* create(const UsbPortInfo* description, UsbPortHost* host);

    std::string getDriverName() const override { return "CorvaneDriver"; }
    // Drops what has arrived, so a new exchange does not see an old answer.
    void flushRead() override { clearQueue(); }
};

// The report driver of the DIZ dive computer; its flushRead keeps the queue.
class GenericHID : public HidReportDriver {
public:
    GenericHID(const UsbPortInfo* description, UsbPortHost* host);
    static UsbDriver* create(const UsbPortInfo* description, UsbPortHost* host);

    std::string getDriverName() const override { return "GenericHID"; }
};

} // namespace Vuduzudad
