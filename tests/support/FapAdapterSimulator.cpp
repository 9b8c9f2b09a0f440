/*
 * Simulates a programming adapter on the far end of a TCP socket. A serving thread parses the
 * packets the computer sends, records their commands, and answers them. A query is answered with
 * an empty query packet. A slave-data packet has its USB report cut out and passed to the slave
 * function, and any answer goes back as slave-data packets. relayTo swaps the slave for a loopback
 * connection whose replies a second thread relays. Every outgoing write goes through sendRaw, so
 * packets from the serving thread, the relay thread and the test's thread never interleave.
 */
#include "FapAdapterSimulator.h"

#include <boost/asio/write.hpp>

#include <algorithm>

namespace TestSupport {

using namespace Vuduzudad;

FapAdapterSimulator::FapAdapterSimulator(tcp::socket socket, Slave slave)
    : m_socket(std::move(socket)), m_slave(std::move(slave))
{
    // The thread starts only after both members are set, because serve and handle read them at
    // once.
    m_thread = std::thread(&FapAdapterSimulator::serve, this);
}

FapAdapterSimulator::~FapAdapterSimulator()
{
    // Shutting the socket down makes the blocking read_some in serve fail, so serve returns and
    // the join can finish; the relay socket is unblocked the same way. Sockets are closed only
    // after their threads have been joined.
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    if (m_thread.joinable())
        m_thread.join();
    m_relaySocket.shutdown(tcp::socket::shutdown_both, ignored);
    if (m_relayThread.joinable())
        m_relayThread.join();
    m_relaySocket.close(ignored);
    m_socket.close(ignored);
}

bool FapAdapterSimulator::relayTo(uint16_t port)
{
    boost::system::error_code ec;
    m_relaySocket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (ec)
        return false;
    // The slave now answers nothing directly; the device program's replies arrive on the relay
    // thread instead.
    m_slave = [this](const std::vector<uint8_t>& written) {
        boost::system::error_code ignored;
        boost::asio::write(m_relaySocket, boost::asio::buffer(written), ignored);
        return std::vector<uint8_t>();
    };
    m_relayThread = std::thread(&FapAdapterSimulator::relay, this);
    return true;
}

void FapAdapterSimulator::relay()
{
    uint8_t buffer[256];
    for (;;) {
        boost::system::error_code ec;
        // Whatever chunk arrives is forwarded at once; sendSlaveData splits it into packets if
        // needed.
        const size_t n = m_relaySocket.read_some(boost::asio::buffer(buffer), ec);
        if (ec)
            return;
        sendSlaveData(std::vector<uint8_t>(buffer, buffer + n));
    }
}

void FapAdapterSimulator::sendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(m_writeLock);
    boost::system::error_code ignored;
    boost::asio::write(m_socket, boost::asio::buffer(bytes), ignored);
}

void FapAdapterSimulator::announceSlave(uint16_t vendorId, uint16_t productId,
                                        const std::string& product,
                                        const std::string& manufacturer,
                                        const std::string& serial)
{
    // Byte 0 stays zero and both IDs go low byte first. Each string is copied to at most
    // kFapStringSize - 1 bytes into a zero-filled field, so every field keeps a terminating zero.
    std::vector<uint8_t> data(kFapSlaveFoundSize, 0);
    data[1] = productId & 0xFF;
    data[2] = productId >> 8;
    data[3] = vendorId & 0xFF;
    data[4] = vendorId >> 8;
    auto put = [&](size_t offset, const std::string& text) {
        std::copy_n(text.begin(), std::min<size_t>(text.size(), kFapStringSize - 1),
                    data.begin() + offset);
    };
    put(5, product);
    put(5 + kFapStringSize, manufacturer);
    put(5 + 2 * kFapStringSize, serial);
    sendRaw(encodeFapPacket(FAP_CMD_SLAVE_FOUND, data.data(), static_cast<unsigned>(data.size())));
}

void FapAdapterSimulator::loseSlave()
{
    sendRaw(encodeFapPacket(FAP_CMD_SLAVE_LOST, nullptr, 0));
}

void FapAdapterSimulator::sendSlaveData(const std::vector<uint8_t>& bytes)
{
    // Each packet carries [0][0][k] and then k bytes, with k at most kFapMaxReportData. For
    // example, 130 bytes with a limit of 62 go out as 62, 62 and 6. An empty input still sends one
    // packet with k = 0, because the do-while runs once.
    size_t offset = 0;
    do {
        const size_t k = std::min<size_t>(bytes.size() - offset, kFapMaxReportData);
        std::vector<uint8_t> data = {0, 0, static_cast<uint8_t>(k)};
        data.insert(data.end(), bytes.begin() + offset, bytes.begin() + offset + k);
        sendRaw(encodeFapPacket(FAP_CMD_SLAVE_DATA, data.data(), static_cast<unsigned>(data.size())));
        offset += k;
    } while (offset < bytes.size());
}

std::vector<uint8_t> FapAdapterSimulator::commands() const
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_commands;
}

std::vector<std::vector<uint8_t>> FapAdapterSimulator::reports() const
{
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_reports;
}

void FapAdapterSimulator::serve()
{
    FapPacketParser parser;
    FapPacket packet;
    uint8_t buffer[512];
    for (;;) {
        boost::system::error_code ec;
        const size_t n = m_socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec)
            return;
        // Bytes go into the parser one at a time, so a packet split across reads, or several
        // packets in one read, are still handled.
        for (size_t i = 0; i < n; ++i)
            if (parser.addByte(buffer[i]) && parser.take(packet))
                handle(packet);
    }
}

void FapAdapterSimulator::handle(const FapPacket& packet)
{
    {
        // Every command is recorded, including queries and packets that are ignored below.
        std::lock_guard<std::mutex> guard(m_recordLock);
        m_commands.push_back(packet.command);
    }
    if (packet.command == FAP_CMD_QUERY) {
        if (m_answerQuery)
            sendRaw(encodeFapPacket(FAP_CMD_QUERY, nullptr, 0));
        return;
    }
    if (packet.command != FAP_CMD_SLAVE_DATA || packet.length < 5)
        return;
    // [0][0][k + 2][0x3F][m][m bytes]
    const unsigned m = std::min<unsigned>(packet.data[4], packet.length - 5u);
    std::vector<uint8_t> report(packet.data + 5, packet.data + 5 + m);
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        m_reports.push_back(report);
    }
    if (m_slave) {
        const auto answer = m_slave(report);
        if (!answer.empty())
            sendSlaveData(answer);
    }
}

} // namespace TestSupport
