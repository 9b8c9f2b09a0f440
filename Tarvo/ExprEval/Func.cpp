// The default functions. Each is a node class holding its evaluation and a
// factory that names it and sets its argument and reference limits.

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/MathCall.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace ExprEval {

namespace {

// Used by deg and rad, and by rect2pol to move negative angles into 0..2π.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// randomize mixes this in so that two calls within one clock tick differ.
// Shared by every expression of the process, hence atomic.
std::atomic<uint64_t> randomizeCounter{1};

// The seed as a signed 64-bit integer truncated toward zero; NaN and values
// outside the range give the most negative value. Tested before converting,
// since converting an out-of-range double is undefined.
int64_t seedToInteger(double seed)
{
    // Exactly 2 to the 63rd. The upper test is strict because INT64_MAX itself has no exact double
    // and rounds up to this value.
    constexpr double two63 = 9223372036854775808.0;
    if (!(seed >= -two63 && seed < two63))
        return INT64_MIN;
    return static_cast<int64_t>(seed);
}

// One step of the generator: advances the seed variable and gives a value
// in 0..1. Unsigned arithmetic wraps by definition.
double nextRandom(double* seedVar)
{
    // Multiply and add modulo 2 to the 64th on the unsigned form of the seed. From seed 0 this
    // gives s = 2531011.
    const uint64_t s = static_cast<uint64_t>(seedToInteger(*seedVar)) * 214013u + 2531011u;
    // For s above INT64_MAX, -(~s) - 1 equals s minus 2 to the 64th, so the signed value is
    // reached without an out-of-range conversion.
    const int64_t signedSeed =
        s <= uint64_t(INT64_MAX) ? int64_t(s) : -int64_t(~s) - 1; // two's complement, spelled out
    *seedVar = static_cast<double>(signedSeed);
    // Bits 16 to 30 give 0..32767, and dividing by 32767 lets both 0 and 1 occur. For s = 2531011,
    // bits 16 up are 38, so the result is 38/32767, about 0.00116.
    return static_cast<double>((s >> 16) & 0x7FFF) / 32767.0;
}

// Truth test of if, and and or. Negative zero compares equal to 0.0, so it counts as false.
bool notZero(double v)
{
    return !(v == 0.0); // NaN counts as not zero
}

} // namespace

// "and", "or" and "not" are operator spellings to the preprocessor and
// cannot be pasted, so the class names are given whole.
#define EXPREVAL_FUNCTION_CLASSES(NODE, FACTORY, TEXT, MINA, MAXA, MINR, MAXR)         \
    class NODE : public FunctionNode {                                                 \
    public:                                                                            \
        using FunctionNode::FunctionNode;                                              \
        double DoEvaluate() override;                                                  \
    };                                                                                 \
    class FACTORY : public FunctionFactory {                                           \
    public:                                                                            \
        std::string GetName() const override { return TEXT; }                          \
        std::unique_ptr<FunctionNode> DoCreate(Expression* expression) override        \
        {                                                                              \
            auto node = std::make_unique<NODE>(expression);                            \
            node->SetArgumentCount(MINA, MAXA, MINR, MAXR);                            \
            return node;                                                               \
        }                                                                              \
    };                                                                                 \
    double NODE::DoEvaluate()
// Names the node and factory after NAME. The trailing double NODE::DoEvaluate() makes the braces
// after each use the function's body.
#define EXPREVAL_FUNCTION(NAME, TEXT, MINA, MAXA, MINR, MAXR)                          \
    EXPREVAL_FUNCTION_CLASSES(NAME##_FunctionNode, NAME##_FunctionFactory, TEXT, MINA, MAXA, MINR, MAXR)

// One argument, math check, a C library function of it.
#define EXPREVAL_MATH1(NAME, CALL)                                                     \
    EXPREVAL_FUNCTION(NAME, #NAME, 1, 1, 0, 0)                                         \
    {                                                                                  \
        errno = 0;                                                                     \
        const double a = m_nodes[0]->Evaluate();                                       \
        if (errno != 0)                                                                \
            throw MathException(#NAME);                                                \
        return mathCall([&] { return CALL(a); });                                      \
    }

// No errno check here, unlike mod; fabs has no error case.
EXPREVAL_FUNCTION(abs, "abs", 1, 1, 0, 0)
{
    return std::fabs(m_nodes[0]->Evaluate());
}

EXPREVAL_FUNCTION(mod, "mod", 2, 2, 0, 0)
{
    // Cleared before either argument runs, so a nonzero errno afterward was set while evaluating
    // them.
    errno = 0;
    const double a = m_nodes[0]->Evaluate();
    const double b = m_nodes[1]->Evaluate();
    if (errno != 0)
        throw MathException("mod");
    return mathCall([&] { return std::fmod(a, b); });
}

// modf keeps the sign on both parts: ipart(-2.7) is -2 and fpart(-2.7) is -0.7.
EXPREVAL_FUNCTION(ipart, "ipart", 1, 1, 0, 0)
{
    double whole = 0.0;
    std::modf(m_nodes[0]->Evaluate(), &whole);
    return whole;
}

EXPREVAL_FUNCTION(fpart, "fpart", 1, 1, 0, 0)
{
    double whole = 0.0;
    return std::modf(m_nodes[0]->Evaluate(), &whole);
}

// Arguments run left to right. A comparison with NaN is false, so min(NaN, 1) stays NaN while
// min(1, NaN) gives 1. max behaves the same way.
EXPREVAL_FUNCTION(min, "min", 2, -1, 0, 0)
{
    double result = m_nodes[0]->Evaluate();
    for (std::size_t i = 1; i < m_nodes.size(); ++i) {
        const double v = m_nodes[i]->Evaluate();
        if (v < result)
            result = v;
    }
    return result;
}

EXPREVAL_FUNCTION(max, "max", 2, -1, 0, 0)
{
    double result = m_nodes[0]->Evaluate();
    for (std::size_t i = 1; i < m_nodes.size(); ++i) {
        const double v = m_nodes[i]->Evaluate();
        if (v > result)
            result = v;
    }
    return result;
}

// In these one-argument functions the errno check covers only the argument's evaluation, before
// the library call.
EXPREVAL_MATH1(sqrt, std::sqrt)
EXPREVAL_MATH1(sin, std::sin)
EXPREVAL_MATH1(cos, std::cos)
EXPREVAL_MATH1(tan, std::tan)
EXPREVAL_MATH1(sinh, std::sinh)
EXPREVAL_MATH1(cosh, std::cosh)
EXPREVAL_MATH1(tanh, std::tanh)
EXPREVAL_MATH1(asin, std::asin)
EXPREVAL_MATH1(acos, std::acos)
EXPREVAL_MATH1(atan, std::atan)

EXPREVAL_FUNCTION(atan2, "atan2", 2, 2, 0, 0)
{
    errno = 0;
    const double a = m_nodes[0]->Evaluate();
    const double b = m_nodes[1]->Evaluate();
    if (errno != 0)
        throw MathException("atan2");
    return mathCall([&] { return std::atan2(a, b); });
}

// log is base 10 and ln is natural.
EXPREVAL_MATH1(log, std::log10)
EXPREVAL_MATH1(ln, std::log)
EXPREVAL_MATH1(exp, std::exp)

EXPREVAL_FUNCTION(logn, "logn", 2, 2, 0, 0)
{
    // The base first: base 1 fails before the argument is evaluated.
    errno = 0;
    // ln(1) is 0, so base 1 throws. logn(8, 2) gives ln 8 / ln 2 = 3.
    const double b = m_nodes[1]->Evaluate();
    const double lb = mathCall([&] { return std::log(b); });
    if (lb == 0.0)
        throw MathException("logn");
    const double a = m_nodes[0]->Evaluate();
    // errno was cleared before the base, so this check spans both argument evaluations.
    if (errno != 0)
        throw MathException("logn");
    return mathCall([&] { return std::log(a); }) / lb;
}

EXPREVAL_FUNCTION(ceil, "ceil", 1, 1, 0, 0)
{
    return std::ceil(m_nodes[0]->Evaluate());
}

EXPREVAL_FUNCTION(floor, "floor", 1, 1, 0, 0)
{
    return std::floor(m_nodes[0]->Evaluate());
}

// The one reference is the seed variable. Each evaluation advances it, so repeated calls give a
// sequence.
EXPREVAL_FUNCTION(rand, "rand", 0, 0, 1, 1)
{
    return nextRandom(m_refs[0]);
}

EXPREVAL_FUNCTION(random, "random", 2, 2, 1, 1)
{
    const double a = m_nodes[0]->Evaluate();
    const double b = m_nodes[1]->Evaluate();
    // The bounds are evaluated before the seed steps. random(10, 20) with u = 0.5 gives 15, and a
    // > b still works, scaling downward.
    const double u = nextRandom(m_refs[0]);
    return (b - a) * u + a;
}

EXPREVAL_FUNCTION(randomize, "randomize", 0, 0, 1, 1)
{
    const uint64_t k = randomizeCounter.fetch_add(1);
    // Mixes the processor clock, the counter and the wall time. The product wraps modulo 2 to the
    // 64th.
    const uint64_t n = (static_cast<uint64_t>(std::clock()) + k + 1024u) *
                       static_cast<uint64_t>(std::time(nullptr));
    *m_refs[0] = static_cast<double>(n % 2176971487u);
    // Only the side effect on the seed matters; the value is always 0.
    return 0.0;
}

EXPREVAL_FUNCTION(deg, "deg", 1, 1, 0, 0)
{
    // deg(kPi) gives 180.
    return (m_nodes[0]->Evaluate() * 180.0) / kPi;
}

EXPREVAL_FUNCTION(rad, "rad", 1, 1, 0, 0)
{
    return (m_nodes[0]->Evaluate() * kPi) / 180.0;
}

EXPREVAL_FUNCTION(rect2pol, "rect2pol", 2, 2, 2, 2)
{
    errno = 0;
    const double x = m_nodes[0]->Evaluate();
    const double y = m_nodes[1]->Evaluate();
    // Arguments arrive as x, y but atan2 takes y first. rect2pol(3, 4) gives radius 5 and angle
    // about 0.927.
    double angle = mathCall([&] { return std::atan2(y, x); });
    if (errno != 0)
        throw MathException("rect2pol");
    const double radius = mathCall([&] { return std::sqrt(x * x + y * y); });
    // atan2 yields -π..π. Adding 2π maps (0, -1) from -π/2 to 3π/2, so the stored angle lies in
    // 0..2π.
    if (angle < 0.0)
        angle += kTwoPi;
    *m_refs[0] = radius;
    *m_refs[1] = angle;
    // Both references are written, radius first, and the radius is also the result.
    return radius;
}

EXPREVAL_FUNCTION(pol2rect, "pol2rect", 2, 2, 2, 2)
{
    errno = 0;
    const double radius = m_nodes[0]->Evaluate();
    const double angle = m_nodes[1]->Evaluate();
    if (errno != 0)
        throw MathException("pol2rect");
    *m_refs[0] = mathCall([&] { return std::cos(angle); }) * radius;
    *m_refs[1] = mathCall([&] { return std::sin(angle); }) * radius;
    // Returns the x part just stored. pol2rect(2, 0) stores 2 and 0 and returns 2.
    return *m_refs[0];
}

EXPREVAL_FUNCTION(if, "if", 3, 3, 0, 0)
{
    // Only the chosen branch is evaluated, so side effects in the other, such as a rand advancing
    // its seed, do not happen. A NaN condition picks the second argument.
    if (notZero(m_nodes[0]->Evaluate()))
        return m_nodes[1]->Evaluate();
    return m_nodes[2]->Evaluate();
}

EXPREVAL_FUNCTION(select, "select", 3, 4, 0, 0)
{
    // Negative picks the second argument, zero the third, positive the fourth, or the third when
    // only three are given. select(-1, 10, 20, 30) is 10 and select(5, 10, 20) is 20. NaN fails
    // both tests and takes the positive path.
    const double a = m_nodes[0]->Evaluate();
    if (a < 0.0)
        return m_nodes[1]->Evaluate();
    if (a == 0.0 || m_nodes.size() == 3)
        return m_nodes[2]->Evaluate();
    return m_nodes[3]->Evaluate();
}

EXPREVAL_FUNCTION(equal, "equal", 2, 2, 0, 0)
{
    // Exact comparison: NaN never equals anything, so equal(NaN, NaN) is 0.
    const double a = m_nodes[0]->Evaluate();
    return a == m_nodes[1]->Evaluate() ? 1.0 : 0.0;
}

EXPREVAL_FUNCTION(above, "above", 2, 2, 0, 0)
{
    const double a = m_nodes[0]->Evaluate();
    return a > m_nodes[1]->Evaluate() ? 1.0 : 0.0;
}

EXPREVAL_FUNCTION(below, "below", 2, 2, 0, 0)
{
    const double a = m_nodes[0]->Evaluate();
    return a < m_nodes[1]->Evaluate() ? 1.0 : 0.0;
}

EXPREVAL_FUNCTION(clip, "clip", 3, 3, 0, 0)
{
    const double a = m_nodes[0]->Evaluate();
    const double lo = m_nodes[1]->Evaluate();
    const double hi = m_nodes[2]->Evaluate();
    // The bounds are not reordered. clip(5, 0, 3) gives 3, and a NaN first argument passes both
    // tests and is returned unchanged.
    if (a < lo)
        return lo;
    if (hi < a)
        return hi;
    return a;
}

EXPREVAL_FUNCTION(clamp, "clamp", 3, 3, 0, 0)
{
    const double a = m_nodes[0]->Evaluate();
    const double lo = m_nodes[1]->Evaluate();
    const double hi = m_nodes[2]->Evaluate();
    // Handled apart because a zero width would make fmod divide by zero.
    if (lo == hi)
        return lo;
    // Wraps rather than limits. clamp(7, 0, 5) has d = 2 and gives 2. clamp(-1, 0, 5) has d = -1
    // and gives 5 - 1 = 4.
    const double d = mathCall([&] { return std::fmod(a - lo, hi - lo); });
    return d < 0.0 ? hi + d : lo + d;
}

// Maps the first argument from the range v1..v2 onto v3..v4: rescale(5, 0, 10, 100, 200) gives
// 150. An empty source range returns v3.
EXPREVAL_FUNCTION(rescale, "rescale", 5, 5, 0, 0)
{
    double v[5];
    for (int i = 0; i < 5; ++i)
        v[i] = m_nodes[i]->Evaluate();
    const double span = v[2] - v[1];
    if (span == 0.0)
        return v[3];
    return v[3] + ((v[4] - v[3]) * (v[0] - v[1])) / span;
}

EXPREVAL_FUNCTION(poly, "poly", 2, -1, 0, 0)
{
    const double x = m_nodes[0]->Evaluate();
    // Cleared after x is evaluated, so only what runs in the loop can trip the check at the end.
    errno = 0;
    double sum = 0.0;
    // Coefficients run from the highest power down. poly(2, 3, 4, 5) has four nodes, so the power
    // starts at 2: 3·4 + 4·2 + 5·1 = 25.
    double power = static_cast<double>(m_nodes.size()) - 2.0;
    for (std::size_t i = 1; i < m_nodes.size(); ++i) {
        const double coefficient = m_nodes[i]->Evaluate();
        sum = sum + mathCall([&] { return std::pow(x, power); }) * coefficient;
        power -= 1.0;
    }
    if (errno != 0)
        throw MathException("poly");
    return sum;
}

EXPREVAL_FUNCTION_CLASSES(and_FunctionNode, and_FunctionFactory, "and", 2, 2, 0, 0)
{
    // Short-circuits: a false first argument leaves the second unevaluated. NaN counts as true,
    // and the result is always 0 or 1.
    if (!notZero(m_nodes[0]->Evaluate()))
        return 0.0;
    return notZero(m_nodes[1]->Evaluate()) ? 1.0 : 0.0;
}

EXPREVAL_FUNCTION_CLASSES(or_FunctionNode, or_FunctionFactory, "or", 2, 2, 0, 0)
{
    // A true first argument returns at once without evaluating the second.
    if (notZero(m_nodes[0]->Evaluate()))
        return 1.0;
    return notZero(m_nodes[1]->Evaluate()) ? 1.0 : 0.0;
}

EXPREVAL_FUNCTION_CLASSES(not_FunctionNode, not_FunctionFactory, "not", 1, 1, 0, 0)
{
    // Tests == 0.0 directly, which agrees with notZero: not(NaN) is 0.
    return m_nodes[0]->Evaluate() == 0.0 ? 1.0 : 0.0;
}

#undef EXPREVAL_MATH1
#undef EXPREVAL_FUNCTION
#undef EXPREVAL_FUNCTION_CLASSES

// Appends after any entries already in out, one factory per function defined above. The reserve
// only sizes storage ahead and does not limit what is pushed.
void addDefaultFactories(std::vector<std::unique_ptr<FunctionFactory>>& out)
{
    out.reserve(out.size() + kDefaultFunctionCount);
    out.push_back(std::make_unique<abs_FunctionFactory>());
    out.push_back(std::make_unique<mod_FunctionFactory>());
    out.push_back(std::make_unique<ipart_FunctionFactory>());
    out.push_back(std::make_unique<fpart_FunctionFactory>());
    out.push_back(std::make_unique<min_FunctionFactory>());
    out.push_back(std::make_unique<max_FunctionFactory>());
    out.push_back(std::make_unique<sqrt_FunctionFactory>());
    out.push_back(std::make_unique<sin_FunctionFactory>());
    out.push_back(std::make_unique<cos_FunctionFactory>());
    out.push_back(std::make_unique<tan_FunctionFactory>());
    out.push_back(std::make_unique<sinh_FunctionFactory>());
    out.push_back(std::make_unique<cosh_FunctionFactory>());
    out.push_back(std::make_unique<tanh_FunctionFactory>());
    out.push_back(std::make_unique<asin_FunctionFactory>());
    out.push_back(std::make_unique<acos_FunctionFactory>());
    out.push_back(std::make_unique<atan_FunctionFactory>());
    out.push_back(std::make_unique<atan2_FunctionFactory>());
    out.push_back(std::make_unique<log_FunctionFactory>());
    out.push_back(std::make_unique<ln_FunctionFactory>());
    out.push_back(std::make_unique<exp_FunctionFactory>());
    out.push_back(std::make_unique<logn_FunctionFactory>());
    out.push_back(std::make_unique<ceil_FunctionFactory>());
    out.push_back(std::make_unique<floor_FunctionFactory>());
    out.push_back(std::make_unique<rand_FunctionFactory>());
    out.push_back(std::make_unique<random_FunctionFactory>());
    out.push_back(std::make_unique<randomize_FunctionFactory>());
    out.push_back(std::make_unique<deg_FunctionFactory>());
    out.push_back(std::make_unique<rad_FunctionFactory>());
    out.push_back(std::make_unique<rect2pol_FunctionFactory>());
    out.push_back(std::make_unique<pol2rect_FunctionFactory>());
    out.push_back(std::make_unique<if_FunctionFactory>());
    out.push_back(std::make_unique<select_FunctionFactory>());
    out.push_back(std::make_unique<equal_FunctionFactory>());
    out.push_back(std::make_unique<above_FunctionFactory>());
    out.push_back(std::make_unique<below_FunctionFactory>());
    out.push_back(std::make_unique<clip_FunctionFactory>());
    out.push_back(std::make_unique<clamp_FunctionFactory>());
    out.push_back(std::make_unique<rescale_FunctionFactory>());
    out.push_back(std::make_unique<poly_FunctionFactory>());
    out.push_back(std::make_unique<and_FunctionFactory>());
    out.push_back(std::make_unique<or_FunctionFactory>());
    out.push_back(std::make_unique<not_FunctionFactory>());
}

} // namespace ExprEval
