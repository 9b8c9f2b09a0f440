#pragma once

#include "Tarvo/Vuduzudad/Port/DeviceNodeWatch.h"

#include <chrono>
#include <functional>
#include <optional>

#include <poll.h>
#include <string>
#include <vector>

namespace Vuduzudad {

// When a port host that lists devices through a USB or HID library reads the
// system's devices again: when a device node came or went in the watched
// directories, at every look for a short while after that (the libraries
// learn of a device from udev, a moment after the kernel made its node, and
// of its removal likewise), and besides once every rescan interval in case an
// event was missed. Without a working watch every look lists.
class DeviceListSchedule {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kRescanInterval{30};
    static constexpr std::chrono::seconds kSettleTime{3};

    explicit DeviceListSchedule(const std::vector<std::string>& directories);

    // Whether to list now; a true answer counts as a listing. Asks the watch
    // each time, so that its events do not pile up.
    bool due();
    // Makes the next look list (a listing that failed).
    void listAgain() { m_nextRescan.reset(); }

    // The watch's descriptor, and how long until the next listing is due
    // without an event (zero while settling or without a watch).
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) const;

    // The time base; the steady clock when empty.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    unsigned listings() const { return m_listings; }
    bool isWatching() const { return m_watch.isWatching(); }

private:
    std::chrono::steady_clock::time_point now() const
    {
        return m_clock ? m_clock() : std::chrono::steady_clock::now();
    }

    DeviceNodeWatch m_watch;
    Clock m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_nextRescan;
    std::optional<std::chrono::steady_clock::time_point> m_settledAt;
    unsigned m_listings = 0;
};

} // namespace Vuduzudad
