#pragma once

#include <string>
#include <vector>

namespace Vuduzudad {

// Tells whether entries were created, removed or renamed in a few
// directories since the last look. The kernel adds a device's node to /dev
// as the device is plugged in and removes it as it goes, while sysfs sends no
// such events: a listing of devices read from sysfs need only be read again
// after a change here.
//
// Uses inotify; a directory that cannot be watched is left out, and when none
// can be, every look reports a change (callers then list as often as they
// look). Looks never block. One thread at a time.
class DeviceNodeWatch {
public:
    explicit DeviceNodeWatch(const std::vector<std::string>& directories);
    ~DeviceNodeWatch();

    DeviceNodeWatch(const DeviceNodeWatch&) = delete;
    DeviceNodeWatch& operator=(const DeviceNodeWatch&) = delete;

    bool isWatching() const { return m_fd >= 0; }
    // Readable while changes wait to be looked at (by changed()); -1 when
    // nothing is watched.
    int descriptor() const { return m_fd; }
    // True when anything changed since the previous call, when events were
    // lost or when nothing is watched.
    bool changed();

private:
    void stopWatching();

    int m_fd = -1;
};

} // namespace Vuduzudad
