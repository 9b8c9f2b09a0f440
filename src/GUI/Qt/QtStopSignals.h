#pragma once

// SIGINT and SIGTERM end the program in order, on the main thread. The
// handler only writes the signal's number into a pipe (the one thing it may
// safely do); a socket notifier on the pipe's other end runs the stop action
// from the event loop. Construct on the main thread after the
// QApplication; while it lives it owns the two signals' handlers.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace Zembrin {

class QtStopSignals {
public:
    // onStop: main thread, with the signal's number, once per signal.
    explicit QtStopSignals(std::function<void(int signal)> onStop);
    ~QtStopSignals();
    QtStopSignals(const QtStopSignals&) = delete;
    QtStopSignals& operator=(const QtStopSignals&) = delete;

    // False when the pipe or the handlers could not be set up.
    bool installed() const { return mInstalled; }

private:
    void readPipe();

    std::function<void(int)> mOnStop;
    int mPipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> mNotifier;
    bool mInstalled = false;
};

} // namespace Zembrin
