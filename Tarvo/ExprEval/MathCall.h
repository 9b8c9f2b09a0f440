#pragma once

#include <cerrno>

namespace ExprEval {

// Runs a C math function for its floating-point result only. Domain and
// range errors are meant to come back as NaN or an infinity, so whatever the
// call does to errno is undone: a caller's own errno check (and that of an
// enclosing function) sees only what the arguments' evaluation left.
template <class F>
double mathCall(F f)
{
    const int saved = errno;
    const double result = f();
    errno = saved;
    return result;
}

} // namespace ExprEval
