/*
 * TCP ports and the two hosts that make them. NetworkPort reads without blocking and writes fully
 * on a shared socket, guarding its descriptor with a shared lock for I/O and an exclusive one for
 * closing. NetworkPortHost keeps a table keyed "address:port" of client links. Their connects are
 * completed on an io_context that runs only inside getAvailablePorts, which also drops links whose
 * peer left and dials again when asked. NetworkServerPortHost listens on loopback and accepts in
 * createPort, tracking the taken connection through a weak pointer. Both hosts' wakeSources give
 * the caller descriptors and a deadline for its sleep.
 */
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"

#include "Tarvo/Common/Logging.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "Tarvo/Common/DebugDump.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace Vuduzudad {

namespace {

// Strict decimal port text: digits only, at most 65535.
bool parsePortText(const std::string& text, uint16_t& port)
{
    // Five digits at most keep the value below 100000, so the sum cannot overflow; "65536" passes
    // this test but fails the range check, and "080" gives 80.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

// ================================================================ port

NetworkPort::NetworkPort(const PortInfo* description, std::shared_ptr<boost::asio::io_context> io)
    : PortBase(description), m_io(std::move(io)), m_socket(std::make_shared<tcp::socket>(*m_io))
{
}

NetworkPort::NetworkPort(const PortInfo* description, std::shared_ptr<tcp::socket> socket,
                         std::shared_ptr<boost::asio::io_context> io)
    : PortBase(description), m_io(std::move(io)), m_socket(std::move(socket))
{
}

NetworkPort::~NetworkPort() = default;

NetworkPort::PeerState NetworkPort::peekPeer(tcp::socket& socket, std::string* error)
{
    unsigned char byte;
    // MSG_PEEK leaves the byte for read(), and MSG_DONTWAIT keeps the call from blocking whatever
    // the socket's mode.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return PeerState::Open;
    if (n == 0) {
        if (error)
            *error = "End of file";
        return PeerState::Closed;
    }
    int code = errno;
    // No data yet, or an interrupted call: the stream is still open.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
        return PeerState::Open;
    if (error)
        *error = std::strerror(code);
    return PeerState::Failed;
}

bool NetworkPort::open()
{
    if (!m_socket) {
        TLOG_TRACE("NetworkPort::open: socket is not connected");
        return false;
    }
    // Under the shared lock, close() cannot close the descriptor while it is checked.
    std::shared_lock<std::shared_mutex> guard(m_ioLock);
    bool isOpen = m_socket->is_open();
    if (isOpen) {
        // Device messages are small request/answer exchanges; waiting to
        // coalesce them only adds latency to every reply.
        boost::system::error_code ignored;
        // A failed option is ignored; the result depends only on whether the socket is open.
        m_socket->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
    TLOG_TRACE("NetworkPort::open: socket is %s", isOpen ? "connected" : "not connected");
    return isOpen;
}

void NetworkPort::close()
{
    if (!m_socket)
        return;
    // Serialises concurrent closes: a second close waits, then finds the socket closed and
    // returns.
    std::lock_guard<std::mutex> closing(m_closeLock);
    {
        // Wake a write blocked on a full buffer, or it would hold the shared
        // lock (and this close) until the peer reads.
        std::shared_lock<std::shared_mutex> guard(m_ioLock);
        if (!m_socket->is_open())
            return;
        ::shutdown(m_socket->native_handle(), SHUT_RDWR);
    }
    // The exclusive lock waits until every read, write and wait holding the shared lock has left;
    // the shutdown above makes them return.
    std::unique_lock<std::shared_mutex> guard(m_ioLock);
    boost::system::error_code error;
    m_socket->close(error);
    if (error)
        TLOG_ERROR("NetworkPort::close failed: %s", error.message().c_str());
}

bool NetworkPort::write(const unsigned char* data, unsigned length, unsigned* written)
{
    if (written)
        *written = 0;
    try {
        std::shared_lock<std::shared_mutex> guard(m_ioLock);
        // Checked under the lock, so the descriptor cannot be closed between this test and the
        // write.
        if (!m_socket || !m_socket->is_open()) {
            TLOG_TRACE("NetworkPort::write got error %s", "socket is closed");
            return false;
        }
        // A zero length succeeds without touching the socket, with *written left at 0.
        if (length == 0)
            return true;
        boost::system::error_code error;
        // boost::asio::write keeps writing until every byte is sent or an error occurs; on error
        // `count` still tells how much went out.
        std::size_t count =
            boost::asio::write(*m_socket, boost::asio::buffer(data, length), error);
        if (written)
            *written = static_cast<unsigned>(count);
        if (error) {
            TLOG_TRACE("NetworkPort::write got error %s", error.message().c_str());
            return false;
        }
        TLOG_TRACE("NetworkPort::write wrote %d bytes: %s", static_cast<int>(count),
                   Util::dumpHex(data, static_cast<unsigned>(count)).c_str());
        return true;
    } catch (const std::exception& e) {
        TLOG_TRACE("NetworkPort::write threw exception: %s", e.what());
        return false;
    }
}

bool NetworkPort::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    if (got)
        *got = 0;
    std::shared_lock<std::shared_mutex> guard(m_ioLock);
    if (!m_socket || !m_socket->is_open()) {
        TLOG_TRACE("NetworkPort::read got error %s", "socket is closed");
        return false;
    }
    if (length == 0)
        return true;
    // MSG_DONTWAIT makes the read non-blocking even on a blocking socket.
    ssize_t n = ::recv(m_socket->native_handle(), buffer, length, MSG_DONTWAIT);
    if (n > 0) {
        if (got)
            *got = static_cast<unsigned>(n);
        TLOG_TRACE("NetworkPort::read got %d bytes: %s", static_cast<int>(n),
                   Util::dumpHex(buffer, static_cast<unsigned>(n)).c_str());
        return true;
    }
    if (n == 0) {
        // End of stream: the peer closed. Reporting "nothing yet" here would
        // leave a dead port that reads nothing forever.
        TLOG_TRACE("NetworkPort::read got error %s", "End of file");
        return false;
    }
    int code = errno;
    // Nothing waiting: true with *got = 0, which ends IPort::poll's loop.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
        return true;
    TLOG_TRACE("NetworkPort::read got error %s", std::strerror(code));
    return false;
}

bool NetworkPort::waitReadable(int wakeFd, unsigned timeoutMs)
{
    std::shared_lock<std::shared_mutex> guard(m_ioLock);
    // Returning true makes the caller read at once, and that read returns false for the closed
    // socket.
    if (!m_socket || !m_socket->is_open())
        return true; // the next read reports the closed socket
    pollfd fds[2] = {};
    fds[0].fd = m_socket->native_handle();
    fds[0].events = POLLIN;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    // With a negative wakeFd, only the socket is watched.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    // The end of the stream and errors wake it too (POLLHUP, POLLERR); an
    // interrupted wait simply returns and the caller polls once.
    ::poll(fds, count, timeoutMs > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs));
    // The result of poll (timeout, error or readiness) is not examined; the caller reads next in
    // every case.
    return true;
}

bool NetworkPort::isAlive()
{
    std::shared_lock<std::shared_mutex> guard(m_ioLock);
    if (!m_socket || !m_socket->is_open()) {
        TLOG_TRACE("NetworkPort::isAlive: socket is closed");
        return false;
    }
    std::string error;
    // Open also covers a live stream with nothing pending (EAGAIN).
    PeerState state = peekPeer(*m_socket, &error);
    if (state == PeerState::Open) {
        TLOG_TRACE("NetworkPort::isAlive: receive test returned %d", 1);
        return true;
    }
    TLOG_TRACE("NetworkPort::isAlive: receive test threw error: %s", error.c_str());
    return false;
}

// ================================================================ client host

NetworkPortHost::NetworkPortHost()
    : PortHost(PORT_TYPE_NETWORK), m_io(std::make_shared<boost::asio::io_context>())
{
}

NetworkPortHost::~NetworkPortHost()
{
    // Only the table's reference is dropped; a port created from an entry keeps its socket object,
    // which is now closed.
    std::lock_guard<std::mutex> guard(m_tableLock);
    for (auto& entry : m_table) {
        entry.second.connected = false;
        if (entry.second.socket) {
            boost::system::error_code ignored;
            entry.second.socket->close(ignored);
            entry.second.socket.reset();
        }
    }
}

std::string NetworkPortHost::combineAddr(const std::string& address, uint16_t port)
{
    return address + ":" + std::to_string(port);
}

std::string NetworkPortHost::combineAddr(const std::string& address, const std::string& port)
{
    return address + ":" + port;
}

void NetworkPortHost::setOptions(const boost::property_tree::ptree& options)
{
    std::string address = options.get<std::string>("tcpaddress", kDefaultTcpAddress);
    // The port stays as text, so the table key is built from the text as given.
    std::string port = options.get<std::string>("tcpport", std::to_string(kDefaultTcpPort));
    const bool redial = options.get<bool>("tcpredial", false);
    {
        std::lock_guard<std::mutex> guard(m_tableLock);
        const auto known = m_table.find(combineAddr(address, port));
        // The same link named again (the device manager starting over on its
        // mapping) keeps a live or pending connection; one whose peer has
        // gone, or whose dial failed, is dialled again, or the device behind
        // that address could never be found until the program restarts.
        if (known != m_table.end() && linkInUse(known->second)) {
            // Only the redial choice is updated; the existing connection or pending dial is left
            // alone.
            known->second.redial = redial;
            return;
        }
        // operator[] creates the entry when missing. redial is set before connect(), which leaves
        // that field untouched.
        m_table[combineAddr(address, port)].redial = redial;
    }
    // Called outside the lock, because connect() takes m_tableLock itself and its resolve may
    // wait.
    connect(address, port);
}

std::chrono::milliseconds NetworkPortHost::wakeSources(std::vector<pollfd>& sources)
{
    std::lock_guard<std::mutex> guard(m_tableLock);
    auto wait = kNoDeadline;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& item : m_table) {
        const SocketData& entry = item.second;
        if (entry.dialling)
            return std::chrono::milliseconds::zero();
        const bool open = entry.socket && entry.socket->is_open();
        if (entry.connected && open) {
            // Only the hang-up: the device's own thread reads what arrives.
            sources.push_back(pollfd{entry.socket->native_handle(), POLLRDHUP, 0});
        } else if (entry.redial && !open) {
            // The earliest due redial wins; e.g. a failed dial 20 s ago gives about 10 s.
            wait = std::min(wait, timeUntil(entry.lastDial + kRedialRetry, now));
        }
    }
    return wait;
}

bool NetworkPortHost::linkInUse(const SocketData& entry)
{
    if (entry.dialling)
        return true;
    if (!entry.connected || !entry.socket || !entry.socket->is_open())
        return false;
    return NetworkPort::peekPeer(*entry.socket, nullptr) == NetworkPort::PeerState::Open;
}

void NetworkPortHost::connect(const std::string& address, const std::string& port)
{
    const std::string key = combineAddr(address, port);
    try {
        TLOG_TRACE("NetworkPortHost::asyncConnect: Resolving %s", key.c_str());
        tcp::resolver resolver(*m_io);
        boost::system::error_code error;
        // No "address configured" flag: it ignores loopback, so a machine
        // without a network could not reach 127.0.0.1.
        tcp::resolver::results_type endpoints =
            resolver.resolve(tcp::v4(), address, port, tcp::resolver::flags(), error);
        if (error) {
            TLOG_ERROR("NetworkPortHost::asyncConnect: Resolve failed with %s",
                       error.message().c_str());
            return;
        }
        TLOG_TRACE("NetworkPortHost::asyncConnect: Connecting %s", key.c_str());
        auto socket = std::make_shared<tcp::socket>(*m_io);
        {
            std::lock_guard<std::mutex> guard(m_tableLock);
            // A fresh socket replaces any earlier one in the entry; operator[] also creates the
            // entry when connect is called directly.
            SocketData& entry = m_table[key];
            entry.connected = false;
            entry.dialling = true;
            entry.socket = socket;
            // Starts the kRedialRetry clock for this key.
            entry.lastDial = std::chrono::steady_clock::now();
        }
        // Runs only inside getAvailablePorts (this host's own poll of m_io).
        boost::asio::async_connect(
            *socket, endpoints,
            [this, key, socket](const boost::system::error_code& result, const tcp::endpoint&) {
                // Runs inside m_io->poll() in getAvailablePorts, before that method takes
                // m_tableLock, so locking here cannot deadlock.
                handleConnect(result, key);
            });
    } catch (const std::exception& e) {
        TLOG_ERROR("NetworkPortHost::asyncConnect: (%s) Failed: %s", key.c_str(), e.what());
    }
}

void NetworkPortHost::handleConnect(const boost::system::error_code& error, const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_tableLock);
    SocketData& entry = m_table[key];
    entry.dialling = false;
    if (error) {
        TLOG_ERROR("NetworkPortHost::HandleConnect: Connection failed (%s) to %s",
                   error.message().c_str(), key.c_str());
        entry.connected = false;
        if (entry.socket && entry.socket->is_open()) {
            boost::system::error_code ignored;
            // Closing the failed socket makes the entry count as closed, which the timed redial in
            // getAvailablePorts looks for.
            entry.socket->close(ignored);
        }
        return;
    }
    TLOG_TRACE("NetworkPortHost::HandleConnect: Connected %s", key.c_str());
    entry.connected = true;
}

void NetworkPortHost::getAvailablePorts(PortInfoArray& ports)
{
    try {
        // restart() clears the stopped state left by an earlier poll that ran out of work; without
        // it poll would run nothing.
        m_io->restart();
        m_io->poll();
    } catch (const std::exception&) {
        // A failing completion leaves its entry unconnected; listing goes on.
    }

    std::vector<std::string> redials;
    std::unique_lock<std::mutex> guard(m_tableLock);
    const auto now = std::chrono::steady_clock::now();
    for (auto& item : m_table) {
        SocketData& entry = item.second;
        // A timed redial needs no live connection, no open socket and kRedialRetry passed; e.g. a
        // dial that failed at t=0 is retried at or after t=30 s.
        if (entry.redial && !entry.connected && (!entry.socket || !entry.socket->is_open()) &&
            now - entry.lastDial >= kRedialRetry)
            redials.push_back(item.first);
        if (!entry.connected || !entry.socket || !entry.socket->is_open())
            continue;
        std::string reason;
        if (NetworkPort::peekPeer(*entry.socket, &reason) != NetworkPort::PeerState::Open) {
            // The peer ended the link: stop listing it, so the port manager
            // reports the port lost.
            TLOG_DEBUG("NetworkPortHost: %s closed by the peer (%s)", item.first.c_str(),
                       reason.c_str());
            entry.connected = false;
            // The socket is still open here, so the timed test above would not match; this dials
            // at once instead.
            if (entry.redial)
                redials.push_back(item.first);
            continue;
        }
        const std::string& key = item.first;
        std::size_t colon = key.find(':');
        // Keys with no colon or with more than one are not listed.
        if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos)
            continue;
        unsigned long number = 0;
        for (std::size_t i = colon + 1; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
            number = number * 10 + static_cast<unsigned long>(key[i] - '0');
            if (number > 0xffffffffUL)
                break;
        }
        ports.push_back(std::make_shared<NetworkPortInfo>(false, key.substr(0, colon),
                                                          static_cast<uint16_t>(number)));
    }
    // Released before dialling, because connect() locks the table and may wait on the resolver.
    guard.unlock();
    for (const std::string& key : redials) {
        // The address is split off at the last colon.
        const std::size_t colon = key.rfind(':');
        TLOG_INFO("NetworkPortHost: dialling %s again", key.c_str());
        connect(key.substr(0, colon), key.substr(colon + 1));
    }
}

std::shared_ptr<IPort> NetworkPortHost::createPort(const PortInfo* description)
{
    const auto* net = dynamic_cast<const NetworkPortInfo*>(description);
    // A description of another kind yields no port.
    if (net == nullptr)
        return nullptr;
    std::shared_ptr<tcp::socket> socket;
    {
        std::lock_guard<std::mutex> guard(m_tableLock);
        // operator[] inserts an empty entry when none exists, leaving a null socket, so the port's
        // open() fails.
        socket = m_table[combineAddr(net->getAddress(), net->getPort())].socket;
    }
    return std::make_shared<NetworkPort>(description, socket, m_io);
}

void NetworkPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

// ================================================================ server host

NetworkServerPortHost::NetworkServerPortHost()
    : PortHost(PORT_TYPE_NETWORK_SERVER),
      m_io(std::make_shared<boost::asio::io_context>()),
      m_acceptor(std::make_shared<tcp::acceptor>(*m_io))
{
}

NetworkServerPortHost::~NetworkServerPortHost()
{
    boost::system::error_code ignored;
    m_acceptor->close(ignored);
}

void NetworkServerPortHost::setOptions(const boost::property_tree::ptree& options)
{
    // Only the first call has any effect; the listener is never rebound.
    if (m_listenStarted)
        return;
    std::string text = options.get<std::string>("tcpport", std::to_string(kDefaultTcpPort));
    uint16_t port = kDefaultTcpPort;
    if (!parsePortText(text, port)) {
        TLOG_ERROR("NetworkServerPortHost: invalid tcpport '%s', using %u", text.c_str(),
                   static_cast<unsigned>(kDefaultTcpPort));
        // Invalid text such as "70a4" falls back to 7074.
        port = kDefaultTcpPort;
    }
    startListening(port);
}

void NetworkServerPortHost::startListening(uint16_t port)
{
    // Marked started before any step, so a failing setup is logged but never retried.
    m_listenStarted = true;
    m_port = port;
    boost::system::error_code error;
    m_acceptor->open(tcp::v4(), error);
    if (error)
        TLOG_ERROR("NetworkServerPortHost: open failed with %s", error.message().c_str());
    error.clear();
    m_acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (error)
        TLOG_ERROR("NetworkServerPortHost: set_option failed with %s", error.message().c_str());
    error.clear();
    // Makes accept() in createPort return at once with would_block when no connection is pending.
    m_acceptor->non_blocking(true, error);
    if (error)
        TLOG_ERROR("NetworkServerPortHost: non_blocking failed with %s", error.message().c_str());
    error.clear();
    // Loopback only: nothing else on the network may pose as a device.
    m_acceptor->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    const bool bound = !error;
    if (error)
        TLOG_ERROR("NetworkServerPortHost: bind failed with %s", error.message().c_str());
    error.clear();
    m_acceptor->listen(kBacklog, error);
    if (error)
        TLOG_ERROR("NetworkServerPortHost: listen failed with %s", error.message().c_str());
    error.clear();
    if (bound) {
        tcp::endpoint local = m_acceptor->local_endpoint(error);
        if (!error)
            m_port = local.port();  // the one picked for "0"
    }
}

std::chrono::milliseconds NetworkServerPortHost::wakeSources(std::vector<pollfd>& sources)
{
    if (!m_listenStarted)
        return std::chrono::milliseconds::zero();
    // A weak pointer, so the host never keeps a port alive that the port manager has released.
    if (std::shared_ptr<NetworkPort> port = m_connectedPort.lock()) {
        std::shared_ptr<tcp::socket> socket = port->socket();
        if (socket && socket->is_open()) {
            // Not the listener: a connection waiting there is taken only
            // once this one is gone, and would keep the sleep from starting.
            sources.push_back(pollfd{socket->native_handle(), POLLRDHUP, 0});
            // While a connection is taken, only its hang-up is watched, with no deadline.
            return kNoDeadline;
        }
    }
    if (!m_acceptor || !m_acceptor->is_open())
        return std::chrono::milliseconds::zero();
    sources.push_back(pollfd{m_acceptor->native_handle(), POLLIN, 0});
    return kNoDeadline;
}

void NetworkServerPortHost::getAvailablePorts(PortInfoArray& ports)
{
    if (!m_listenStarted)
        startListening(kDefaultTcpPort);

    if (std::shared_ptr<NetworkPort> port = m_connectedPort.lock()) {
        std::shared_ptr<tcp::socket> socket = port->socket();
        if (!socket || !socket->is_open()) {
            // The socket was closed through deletePort; the description is listed again to take a
            // new connection.
            m_connectedPort.reset();  // closed by the port manager
        } else if (!port->isAlive()) {
            // Leave the description out once: the port manager then reports
            // the port lost and closes it, and the next cycle lists the
            // description as new, which takes the next connection.
            TLOG_DEBUG("NetworkServerPortHost: connection closed by the peer");
            m_connectedPort.reset();
            return;
        }
    }
    ports.push_back(std::make_shared<NetworkPortInfo>(true, kDefaultTcpAddress, m_port));
}

std::shared_ptr<IPort> NetworkServerPortHost::createPort(const PortInfo* description)
{
    auto port = std::make_shared<NetworkPort>(description, m_io);
    boost::system::error_code error;
    // On the non-blocking acceptor, no pending connection gives an error and leaves the socket
    // unconnected, so the port's open() returns false.
    m_acceptor->accept(*port->socket(), error);
    if (error) {
        TLOG_TRACE("NetworkServerPortHost::createPort: accept failed (%s), probably no "
                   "connection yet",
                   error.message().c_str());
    } else {
        // Only an accepted connection is tracked for the hang-up checks.
        m_connectedPort = port;
    }
    return port;
}

void NetworkServerPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

} // namespace Vuduzudad
