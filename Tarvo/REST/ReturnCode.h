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

} // namespace Ridodu
