#include "Tarvo/Vuduzudad/Port/HidReportDriver.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace Vuduzudad {

namespace {
// The report drivers' endpoints and interface.
constexpr uint8_t kReportWriteEndpoint = 0x02;
constexpr uint8_t kReportReadEndpoint = 0x82;
constexpr uint8_t kReportInterface = 1;
} // namespace

HidReportDriver::HidReportDriver(const UsbPortInfo* description, UsbPortHost* host, const char* name)
    : UsbDriver(description, host), m_name(name)
{
    m_writeEndpoint = kReportWriteEndpoint;
    m_readEndpoint = kReportReadEndpoint;
    m_interface = kReportInterface;
    m_error = false;
    m_running = true;
    // Started last: the thread uses every field above. It already reads while
    // the port manager opens and configures the port.
    m_reader = std::thread([this] { readerLoop(); });
}

HidReportDriver::~HidReportDriver()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_running = false;
    }
    m_roomAvailable.notify_all();
    try {
        if (m_reader.joinable())
            m_reader.join();
    } catch (const std::system_error& e) {
        TLOG_ERROR("%s: Thread::join() threw exception %s", m_name, e.what());
    }
}

bool HidReportDriver::write(const unsigned char* data, unsigned length, unsigned* written)
{
    unsigned sent = 0;
    while (sent < length) {
        const unsigned count = std::min<unsigned>(length - sent, kMaxReportData);
        unsigned char report[kReportSize] = {};
        report[0] = kReportId;
        report[1] = static_cast<unsigned char>(count);
        std::copy(data + sent, data + sent + count, report + 2);
        int transferred = 0;
        // The HID host ignores the time-out; over a bulk host, 0 would mean
        // "wait for ever" for a device that stopped taking data.
        if (m_host->write(m_handle, m_writeEndpoint, report, kReportSize, &transferred,
                          m_writeTimeout) < 0) {
            if (written)
                *written = sent;
            // The device is gone or refuses data: stop the reader as well.
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_running = false;
            m_roomAvailable.notify_all();
            return false;
        }
        sent += count;
    }
    if (written)
        *written = length;
    return true;
}

bool HidReportDriver::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    // A failed device read is reported once; the reader thread has ended.
    if (m_error.exchange(false))
        return false;

    std::unique_lock<std::mutex> lock(m_queueLock);
    if (m_queue.empty()) {
        m_dataAvailable.wait_for(lock, std::chrono::milliseconds(kReadWaitMs),
                                 [this] { return !m_queue.empty(); });
    }
    const std::size_t count = std::min<std::size_t>(length, m_queue.size());
    std::copy(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count), buffer);
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    if (count > 0)
        m_roomAvailable.notify_all();
    if (got)
        *got = static_cast<unsigned>(count);
    return true;
}

std::size_t HidReportDriver::queuedBytes() const
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queue.size();
}

void HidReportDriver::clearQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.clear();
    }
    m_roomAvailable.notify_all();
}

bool HidReportDriver::waitForRoom()
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    while (m_running && m_queue.size() + kMaxReportData > kMaxQueuedBytes)
        m_roomAvailable.wait_for(lock, std::chrono::milliseconds(kReaderWaitMs));
    return m_running;
}

std::size_t HidReportDriver::carriedDataLength(const unsigned char* report, std::size_t size)
{
    if (!report || size < 2)
        return 0;
    const std::size_t carried = std::min(size - 2, kMaxReportData);
    return std::min<std::size_t>(report[1], carried);
}

void HidReportDriver::queueReport(const unsigned char* report, std::size_t size)
{
    // Only the bytes the report really carries are queued, whatever its
    // length byte claims.
    const std::size_t count = carriedDataLength(report, size);
    if (size < 2 || report[1] > count)
        TLOG_DEBUG("%s: report of %u bytes claims %u data bytes, carries %u", m_name,
                   static_cast<unsigned>(size), size < 2 ? 0u : static_cast<unsigned>(report[1]),
                   static_cast<unsigned>(count));
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_running)
            return;
        m_queue.insert(m_queue.end(), report + 2, report + 2 + count);
    }
    m_dataAvailable.notify_all();
}

void HidReportDriver::readerLoop()
{
    // No exception may leave a thread body.
    try {
        while (waitForRoom()) {
            unsigned char report[kReportSize];
            int transferred = 0;
            const int result = m_host->read(m_handle, m_readEndpoint, report, kReportSize,
                                            &transferred, kReaderWaitMs);
            if (result < 0) {
                m_error = true;
                return;
            }
            // The HID host returns the count, a bulk host 0 with the count in
            // `transferred`; both set `transferred`.
            if (transferred > 0)
                queueReport(report, std::min<std::size_t>(static_cast<std::size_t>(transferred), kReportSize));
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("%s: reader stopped: %s", m_name, e.what());
        m_error = true;
    }
}

CorvaneDriver::CorvaneDriver(const UsbPortInfo* description, UsbPortHost* host)
    : HidReportDriver(description, host, "CorvaneDriver")
{
}

UsbDriver* CorvaneDriver::create(const UsbPortInfo* description, UsbPortHost* host)
{
    return new CorvaneDriver(description, host);
}

GenericHID::GenericHID(const UsbPortInfo* description, UsbPortHost* host)
    : HidReportDriver(description, host, "GenericHID")
{
}

UsbDriver* GenericHID::create(const UsbPortInfo* description, UsbPortHost* host)
{
    return new GenericHID(description, host);
}

} // namespace Vuduzudad
