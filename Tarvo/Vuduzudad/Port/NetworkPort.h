#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortHost.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Vuduzudad {

// Default TCP port of the local device link (client target and server
// listener); both hosts take another one from the "tcpport" option.
constexpr uint16_t kDefaultTcpPort = 7074;
constexpr const char* kDefaultTcpAddress = "127.0.0.1";

// A port over a TCP stream. The link has no framing of its own: it writes
// exactly the bytes handed down and hands up whatever arrives.
//
// Threads: write() (sending thread) and read() (polling thread) may run at
// the same time; both use the socket's descriptor under a shared lock, and
// close() shuts the stream down first (waking a blocked write) and then
// closes under the exclusive lock, so no call ever sees a descriptor number
// that was closed and reused.
class NetworkPort : public PortBase {
public:
    using tcp = boost::asio::ip::tcp;

    // State of the stream seen from this side, found by peeking without
    // consuming or blocking.
    enum class PeerState { Open, Closed, Failed };

    // A new, unconnected socket on `io`.
    NetworkPort(const PortInfo* description, std::shared_ptr<boost::asio::io_context> io);
    // Shares an existing socket (possibly null: the port then has no socket
    // and cannot be opened). `io` is the service the socket was made on,
    // kept alive as long as the port.
    NetworkPort(const PortInfo* description, std::shared_ptr<tcp::socket> socket,
                std::shared_ptr<boost::asio::io_context> io);
    ~NetworkPort() override;

    bool configure() override { return true; }
    // True when the socket is open (connected).
    bool open() override;
    // Closes the socket; the port object stays.
    void close() override;
    // Writes all bytes, waiting as needed. False on error.
    bool write(const unsigned char* data, unsigned length, unsigned* written) override;
    // Takes what is waiting, never blocks. False on error, at the end of
    // the stream (the peer closed) and on a closed socket.
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override;
    std::string getName() override { return "NetworkPort"; }
    // Waits on the socket's descriptor. Returns at once when the socket is
    // closed; close() shuts the stream down first, which ends a wait.
    bool waitReadable(int wakeFd, unsigned timeoutMs) override;
    // False when there is no open socket, the peer closed, or the stream
    // failed. Peeks with MSG_PEEK|MSG_DONTWAIT: the socket's blocking mode
    // is never touched, so a concurrent write is undisturbed.
    bool isAlive() override;

    std::shared_ptr<tcp::socket> socket() const { return m_socket; }

    // Peeks one byte of an open socket; `error` gets the reason for
    // Closed/Failed.
    static PeerState peekPeer(tcp::socket& socket, std::string* error = nullptr);

private:
    // Declared first: destroyed after the socket that lives on it.
    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<tcp::socket> m_socket;
    std::shared_mutex m_ioLock;
    std::mutex m_closeLock;
};

// The client host (port type 4): connects once to every "tcpaddress" /
// "tcpport" that a mapping entry names and lists each link whose connect
// completed and whose peer has not closed it. Its I/O service has no thread:
// connect completions run inside getAvailablePorts.
class NetworkPortHost : public PortHost {
public:
    using tcp = boost::asio::ip::tcp;

    struct SocketData {
        bool connected = false;
        // A connect is under way (its completion runs in the next listing).
        bool dialling = false;
        std::shared_ptr<tcp::socket> socket;
        // Dial again once the peer has left (option "tcpredial").
        bool redial = false;
        std::chrono::steady_clock::time_point lastDial{};
    };
    // A link with "tcpredial" whose dial went nowhere is dialled again
    // after this long.
    static constexpr std::chrono::seconds kRedialRetry{30};

    NetworkPortHost();
    // Marks every entry not connected and closes every socket. Ports built
    // on them should be closed first (the port manager does).
    ~NetworkPortHost() override;

    // Runs ready connect completions, then lists connected entries in key
    // order. An entry whose peer closed the stream is marked not connected
    // and left out from then on: no reconnect, unless its options said
    // "tcpredial" (a device that leaves the link to restart, as a simulated
    // one does, as a USB device re-appears): then it is dialled again at
    // once, and a dial that went nowhere again after kRedialRetry.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A port sharing the socket of the description's entry; without an
    // entry the port has no socket (open() then fails).
    std::shared_ptr<IPort> createPort(const PortInfo* description) override;
    // Closes the port.
    void deletePort(std::shared_ptr<IPort> port) override;
    // The hang-up of every connected link; zero while a dial is under way
    // (its completion runs in a listing), else the time until a link with
    // "tcpredial" is dialled again, if any.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override;
    // Reads "tcpaddress" (default "127.0.0.1"), "tcpport" (default "7074")
    // and "tcpredial" (default false); connects unless an entry for that
    // pair exists.
    void setOptions(const boost::property_tree::ptree& options) override;

    // Resolves (waiting) and starts an asynchronous connect. Failures are
    // logged at ERROR and leave no usable entry.
    void connect(const std::string& address, const std::string& port);

    static std::string combineAddr(const std::string& address, uint16_t port);
    static std::string combineAddr(const std::string& address, const std::string& port);

private:
    void handleConnect(const boost::system::error_code& error, const std::string& key);
    // The entry's connection is up with its peer still there, or on its way.
    static bool linkInUse(const SocketData& entry);

    std::shared_ptr<boost::asio::io_context> m_io;
    std::mutex m_tableLock;
    std::map<std::string, SocketData> m_table;
};

// The server host (port type 5): listens on 127.0.0.1 only, on "tcpport"
// (default 7074; "0" picks a free port, see getListenPort), and lists one
// description in every cycle. A connection is taken in createPort, at most
// one per cycle and none while its port is open. When the peer of the taken
// connection closes it, the description is left out of one listing so that
// the port manager reports the port lost and the next connection can be
// taken.
class NetworkServerPortHost : public PortHost {
public:
    using tcp = boost::asio::ip::tcp;

    static constexpr int kBacklog = 3;

    NetworkServerPortHost();
    ~NetworkServerPortHost() override;

    void getAvailablePorts(PortInfoArray& ports) override;
    // Always returns a port; its socket is connected only when a pending
    // connection could be taken without waiting.
    std::shared_ptr<IPort> createPort(const PortInfo* description) override;
    void deletePort(std::shared_ptr<IPort> port) override;
    // The hang-up of the taken connection while it is open, else a new
    // connection waiting on the listener; zero before listening.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override;
    // The first call starts listening on "tcpport"; later calls change
    // nothing. Without any call, the first listing listens on 7074.
    void setOptions(const boost::property_tree::ptree& options) override;

    // The port listened on (the bound one when "0" was asked for).
    uint16_t getListenPort() const { return m_port; }

private:
    void startListening(uint16_t port);

    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<tcp::acceptor> m_acceptor;
    bool m_listenStarted = false;
    uint16_t m_port = kDefaultTcpPort;
    std::weak_ptr<NetworkPort> m_connectedPort;
};

} // namespace Vuduzudad
