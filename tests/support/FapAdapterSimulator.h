#pragma once

#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// A programming adapter at the far end of a TCP link: answers the query,
// announces and loses a slave on request, and relays the slave's traffic as
// slave-data packets. The slave is a function: it gets the bytes of each USB
// report the computer writes and returns the bytes the slave answers with
// (relayed in packets of at most 62 bytes).
class FapAdapterSimulator {
public:
    using tcp = boost::asio::ip::tcp;
    using Slave = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& written)>;

    // Takes over a connected socket and starts serving it.
    explicit FapAdapterSimulator(tcp::socket socket, Slave slave = Slave());
    ~FapAdapterSimulator();

    void setAnswerQuery(bool answer) { m_answerQuery = answer; }

    // Makes the slave a device program listening on 127.0.0.1 at `port` (the
    // DIZ simulator): report bytes go to it as they are, and whatever it
    // sends back is relayed as slave data. False when it cannot connect.
    bool relayTo(uint16_t port);

    void announceSlave(uint16_t vendorId, uint16_t productId, const std::string& product,
                       const std::string& manufacturer, const std::string& serial);
    void loseSlave();
    // Any bytes, as they are.
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Slave bytes the slave sent on its own.
    void sendSlaveData(const std::vector<uint8_t>& bytes);

    // Commands of the packets received so far, and the slave reports.
    std::vector<uint8_t> commands() const;
    std::vector<std::vector<uint8_t>> reports() const;

private:
    void serve();
    void relay();
    void handle(const Vuduzudad::FapPacket& packet);

    tcp::socket m_socket;
    Slave m_slave;
    std::atomic<bool> m_answerQuery{true};
    std::mutex m_writeLock;
    mutable std::mutex m_recordLock;
    std::vector<uint8_t> m_commands;
    std::vector<std::vector<uint8_t>> m_reports;
    std::thread m_thread;
    boost::asio::io_context m_relayIo;
    tcp::socket m_relaySocket{m_relayIo};
    std::thread m_relayThread;
};

} // namespace TestSupport
