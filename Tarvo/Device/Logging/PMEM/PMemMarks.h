#pragma once

// Names of the exercise marks that both the exercise-log reader and the wrist
// devices (which sit above it) use.

#include <cstdint>
#include <ostream>

namespace Vuduzudad {
namespace Corvane {

// The game of a catch mark.
enum CatchType : int16_t {
    CATCH_BIG_GAME = 0,
    CATCH_SMALL_GAME = 1,
    CATCH_BIRD = 2,
    CATCH_FISH = 3,
};

// "BigGame", "SmallGame", "Bird", "Fish"; null for any other value.
const char* catchTypeName(CatchType type);

// Writes the name; a value without one writes nothing.
std::ostream& operator<<(std::ostream& out, CatchType type);

} // namespace Corvane
} // namespace Vuduzudad

namespace Logging {

// The estimator behind every performance mark the devices write.
constexpr const char kPerformanceAlgorithm[] = "FirstBeat";

} // namespace Logging
