/*
 * Maps each of the four catch types to its name; any other value gets null, which the stream
 * operator turns into no output at all.
 */
#include "Tarvo/Device/Logging/PMEM/PMemMarks.h"

namespace Vuduzudad {
namespace Corvane {

const char* catchTypeName(CatchType type)
{
    switch (type) {
    case CATCH_BIG_GAME: return "BigGame";
    case CATCH_SMALL_GAME: return "SmallGame";
    case CATCH_BIRD: return "Bird";
    case CATCH_FISH: return "Fish";
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& out, CatchType type)
{
    if (const char* name = catchTypeName(type))
        out << name;
    return out;
}

} // namespace Corvane
} // namespace Vuduzudad
