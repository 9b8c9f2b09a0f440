#pragma once

// The older dive SDK's mutex over a POSIX mutex. A failing mutex function is
// reported on the standard error stream ("pthread_mutex_lock() failed: "
// and the system's text, the error number in brackets) and the caller goes
// on: the SDK's error log must never stop the program, even when its own
// lock misbehaves.

#include <pthread.h>

namespace Vaskel {
namespace Os {

class TMutex {
public:
    TMutex() noexcept;
    ~TMutex();
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
    pthread_mutex_t m_mutex;
};

// Holds a TMutex for one scope.
class TMutexLock {
public:
    explicit TMutexLock(TMutex& mutex) noexcept : m_mutex(mutex) { m_mutex.lock(); }
    ~TMutexLock() { m_mutex.unlock(); }
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

private:
    TMutex& m_mutex;
};

// Writes the report of a failed mutex function: `function` is the
// function's name with its brackets, `error` its result.
void reportMutexFailure(const char* function, int error) noexcept;

} // namespace Os
} // namespace Vaskel
