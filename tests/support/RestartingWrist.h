#pragma once

// A wrist computer on the DIZ simulator that restarts as a real one does:
// SYSTEM / RESET and SYSTEM / UPDATE_MODE are acknowledged and the link is
// closed right behind the answer; the device then comes back on a new link,
// as a new device object (in its boot loader after UPDATE_MODE), which is
// handed to a callback the way discovery hands a found device to the sync
// engine. A request the device refused or left unanswered (the link stays
// up and the host asks on) is no restart. Without the device manager: the test chooses the device class
// and its mapping options.

#include "support/DizSimulator.h"

#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

class EndDevice;

namespace TestSupport {

class RestartingWrist {
public:
    // A device object on `host`; `updateMode` after an UPDATE_MODE restart.
    using Make = std::function<std::shared_ptr<EndDevice>(
        std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode)>;
    using Found = std::function<void(std::shared_ptr<EndDevice>)>;

    RestartingWrist(DizSimulator& simulator, Make make);
    // Stops watching and takes every link down.
    ~RestartingWrist();
    RestartingWrist(const RestartingWrist&) = delete;
    RestartingWrist& operator=(const RestartingWrist&) = delete;

    // The first device (in its boot loader with `updateMode`), on a new
    // link. Null when the link did not come up.
    std::shared_ptr<EndDevice> connect(bool updateMode = false);
    // From now on each restart brings the device back through `found`.
    void watch(Found found);
    // The device restarts but never comes back.
    void stayAway(bool away) { m_stayAway.store(away); }
    // Restarts seen, and devices handed back.
    // The next `count` requests of that class and sub-id (-1: every one) are
    // answered FAILED and the link stays up. The simulator applies the first
    // fault that matches, so the restart's fault goes behind them again.
    void failRequests(uint8_t id, uint8_t subId, int count = 1);
    // Waits until every restart asked for so far has brought the device back
    // (or was none); false after `limit`.
    bool settle(std::chrono::milliseconds limit) const;
    // Takes away every fault of the simulator but the restarts' own.
    void clearFaults();

    std::size_t restarts() const { return m_restarts.load(); }
    std::size_t comebacks() const { return m_comebacks.load(); }

private:
    struct Link {
        std::shared_ptr<boost::asio::io_context> io;
        std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
        std::shared_ptr<Vuduzudad::NetworkPort> port;
        std::shared_ptr<Vuduzudad::DizHost> host;
    };
    void run(std::size_t handled);
    // A SYSTEM request (reset, update mode) ends the link after its answer:
    // the device restarts.
    void closeAfterSystemRequests();

    DizSimulator& m_simulator;
    Make m_make;
    Found m_found;
    std::mutex m_linksLock;
    std::vector<Link> m_links;
    std::thread m_watcher;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stayAway{false};
    std::atomic<std::size_t> m_restarts{0};
    std::atomic<std::size_t> m_comebacks{0};
    // SYSTEM requests dealt with, counted as in the simulator's requests.
    std::atomic<std::size_t> m_settled{0};
};

} // namespace TestSupport
