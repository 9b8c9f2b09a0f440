/*
 * Runs a thread that polls the adapter's port, rebuilds packets with the shared parser and turns
 * them into slave state. A slave-found packet stores a description that getAvailablePorts copies
 * out. createPort then makes the FAPPort that receives slave-data bytes. A slave-lost packet fails
 * that port and clears the description. m_slaveLock guards the proxied port and the description
 * between the host thread and the port manager's calls, and m_sendLock serialises writes to the
 * adapter.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/FactoryProgrammer/FAPPort.h"

#include <chrono>

namespace Vuduzudad {

FAPHost::FAPHost(std::shared_ptr<IPort> adapterPort, std::shared_ptr<FapPacketParser> parser)
    : PortHost(PORT_TYPE_PROXY),
      m_adapterPort(std::move(adapterPort)),
      m_parser(parser ? std::move(parser) : std::make_shared<FapPacketParser>())
{
}

FAPHost::~FAPHost()
{
    stop();
    // A proxied port may outlive the adapter (the port manager still holds
    // it until the next cycle reports it lost); it must not call back here.
    std::shared_ptr<FAPPort> port;
    {
        std::lock_guard<std::mutex> guard(m_slaveLock);
        // The port is swapped out under the lock, so the calls on it below run without the slave
        // lock held.
        port.swap(m_proxiedPort);
    }
    if (port) {
        port->setDisconnected();
        port->detachHost();
    }
}

void FAPHost::start()
{
    if (m_thread.joinable())
        return;
    // Set before the thread exists, so threadBody's loop does not see false and exit at once.
    m_running = true;
    m_thread = std::thread(&FAPHost::threadBody, this);
}

void FAPHost::stop()
{
    m_running = false;
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        TLOG_ERROR("FAP: host stopped from its own thread");
        // Joining its own thread would throw. The thread is detached instead and ends at its next
        // loop check, because m_running is already false.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void FAPHost::threadBody()
{
    TLOG_INFO("FAP: host started");
    while (m_running) {
        try {
            pollOnce();
        } catch (const std::exception& e) {
            TLOG_ERROR("FAP: host thread: %s", e.what());
        }
        // The pause follows every pass, even a failed read, so a port whose reads fail at once
        // does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    }
    TLOG_INFO("FAP: host exiting");
}

bool FAPHost::pollOnce()
{
    unsigned char buffer[kReadSize];
    unsigned got = 0;
    if (!m_adapterPort || !m_adapterPort->read(buffer, kReadSize, &got))
        return false;
    FapPacket packet;
    // got is also bounded by kReadSize in case the port reports more than the buffer holds.
    for (unsigned i = 0; i < got && i < kReadSize; ++i) {
        // take succeeds only right after addByte reports completion, and it returns the parser to
        // idle so the next byte can start a new packet.
        if (m_parser->addByte(buffer[i]) && m_parser->take(packet))
            handlePacket(packet);
    }
    return true;
}

void FAPHost::handlePacket(const FapPacket& packet)
{
    std::lock_guard<std::mutex> guard(m_slaveLock);
    switch (packet.command) {
    case FAP_CMD_SLAVE_FOUND: {
        if (m_proxiedPort)
            return; // one slave at a time; the current one stays
        const FapSlaveInfo info = parseSlaveFound(packet);
        TLOG_INFO("FAP: slave device found");
        TLOG_INFO("VID: 0x%04x PID: 0x%04x", info.vendorId, info.productId);
        TLOG_INFO("Device: %s", info.product.c_str());
        TLOG_INFO("Manufacturer: %s", info.manufacturer.c_str());
        TLOG_INFO("Serial: %s", info.serial.c_str());
        // Only the vendor and product ids go into the listed description; the texts are only
        // logged. A second slave-found packet while no port is open replaces the description.
        m_slaveInfo = std::make_shared<UsbPortInfo>(PORT_TYPE_PROXY, info.vendorId, info.productId);
        return;
    }
    case FAP_CMD_SLAVE_LOST:
        if (m_proxiedPort) {
            // The failed port stays current until it is closed, so slave-found packets are ignored
            // until then.
            m_proxiedPort->setDisconnected();
            TLOG_INFO("FAP: slave device disconnected");
        } else {
            TLOG_DEBUG("FAP: unused slave device disconnected");
        }
        m_slaveInfo.reset();
        return;
    case FAP_CMD_SLAVE_DATA:
        if (m_proxiedPort) {
            const uint8_t* bytes = nullptr;
            // bytes points into packet and is valid only during this call; addData copies the
            // bytes into the port's queue.
            const unsigned count = slaveDataBytes(packet, &bytes);
            m_proxiedPort->addData(bytes, count);
        }
        return;
    case FAP_CMD_IGNORED:
        return;
    default:
        TLOG_ERROR("FAP: invalid cmd 0x%02x received", packet.command);
        return;
    }
}

void FAPHost::getAvailablePorts(PortInfoArray& ports)
{
    std::lock_guard<std::mutex> guard(m_slaveLock);
    // A copy per listing: the port manager attaches its match to what it is
    // given, while the host thread may replace the description.
    if (m_slaveInfo)
        ports.push_back(std::make_shared<UsbPortInfo>(*m_slaveInfo));
}

std::shared_ptr<IPort> FAPHost::createPort(const PortInfo* description)
{
    // Listed copies always carry PROXY, because m_slaveInfo is built with that type.
    if (description == nullptr || description->getPortType() != PORT_TYPE_PROXY)
        return nullptr;
    auto port = std::make_shared<FAPPort>(description, this);
    std::shared_ptr<FAPPort> previous;
    {
        std::lock_guard<std::mutex> guard(m_slaveLock);
        // A second createPort replaces the current port. The old port is detached outside the
        // lock, so it no longer reaches this host.
        previous.swap(m_proxiedPort);
        m_proxiedPort = port;
    }
    if (previous)
        previous->detachHost();
    return port;
}

void FAPHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close(); // an FAPPort leaves the host through forgetPort
}

void FAPHost::forgetPort(FAPPort* port)
{
    std::shared_ptr<FAPPort> dropped;
    std::lock_guard<std::mutex> guard(m_slaveLock);
    // A port that is not the current one leaves m_proxiedPort untouched.
    if (m_proxiedPort.get() == port)
        dropped.swap(m_proxiedPort);
    // `dropped` goes after the lock: the caller still holds the port.
}

std::shared_ptr<FAPPort> FAPHost::getProxiedPort() const
{
    std::lock_guard<std::mutex> guard(m_slaveLock);
    return m_proxiedPort;
}

bool FAPHost::addSendPacket(uint8_t command, const uint8_t* data, unsigned length)
{
    TLOG_DEBUG("FAP: sending slave packet");
    // Over-long data is refused here rather than cut by encodeFapPacket's cap; a 62-byte report
    // gives 67 bytes of data, well within the limit.
    if (length > kFapMaxData)
        return false;
    const std::vector<uint8_t> packet = encodeFapPacket(command, data, length);
    std::lock_guard<std::mutex> guard(m_sendLock);
    unsigned written = 0;
    // m_sendLock keeps packets from two writers from interleaving on the adapter port.
    return m_adapterPort &&
           m_adapterPort->write(packet.data(), static_cast<unsigned>(packet.size()), &written);
}

bool addSendPacket(FAPHost* host, uint8_t command, const uint8_t* data, unsigned length)
{
    return host != nullptr && host->addSendPacket(command, data, length);
}

} // namespace Vuduzudad
