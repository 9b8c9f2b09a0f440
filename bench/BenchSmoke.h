#pragma once
// The CI smoke run (scripts/bench-smoke) sets TARVO_BENCH_SMOKE: every
// benchmark then runs once, to show that it still builds and that the sync
// or load it measures still succeeds. Benchmarks that pace a line at a
// device's real rate run it unpaced then, since minutes of wire time would
// prove nothing more; their timings mean nothing in that run.
#include <cstddef>
#include <cstdlib>

namespace BenchSmoke {

inline bool active()
{
    return std::getenv("TARVO_BENCH_SMOKE") != nullptr;
}

// The pace of a line in bytes a second: `rate`, or 0 (unpaced) in a smoke run.
inline std::size_t linePace(std::size_t rate)
{
    return active() ? 0 : rate;
}

} // namespace BenchSmoke

namespace BenchSmoke {

// A benchmark's own minimum run or warm-up time, cut to a token in a smoke
// run, where one pass is all that is asked.
inline double minTime(double seconds)
{
    return active() ? 0.001 : seconds;
}

} // namespace BenchSmoke
