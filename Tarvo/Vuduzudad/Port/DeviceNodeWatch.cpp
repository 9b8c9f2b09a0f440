/*
 * Opens one non-blocking inotify descriptor over the given directories and reports at each look
 * whether entries were created, removed or moved there. A failed start, a failed read or a watched
 * directory that goes away closes the descriptor. From then on every look reports a change, so
 * callers list at every look.
 */
#include "Tarvo/Vuduzudad/Port/DeviceNodeWatch.h"

#include "Tarvo/Common/Logging.h"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace Vuduzudad {

DeviceNodeWatch::DeviceNodeWatch(const std::vector<std::string>& directories)
{
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        TLOG_INFO("DeviceNodeWatch: no inotify (%s); devices are listed every cycle",
                   std::strerror(errno));
        return;
    }
    int watched = 0;
    for (const std::string& directory : directories) {
        const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (inotify_add_watch(m_fd, directory.c_str(), mask) >= 0)
            ++watched;
        else
            TLOG_DEBUG("DeviceNodeWatch: cannot watch %s: %s", directory.c_str(),
                       std::strerror(errno));
    }
    // One watched directory is enough. With none the descriptor would never report anything, so it
    // is closed.
    if (watched == 0)
        stopWatching();
}

DeviceNodeWatch::~DeviceNodeWatch()
{
    stopWatching();
}

void DeviceNodeWatch::stopWatching()
{
    if (m_fd >= 0)
        close(m_fd);
    // Resetting to -1 keeps a later call, such as the destructor's after a failure, from closing
    // the descriptor twice.
    m_fd = -1;
}

bool DeviceNodeWatch::changed()
{
    if (m_fd < 0)
        return true;
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    // Reads until the queue is empty, because more events may wait than one 4096-byte buffer
    // holds. Any read that returns events makes the answer true.
    for (;;) {
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            TLOG_INFO("DeviceNodeWatch: reading events failed (%s); devices are listed every "
                       "cycle",
                       n < 0 ? std::strerror(errno) : "end of file");
            stopWatching();
            return true;
        }
        any = true;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // A watched directory that went away reports nothing from now on.
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                TLOG_INFO("DeviceNodeWatch: a watched directory went away; devices are listed "
                           "every cycle");
                stopWatching();
                return true;
            }
            // Each event header is followed by len name bytes, so the next event starts after
            // both.
            offset += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        }
    }
    return any;
}

} // namespace Vuduzudad
