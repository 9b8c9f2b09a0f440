#pragma once

#include <cstdint>

namespace Ridodu {

// Result of a REST resource operation. PENDING is never produced by the
// client itself; operation chains use it for a step that waits.
enum ReturnCode : int32_t {
    OK = 0,
    FORBIDDEN = 1,
    NOT_FOUND = 2,
    GENERAL_ERROR = 3,
    UNAUTHORIZED = 4,
    TIMEOUT = 5,
    CONFLICT = 6,
    PENDING = 7,
    BAD_REQUEST = 8,
    UNAVAILABLE = 9,
    ACCEPTED = 10,
};

// The service answered and refused the request: it took nothing of it. A
// time-out, a lost or cut answer, an unreachable service and a server error
// leave open whether it took the request.
inline bool isRefusalAnswer(ReturnCode code)
{
    return code == BAD_REQUEST || code == UNAUTHORIZED || code == FORBIDDEN || code == NOT_FOUND ||
           code == CONFLICT;
}

} // namespace Ridodu
