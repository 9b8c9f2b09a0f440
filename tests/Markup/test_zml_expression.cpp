// Value modifiers: which halves are accepted, the INFO lines of the ones
// that are not, evaluation, persistent variables and copies.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "Device/LogCapture.h"
#include "Tarvo/Device/Logging/BZML/ZmlExpression.h"

namespace tests_Markup_test_zml_expression {
using BZML::ZmlExpression;
using DeviceTest::LogCapture;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(ZmlExpression, ValidityAndInfoLines)
{
    struct Row {
        std::string half;
        bool accepted;
        std::string line; // expected INFO line, empty when accepted
    };
    const Row rows[] = {
        {"x/10", true, ""},
        {"PI*x", true, ""},
        {"res=5", true, ""},
        {"x/0", true, ""},
        {"", false, "ZmlDescriptor::parseModifier: ExprEval comments: Empty Expression []"},
        {"  # nothing", false, "ZmlDescriptor::parseModifier: ExprEval comments: Empty Expression [  # nothing]"},
        {"x*", false, "ZmlDescriptor::parseModifier: ExprEval comments: Syntax error [x*]"},
        {"nosuch(x)", false, "ZmlDescriptor::parseModifier: ExprEval comments: Other error: 2 [nosuch(x)]"},
        {"x!", false, "ZmlDescriptor::parseModifier: ExprEval comments: Other error: 11 [x!]"},
        {"E=x", false, "ZmlDescriptor::parseModifier: ExprEval comments: Other error: 13 [E=x]"},
        {std::string(1024, '('), false, "Other error: 16"},
        {"x" + std::string(1024, ' '), false, "Syntax error [x "}, // 1025 characters
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.half.substr(0, 40));
        LogCapture log;
        ZmlExpression m;
        EXPECT_FALSE(m.valid);
        EXPECT_EQ(m.init(row.half, "x"), row.accepted);
        EXPECT_EQ(m.valid, row.accepted);
        EXPECT_EQ(m.getExpressionText(), "res=" + row.half);
        if (row.accepted)
            EXPECT_EQ(LogCapture::count("ZmlDescriptor::parseModifier"), 0u);
        else
            EXPECT_EQ(LogCapture::count(row.line), 1u);
    }
}

TEST(ZmlExpression, Evaluation)
{
    LogCapture log;
    ZmlExpression decode;
    ASSERT_TRUE(decode.init("x/10", "x"));
    EXPECT_EQ(decode.eval(123), 12.3);
    ZmlExpression encode;
    ASSERT_TRUE(encode.init("y*10", "y"));
    EXPECT_EQ(std::llround(encode.eval(12.3)), 123);

    ZmlExpression root;
    ASSERT_TRUE(root.init("sqrt(x)", "x"));
    EXPECT_TRUE(std::isnan(root.eval(-1)));
    ZmlExpression assign;
    ASSERT_TRUE(assign.init("res=5", "x"));
    EXPECT_EQ(assign.eval(1), 5);
    ZmlExpression pi;
    ASSERT_TRUE(pi.init("PI*x", "x"));
    EXPECT_EQ(pi.eval(2), 2 * 3.141592653589793);
    // The result is res, not the last statement's value.
    ZmlExpression last;
    ASSERT_TRUE(last.init("x*2;5", "x"));
    EXPECT_EQ(last.eval(4), 8);
    EXPECT_EQ(LogCapture::count("ZmlExpression::eval"), 0u);
}

TEST(ZmlExpression, FailedEvaluationLogsSaturatedInput)
{
    LogCapture log;
    ZmlExpression m;
    ASSERT_TRUE(m.init("x/0", "x"));
    struct Row {
        double input;
        const char* shown;
    };
    const Row rows[] = {
        {7.9, "7"}, {-7.9, "-7"}, {kNaN, "0"}, {1e300, "2147483647"}, {-1e300, "-2147483648"},
        {std::numeric_limits<double>::infinity(), "2147483647"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        const std::string line = std::string("ZmlExpression::eval: failed to eval res=x/0, where x=") + row.shown;
        const std::size_t before = LogCapture::count(line);
        EXPECT_EQ(m.eval(row.input), 0);
        EXPECT_EQ(LogCapture::count(line), before + 1);
    }
}

TEST(ZmlExpression, VariablesPersistAndCopiesStartFresh)
{
    ZmlExpression acc;
    ASSERT_TRUE(acc.init("res+x", "x"));
    EXPECT_EQ(acc.eval(1), 1);
    EXPECT_EQ(acc.eval(2), 3);
    EXPECT_EQ(acc.eval(3), 6);

    ZmlExpression copy(acc);
    EXPECT_TRUE(copy.valid);
    EXPECT_EQ(copy.getExpressionText(), acc.getExpressionText());
    EXPECT_EQ(copy.getVariableName(), "x");
    EXPECT_EQ(copy.eval(5), 5);  // its own res, from 0
    EXPECT_EQ(acc.eval(4), 10);  // the original goes on

    ZmlExpression assigned;
    assigned = acc;
    EXPECT_EQ(assigned.eval(1), 1);
    ZmlExpression moved(std::move(assigned));
    EXPECT_EQ(moved.eval(1), 2);

    // A variable the half names is created at the check and kept: a
    // counter that grows. (In "z=z+1;x+z" res would take the first
    // statement: the text is "res=" followed by the half.)
    ZmlExpression counter;
    ASSERT_TRUE(counter.init("x+(z=z+1)", "x"));
    EXPECT_EQ(counter.eval(10), 11);
    EXPECT_EQ(counter.eval(10), 12);

    // An invalid modifier copies as invalid with the same text.
    LogCapture log;
    ZmlExpression bad;
    EXPECT_FALSE(bad.init("x*", "x"));
    ZmlExpression badCopy(bad);
    EXPECT_FALSE(badCopy.valid);
    EXPECT_EQ(badCopy.getExpressionText(), "res=x*");

    // A default one copies as a default one.
    ZmlExpression empty;
    ZmlExpression emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.valid);
    EXPECT_EQ(emptyCopy.getExpressionText(), "");
}

TEST(ZmlExpression, SecondInitAndReset)
{
    LogCapture log;
    ZmlExpression m;
    ASSERT_TRUE(m.init("x/10", "x"));
    // The same variable again: already there, so refused (code 3); the
    // modifier stays valid and evaluates the new text.
    EXPECT_FALSE(m.init("x*2", "x"));
    EXPECT_EQ(LogCapture::count("Other error: 3 [x*2]"), 1u);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.eval(4), 8);
    // init() restores a new modifier's state; the variable can come back.
    m.init();
    EXPECT_FALSE(m.valid);
    EXPECT_EQ(m.getExpressionText(), "");
    EXPECT_TRUE(m.init("x+1", "x"));
    EXPECT_EQ(m.eval(1), 2);
}
} // namespace tests_Markup_test_zml_expression
