#pragma once

namespace Vuduzudad {

// A descriptor that another thread can make readable, so that a thread
// sleeping in poll() on device descriptors also wakes for a request of its
// own (a stop, a changed setting). Signals pile up into one until cleared.
// Without a descriptor (the system refused one) notify does nothing and
// descriptor() is -1: the sleeper then has to look on a timer.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int descriptor() const { return m_fd; }
    // Any thread.
    void notify();
    // True when notify ran since the last clear. The sleeper's thread only.
    bool clear();

private:
    int m_fd = -1;
};

} // namespace Vuduzudad
