// Value modifier texts come from device descriptors and the descriptor cache.
// Any text must either be refused by init or evaluate without throwing, in
// bounded time and stack; the input value is varied so that NaN, infinities
// and huge numbers reach every conversion.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlExpression.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace fuzz_expreval {
TARVO_FUZZ_TARGET(expreval)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    BZML::ZmlExpression modifier;
    if (!modifier.init(text, size % 2 ? "x" : "y"))
        return 0;
    if (!modifier.valid)
        std::abort();
    const double inputs[] = {0.0, -1.0, 123.0, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (double input : inputs)
        modifier.eval(input);
    BZML::ZmlExpression copy(modifier);
    if (!copy.valid || copy.getExpressionText() != modifier.getExpressionText())
        std::abort();
    copy.eval(2.0);
    return 0;
}
} // namespace fuzz_expreval
