#pragma once

#include <cerrno>

namespace ExprEval {

// Runs a C math function for its floating-point result only. Domain and
// range errors are meant to come back as NaN or an infinity, so whatever the
// call does to errno is undone: a caller's own errno check (and that of an
// enclosing function) sees only what the arguments' evaluation left.
//
// The compiler takes some of these functions (sin, cos, tan among them) for
// ones that never touch errno, while the C library does set it (sin of an
// infinity); it would then drop the restore as a store of the value errno
// already holds. The barrier makes the result exist before it and tells the
// compiler that memory, errno included, may have changed there.
template <class F>
double mathCall(F f)
{
    const int saved = errno;
    double result = f();
#if defined(__GNUC__)
    __asm__ __volatile__("" : "+m"(result) : : "memory");
#endif
    errno = saved;
    return result;
}

} // namespace ExprEval
