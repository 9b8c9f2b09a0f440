/*
 * Wraps a POSIX mutex and checks the results of its init, destroy, lock and unlock calls. Each
 * non-zero result is written to standard error by reportMutexFailure and then ignored.
 */
#include "Tarvo/Device/DiveCsp/oldsdk/OsMutex.h"

#include <cstdio>
#include <cstring>

namespace Vaskel {
namespace Os {

void reportMutexFailure(const char* function, int error) noexcept
{
    // strerror_r: other threads may report at the same time.
    char buffer[256] = {};
    const char* text = buffer;
#if (_POSIX_C_SOURCE >= 200112L) && !defined(_GNU_SOURCE)
    if (strerror_r(error, buffer, sizeof buffer) != 0)
        std::snprintf(buffer, sizeof buffer, "Unknown error %d", error);
#else
    text = strerror_r(error, buffer, sizeof buffer);
#endif
    std::fprintf(stderr, "%s failed: %s (%d)\n", function, text, error);
}

TMutex::TMutex() noexcept
{
    if (const int error = pthread_mutex_init(&m_mutex, nullptr))
        reportMutexFailure("pthread_mutex_init()", error);
}

TMutex::~TMutex()
{
    if (const int error = pthread_mutex_destroy(&m_mutex))
        reportMutexFailure("pthread_mutex_destroy()", error);
}

void TMutex::lock() noexcept
{
    if (const int error = pthread_mutex_lock(&m_mutex))
        reportMutexFailure("pthread_mutex_lock()", error);
}

void TMutex::unlock() noexcept
{
    if (const int error = pthread_mutex_unlock(&m_mutex))
        reportMutexFailure("pthread_mutex_unlock()", error);
}

} // namespace Os
} // namespace Vaskel
