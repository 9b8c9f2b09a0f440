/*
 * Stop signals through a self-pipe. The constructor makes the pipe, publishes its write end in
 * gWriteEnd, and only then installs onStopSignal. The destructor runs in reverse: default handlers
 * first, then gWriteEnd cleared, then the notifier, and only then are the descriptors closed.
 */
#include "src/GUI/Qt/QtStopSignals.h"

#include "Tarvo/Common/Logging.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace Zembrin {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};
// At -1, before setup or after teardown, the handler writes nothing.
std::atomic<int> gWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

void onStopSignal(int signal)
{
    // write may change errno under the code the signal interrupted.
    const int saved = errno;
    const int fd = gWriteEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        // One byte per signal, so readPipe passes each one's number to mOnStop.
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds a stop the loop has still to read.
        [[maybe_unused]] const ssize_t n = ::write(fd, &number, 1);
    }
    errno = saved;
}

} // namespace

QtStopSignals::QtStopSignals(std::function<void(int)> onStop) : mOnStop(std::move(onStop))
{
    // Non-blocking: the handler never waits on a full pipe, and readPipe's read fails instead of
    // stalling the event loop once the pipe is drained.
    if (::pipe2(mPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        TLOG_ERROR("QtStopSignals: no pipe for the stop signals (errno %d)", errno);
        // installed() stays false, and the destructor closes nothing.
        mPipe[0] = mPipe[1] = -1;
        return;
    }
    mNotifier = std::make_unique<QSocketNotifier>(mPipe[0], QSocketNotifier::Read);
    QObject::connect(mNotifier.get(), &QSocketNotifier::activated, mNotifier.get(), [this] { readPipe(); });
    gWriteEnd.store(mPipe[1]);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts are restarted, not failed with EINTR.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : kStopSignals)
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    // Threads started before may have blocked the signals for themselves;
    // the main thread takes them.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    mInstalled = ok;
    if (!ok)
        TLOG_ERROR("QtStopSignals: the stop signals' handlers could not be installed");
}

QtStopSignals::~QtStopSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
    gWriteEnd.store(-1);
    // The notifier goes before its descriptor is closed.
    mNotifier.reset();
    for (int fd : mPipe)
        if (fd >= 0)
            ::close(fd);
}

void QtStopSignals::readPipe()
{
    unsigned char numbers[16];
    for (;;) {
        // Reads until the pipe is empty, 16 bytes at a time.
        const ssize_t n = ::read(mPipe[0], numbers, sizeof numbers);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            if (mOnStop)
                mOnStop(numbers[i]);
    }
}

} // namespace Zembrin
