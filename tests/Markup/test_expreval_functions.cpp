// The default functions: one table of calls, then the ones with references,
// short-circuits and the random generator.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Expr.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/ValList.h"

namespace tests_Markup_test_expreval_functions {
using namespace ExprEval;

namespace {

// Runs the default functions through a fresh Env and compares the results, matching NaN with isnan
// because NaN never equals itself. Here Env::var creates a missing variable at 0 and returns a
// reference to the list's own storage, so a test can set inputs such as I, N or seed before a run
// and read results after it. The tests cover a table of plain calls, results at the edges of each
// domain, NaN arguments, errors raised by functions and by their arguments, functions that write
// through & references, and how the random generator steps its seed.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kPi = 3.141592653589793;

struct Env {
    ValueList values;
    FunctionList functions;
    Expression expr;
    Env()
    {
        values.AddDefaultValues();
        functions.AddDefaultFunctions();
        expr.SetValueList(&values);
        expr.SetFunctionList(&functions);
    }
    double run(const std::string& text)
    {
        expr.Parse(text);
        return expr.Evaluate();
    }
    double& var(const std::string& name)
    {
        double* a = values.GetAddress(name);
        if (!a) {
            values.Add(name);
            a = values.GetAddress(name);
        }
        return *a;
    }
};

} // namespace

TEST(ExprEvalFunctions, CallsTable)
{
    struct Row {
        const char* text;
        double value;
    };
    // mod takes the sign of the dividend (mod(-7,3) = -1); clamp wraps into the range (370 -> 10,
    // -10 -> 350, 360 -> 0), while clip saturates; select picks its second, third or fourth
    // argument when the first is below, at or above 0; poly(2,1,0,3) = 1*4 + 0*2 + 3 = 7. if, and
    // and or skip the argument they do not need, so 1/0 in that place never runs.
    const Row rows[] = {
        {"abs(-2.5)", 2.5}, {"abs(-0)", 0.0}, {"mod(-7, 3)", -1}, {"mod(7, 0)", kNaN},
        {"ipart(-2.5)", -2}, {"fpart(-2.5)", -0.5}, {"min(3,1,2)", 1}, {"max(1,5,2,4)", 5},
        {"sqrt(16)", 4}, {"sqrt(-1)", kNaN}, {"acos(2)", kNaN},
        {"asin(1)", kPi / 2}, {"sin(0)", 0}, {"cos(0)", 1}, {"tan(0)", 0}, {"sinh(0)", 0},
        {"cosh(0)", 1}, {"tanh(0)", 0}, {"atan(1)", kPi / 4}, {"atan2(1, 0)", kPi / 2},
        {"atan2(0, -1)", kPi}, {"log(1000)", 3}, {"ln(E)", 1}, {"ln(0)", -kInf}, {"exp(0)", 1},
        {"exp(1000)", kInf}, {"sin(sqrt(-1))", kNaN}, {"logn(8, 2)", 3}, {"logn(0, 10)", -kInf},
        {"ceil(1.2)", 2}, {"floor(-1.2)", -2}, {"deg(PI)", 180}, {"rad(180)", kPi},
        {"if(0, 1/0, 2)", 2}, {"if(1, 2, 1/0)", 2},
        {"select(1,2,3)", 3}, {"select(1,2,3,4)", 4}, {"select(0,2,3,4)", 3}, {"select(-1,2,3,4)", 2},
        {"equal(2, 2)", 1}, {"equal(2, 3)", 0}, {"above(3, 2)", 1}, {"above(2, 3)", 0},
        {"below(2, 3)", 1}, {"clip(5, 0, 3)", 3}, {"clip(-1, 0, 3)", 0}, {"clip(2, 0, 3)", 2},
        {"clamp(370, 0, 360)", 10}, {"clamp(-10, 0, 360)", 350}, {"clamp(360, 0, 360)", 0},
        {"clamp(5, 3, 3)", 3}, {"rescale(5, 0, 10, 100, 200)", 150}, {"rescale(5, 1, 1, 7, 9)", 7},
        {"poly(2, 1, 0, 3)", 7}, {"poly(9, 4)", 4}, {"and(0, 1/0)", 0}, {"and(2, 3)", 1},
        {"and(1, 0)", 0}, {"or(1, 1/0)", 1}, {"or(0, 0)", 0}, {"or(0, -1)", 1}, {"not(0)", 1},
        {"not(5)", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Env s;
        const double v = s.run(row.text);
        if (std::isnan(row.value))
            EXPECT_TRUE(std::isnan(v)) << v;
        else
            EXPECT_EQ(v, row.value);
    }
}

TEST(ExprEvalFunctions, DomainEdgesGiveNaNOrInfinityAndNeverRaise)
{
    // Every math call at the edges of its domain: the result is NaN or an
    // infinity, and errno, which an enclosing call checks, is left alone.
    // I stands for +inf, N for -inf.
    struct Row {
        const char* text;
        double value;
    };
    const Row rows[] = {
        {"sqrt(-1)", kNaN}, {"sqrt(N)", kNaN}, {"sqrt(I)", kInf},
        {"sin(I)", kNaN}, {"sin(N)", kNaN}, {"cos(I)", kNaN}, {"cos(N)", kNaN},
        {"tan(I)", kNaN}, {"tan(N)", kNaN},
        {"sinh(1000)", kInf}, {"sinh(-1000)", -kInf}, {"cosh(1000)", kInf}, {"cosh(N)", kInf},
        {"tanh(I)", 1}, {"tanh(N)", -1},
        {"asin(2)", kNaN}, {"asin(-2)", kNaN}, {"asin(I)", kNaN}, {"acos(2)", kNaN}, {"acos(-2)", kNaN},
        {"acos(N)", kNaN}, {"atan(I)", kPi / 2}, {"atan(N)", -kPi / 2},
        {"atan2(0, 0)", 0}, {"atan2(I, I)", kPi / 4},
        {"log(0)", -kInf}, {"log(-1)", kNaN}, {"log(N)", kNaN}, {"ln(0)", -kInf}, {"ln(-1)", kNaN},
        {"exp(1000)", kInf}, {"exp(-1000)", 0}, {"exp(I)", kInf}, {"exp(N)", 0},
        {"logn(-1, 10)", kNaN}, {"logn(0, 10)", -kInf}, {"logn(8, -2)", kNaN},
        {"mod(1, 0)", kNaN}, {"mod(I, 2)", kNaN},
        {"(-8)^(1/3)", kNaN}, {"0^(-1)", kInf}, {"10^400", kInf},
        {"poly(10^200, 1, 0, 0)", kInf}, {"clamp(I, 0, 360)", kNaN},
        {"rect2pol(I, 1, &r, &t)", kInf}, {"pol2rect(1, I, &x, &y)", kNaN}, {"pol2rect(1, N, &x, &y)", kNaN},
    };
    for (const Row& row : rows) {
        // Each row also runs inside atan and exp, so its value must pass through an enclosing call
        // unchanged; the expected value is then std::atan or std::exp of the row's value.
        for (const std::string wrap : {"", "atan", "exp"}) {
            const std::string text = wrap + "(" + row.text + ")";
            SCOPED_TRACE(text);
            Env s;
            s.var("I") = kInf;
            s.var("N") = -kInf;
            double v = 0;
            // No row may throw, not even when wrapped inside another call.
            ASSERT_NO_THROW(v = s.run(text));
            const double expected = wrap.empty() ? row.value
                                    : wrap == "atan"  ? std::atan(row.value)
                                                      : std::exp(row.value);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(v)) << v;
            else
                EXPECT_DOUBLE_EQ(v, expected);
        }
    }
}

TEST(ExprEvalFunctions, NaNArguments)
{
    Env s;
    s.var("n") = kNaN;
    EXPECT_EQ(s.run("if(n, 7, 8)"), 7);          // NaN is not 0
    EXPECT_EQ(s.run("select(n, 1, 2, 3)"), 3);   // NaN takes the last branch
    EXPECT_EQ(s.run("min(1, n)"), 1);            // passed over after the first
    EXPECT_TRUE(std::isnan(s.run("min(n, 1)")));
    EXPECT_EQ(s.run("equal(n, n)"), 0);
    EXPECT_EQ(s.run("and(n, 1)"), 1);
    EXPECT_EQ(s.run("or(n, 0)"), 1);
    EXPECT_EQ(s.run("not(n)"), 0);
    EXPECT_TRUE(std::isnan(s.run("clip(n, 0, 3)")));
}

TEST(ExprEvalFunctions, ErrorsOfFunctions)
{
    Env s;
    try {
        s.run("logn(5, 1)");
        ADD_FAILURE();
    } catch (const MathException& e) {
        // The exception names the function that raised it.
        EXPECT_EQ(e.GetValue(), "logn");
        EXPECT_EQ(e.GetType(), 5);
    }
    // The base is evaluated first and fails before the argument runs.
    EXPECT_THROW(s.run("logn(a=3, 1)"), MathException);
    EXPECT_EQ(s.var("a"), 0);
    // A nonzero first argument makes and evaluate its second one, so the division error propagates
    // out of the call.
    EXPECT_THROW(s.run("and(1, 1/0)"), DivideByZeroException);
    EXPECT_THROW(s.run("sqrt(1/0)"), DivideByZeroException);
}

TEST(ExprEvalFunctions, References)
{
    Env s;
    // The angle comes back as 3π/2 instead of -π/2, and the call returns r.
    EXPECT_EQ(s.run("rect2pol(0, -1, &r, &t)"), 1);
    EXPECT_EQ(s.var("r"), 1);
    EXPECT_DOUBLE_EQ(s.var("t"), 3 * kPi / 2);
    EXPECT_EQ(s.run("pol2rect(2, 0, &x, &y)"), 2);
    EXPECT_EQ(s.var("x"), 2);
    EXPECT_EQ(s.var("y"), 0);
}

TEST(ExprEvalFunctions, RandomGenerator)
{
    Env s;
    // Seed 0 is a new variable: 0*214013 + 2531011 = 2531011, and (2531011 >> 16) & 0x7FFF = 38,
    // so the result is 38/32767.
    EXPECT_EQ(s.run("rand(&seed)"), 38.0 / 32767.0);
    EXPECT_EQ(s.var("seed"), 2531011);
    // The next step from 2531011: 2531011 * 214013 + 2531011.
    const int64_t next = int64_t(2531011) * 214013 + 2531011;
    EXPECT_EQ(s.run("rand(&seed)"), double((next >> 16) & 0x7FFF) / 32767.0);
    EXPECT_EQ(s.var("seed"), double(next));

    // NaN and out-of-range seeds start from the most negative integer;
    // both give the same step, and nothing undefined happens on the way.
    const double fromMin = [] {
        const uint64_t u = uint64_t(INT64_MIN) * 214013u + 2531011u;
        return double((u >> 16) & 0x7FFF) / 32767.0;
    }();
    // 9223372036854775808.0 is 2^63, one past the largest int64. All of these seeds step from
    // INT64_MIN with unsigned arithmetic, so the product wraps instead of overflowing a signed
    // value.
    for (double seed : {kNaN, kInf, -kInf, 1e300, -1e300, 9223372036854775808.0}) {
        SCOPED_TRACE(seed);
        s.var("seed") = seed;
        EXPECT_EQ(s.run("rand(&seed)"), fromMin);
        EXPECT_EQ(s.var("seed"), double(int64_t(uint64_t(INT64_MIN) * 214013u + 2531011u)));
    }
    // A negative seed that wraps around.
    s.var("seed") = -1;
    const double v = s.run("rand(&seed)");
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1);
    // -1*214013 + 2531011 = 2316998, which is stored as the new seed.
    EXPECT_EQ(s.var("seed"), double(-214013 + 2531011));

    s.var("seed") = 0;
    // The result is the low bound plus the span times the generator's value: 10 + 10*(38/32767).
    EXPECT_EQ(s.run("random(10, 20, &seed)"), 10 * (38.0 / 32767.0) + 10);

    EXPECT_EQ(s.run("randomize(&seed)"), 0);
    const double seed = s.var("seed");
    // randomize stores a whole-number seed in [0, 2176971487) and returns 0.
    EXPECT_GE(seed, 0);
    EXPECT_LT(seed, 2176971487.0);
    EXPECT_EQ(seed, std::floor(seed));
}
} // namespace tests_Markup_test_expreval_functions
