// The expression evaluator: tokens, grammar, error positions, evaluation and
// the value and function lists, as tables of text -> value or error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Expr.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/Parser.h"
#include "Tarvo/ExprEval/ValList.h"

namespace tests_Markup_test_expreval {
using namespace ExprEval;

namespace {

// Checks the ExprEval library table by table: each row's text is parsed and evaluated on a fresh
// Env, and either the result is compared with an expected double, or the thrown Exception's type,
// start, end and value are compared with the row's. Env connects one ValueList holding its
// defaults and one FunctionList to an Expression before any Parse, because the parse looks names
// and calls up in those lists, as MissingLists shows. Other tests check Parser's tokens directly,
// count abort checks through a DoTestAbort override, and cover the add, lookup, copy-out, reset
// and clear rules of both lists.
constexpr uint64_t N = Exception::npos;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An expression with a value list holding E and PI and the default functions.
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
    // Parse and Evaluate run back to back, and an exception from either reaches the caller;
    // variables stay in the list between calls, so one Env can run several texts that share state.
    double run(const std::string& text)
    {
        expr.Parse(text);
        return expr.Evaluate();
    }
    // Reads without creating: a name that is not in the list gives NaN, so a missing variable can
    // be told apart from one holding 0.
    double var(const std::string& name)
    {
        const double* a = values.GetAddress(name);
        return a ? *a : kNaN;
    }
};

// Compares doubles exactly, NaN with NaN and the sign of zero included.
::testing::AssertionResult sameDouble(double expected, double actual)
{
    // -0.0 == 0.0 is true, so the sign bit is compared as well; without that check the row {"-0",
    // -0.0} would also pass on +0.
    if (std::isnan(expected) ? std::isnan(actual)
                             : (expected == actual && std::signbit(expected) == std::signbit(actual)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

// start and end are the inclusive token positions the exception reports, or N when it reports
// none, as for empty input or a division at evaluation; value is the name the exception carries,
// and is empty otherwise.
struct ErrorRow {
    const char* text;
    int32_t type;
    uint64_t start;
    uint64_t end;
    const char* value;
};

// Every row must throw. If the throw came from Parse, parsed stays false, and the expression must
// then hold no tree, so a later Evaluate throws EmptyExpressionException instead of running
// anything.
void expectError(Env& s, const ErrorRow& row)
{
    SCOPED_TRACE(row.text);
    bool parsed = false;
    try {
        s.expr.Parse(row.text);
        parsed = true;
        s.expr.Evaluate();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetType(), row.type);
        EXPECT_EQ(e.GetStart(), row.start);
        EXPECT_EQ(e.GetEnd(), row.end);
        EXPECT_EQ(e.GetValue(), row.value);
    }
    if (!parsed) {
        // A failed parse leaves no tree behind.
        EXPECT_TRUE(s.expr.IsEmpty());
        EXPECT_THROW(s.expr.Evaluate(), EmptyExpressionException);
    }
}

} // namespace

TEST(ExprEvalGrammar, ValuesTable)
{
    struct Row {
        const char* text;
        double value;
    };
    // ^ groups to the right and binds tighter than unary minus: 2^3^2 = 2^9 = 64 and -2^2 = -(2^2)
    // = -4. '#' comments out the rest of its line, and ';' separates statements, with the last one
    // giving the result. "y+1" gives 1 because an unknown name starts as a new variable at 0.
    const Row rows[] = {
        {"2^3^2", 64}, {"-2^2", -4}, {"2^-2", 0.25}, {"-2*3", -6}, {"2*3^2", 18}, {"8-3-2", 3},
        {"8/4/2", 1}, {"2--3", 5}, {"2+-3", -1}, {"+5", 5}, {"(1+2)*3", 9}, {"((((7))))", 7},
        {".5", 0.5}, {"5.", 5}, {".", 0}, {"12.25", 12.25}, {"0.1", 0.1},
        {"1 # note", 1}, {"# note\n2", 2}, {"1 +\r# a\n 2", 3}, {"\t3 ", 3},
        {"x=1;", 1}, {"a=2;b=a*3", 6}, {"(a=1;a+1)", 2}, {"res=x*2;5", 5},
        {"2^0.5", std::sqrt(2.0)}, {"(-8)^(1/3)", kNaN}, {"0^-1", kInf}, {"10^400", kInf},
        {"-0", -0.0}, {"E", 2.718281828459045}, {"PI", 3.141592653589793},
        {"2=3", 3}, {"y+1", 1}, {"0.25", 0.25}, {"1234567.125", 1234567.125},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Env s;
        // sameDouble is used so that the NaN row and the -0 row compare as intended.
        EXPECT_TRUE(sameDouble(row.value, s.run(row.text)));
    }
}

TEST(ExprEvalGrammar, AssignmentNamesAndCase)
{
    Env s;
    // Assignment groups to the right, so b=3 runs first and a takes its value.
    EXPECT_EQ(s.run("a=b=3"), 3);
    EXPECT_EQ(s.var("a"), 3);
    EXPECT_EQ(s.var("b"), 3);
    // Names are case-sensitive and may contain '.' and '_', so "A" and "a" are two separate
    // variables.
    s.run("a.b_2=4; A=1; a=2");
    EXPECT_EQ(s.var("a.b_2"), 4);
    EXPECT_EQ(s.var("A"), 1);
    EXPECT_EQ(s.var("a"), 2);
    // "a.5" is the name a and the number .5: no operator between them.
    EXPECT_THROW(s.run("a.5"), SyntaxException);
    s.run("2=7");
    EXPECT_EQ(s.var(""), 7);
    // An unknown name reads as a new variable at 0.
    EXPECT_EQ(s.run("fresh"), 0);
    // Reading an unknown name adds it to the list; it does not merely read it as 0.
    EXPECT_NE(s.values.GetAddress("fresh"), nullptr);
}

TEST(ExprEvalGrammar, ErrorsTable)
{
    using E = Exception;
    // Spans cover whole tokens: "(1+22" points at "22" (3..4); a wrong argument count spans from
    // '(' to ')', so "abs(1,2)" gives 3..7; "PI = 2" spans from the name to '=' (0..3). A division
    // by zero is found only at evaluation and has no position.
    const ErrorRow rows[] = {
        {"", E::EmptyExpression, N, N, ""},
        {"   \t", E::EmptyExpression, N, N, ""},
        {"# only a comment", E::EmptyExpression, N, N, ""},
        {"1 ! 2", E::UnknownToken, 2, 2, ""},
        {"1 > 2", E::UnknownToken, 2, 2, ""},
        {"x\x80", E::UnknownToken, 1, 1, ""},
        {")", E::UnmatchedParenthesis, 0, 0, ""},
        {"1)", E::UnmatchedParenthesis, 1, 1, ""},
        {"(1", E::UnmatchedParenthesis, 1, 1, ""},
        {"(1+22", E::UnmatchedParenthesis, 3, 4, ""},
        {"()", E::Syntax, 0, 1, ""},
        {"(1)(2)", E::Syntax, 0, 2, ""},
        {"1e3", E::Syntax, 0, 2, ""},
        {"2x", E::Syntax, 0, 1, ""},
        {"1.5.2", E::Syntax, 0, 4, ""},
        // Left open by the grammar: a run of tokens without an operator, and
        // a lone "&" or ",".
        {"2 3", E::Syntax, 0, 2, ""},
        {"x yy", E::Syntax, 0, 3, ""},
        {"1,2", E::Syntax, 0, 2, ""},
        {"1+&", E::Syntax, 2, 2, ""},
        {"1+,", E::Syntax, 2, 2, ""},
        {"x=", E::Syntax, 0, 1, ""},
        {"=5", E::Syntax, 0, 1, ""},
        {"-x=1", E::Syntax, 0, 3, ""},
        {";x", E::Syntax, 0, 0, ""},
        {"x;;y", E::Syntax, 2, 2, ""},
        {";", E::Syntax, N, N, ""},
        {"1+", E::Syntax, 0, 1, ""},
        {"*2", E::Syntax, 0, 1, ""},
        {"-", E::Syntax, 0, 0, ""},
        {"+", E::Syntax, N, N, ""},
        {"E=1", E::ConstantAssign, 0, 1, "E"},
        {"PI = 2", E::ConstantAssign, 0, 3, "PI"},
        {"nosuch(1)", E::NotFound, 0, 5, "nosuch"},
        {"abs()", E::InvalidArgumentCount, 3, 4, "abs"},
        {"abs(1,2)", E::InvalidArgumentCount, 3, 7, "abs"},
        {"min(1)", E::InvalidArgumentCount, 3, 5, "min"},
        {"select(1,2,3,4,5)", E::InvalidArgumentCount, 6, 16, "select"},
        {"rand()", E::InvalidArgumentCount, 4, 5, "rand"},
        {"rand(1)", E::InvalidArgumentCount, 4, 6, "rand"},
        {"rand(&PI)", E::ConstantReference, 6, 7, "PI"},
        {"abs(1,)", E::Syntax, 6, 6, ""},
        {"abs(,1)", E::Syntax, 4, 4, ""},
        {"rand(&1)", E::Syntax, 5, 7, ""},
        {"rand(&a b)", E::Syntax, 5, 9, ""},
        {"rand(&)", E::Syntax, 5, 6, ""},
        {"abs(1)+abs(2)(3)", E::Syntax, 10, 12, ""},
        {"1/0", E::DivideByZero, N, N, ""},
        {"1/-0", E::DivideByZero, N, N, ""},
        {"0/0", E::DivideByZero, N, N, ""},
    };
    for (const ErrorRow& row : rows) {
        // A fresh Env for each row keeps variables created by earlier rows from changing later
        // results.
        Env s;
        expectError(s, row);
    }
}

TEST(ExprEvalGrammar, MissingLists)
{
    Expression bare;
    // Numbers and operators need neither list, so this parses and evaluates to 1+2*2 = 5.
    bare.Parse("1+2*(3-1)");
    EXPECT_EQ(bare.Evaluate(), 5);
    struct Row {
        const char* text;
        int32_t type;
        uint64_t start, end;
    };
    // Without a value list any name fails, whether it is read or assigned; without a function list
    // any call fails. The span is the name's own, e.g. "zz" at 0..1.
    const Row rows[] = {
        {"1+x", Exception::NoValueList, 2, 2},
        {"zz=1", Exception::NoValueList, 0, 1},
        {"abs(2)", Exception::NoFunctionList, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            bare.Parse(row.text);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.GetType(), row.type);
            EXPECT_EQ(e.GetStart(), row.start);
            EXPECT_EQ(e.GetEnd(), row.end);
        }
    }
    // A reference needs the value list once the function list is there.
    FunctionList functions;
    functions.AddDefaultFunctions();
    bare.SetFunctionList(&functions);
    try {
        bare.Parse("rand(&seed)");
        ADD_FAILURE();
    } catch (const NoValueListException& e) {
        // The span 6..9 is the name after '&' in "rand(&seed)", not the ampersand.
        EXPECT_EQ(e.GetStart(), 6u);
        EXPECT_EQ(e.GetEnd(), 9u);
    }
}

TEST(ExprEvalGrammar, TokensCarryTheirPositions)
{
    Expression expr;
    Parser parser(&expr);
    // Ends are inclusive, and a '#' comment up to the newline makes no token, so after ')' at 10
    // the next token is '&' at 14.
    parser.BuildTokens("ab.c=(12.5)#x\n&,;^");
    struct Tok {
        Token::TokenType type;
        uint64_t start, end;
    };
    const Tok expected[] = {
        {Token::TypeIdentifier, 0, 3}, {Token::TypeEqual, 4, 4}, {Token::TypeOpenParenthesis, 5, 5},
        {Token::TypeValue, 6, 9}, {Token::TypeCloseParenthesis, 10, 10}, {Token::TypeAmpersand, 14, 14},
        {Token::TypeComma, 15, 15}, {Token::TypeSemicolon, 16, 16}, {Token::TypeHat, 17, 17},
    };
    ASSERT_EQ(parser.GetTokenCount(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(parser[i].GetType(), expected[i].type) << i;
        EXPECT_EQ(parser[i].GetStart(), expected[i].start) << i;
        EXPECT_EQ(parser[i].GetEnd(), expected[i].end) << i;
    }
    EXPECT_EQ(parser[0].GetIdentifier(), "ab.c");
    EXPECT_EQ(parser[3].GetValue(), 12.5);
    EXPECT_THROW(Parser(nullptr), NullPointerException);
}

TEST(ExprEvalEvaluation, DivisorFirstAndFailedParseKeepsVariables)
{
    Env s;
    // The divisor is evaluated first and fails before (a=5) runs, so a exists because the parse
    // created it, but it is still 0.
    EXPECT_THROW(s.run("(a=5)/0"), DivideByZeroException);
    EXPECT_EQ(s.var("a"), 0); // created by the parse, never assigned
    s.run("n=0/1");
    *s.values.GetAddress("n") = kNaN;
    // A NaN divisor is not zero, so the division goes ahead and gives NaN instead of throwing.
    EXPECT_TRUE(std::isnan(s.run("1/n")));
    // A parse that fails half-way keeps the variables it created.
    EXPECT_THROW(s.run("q=1;r=2;)"), UnmatchedParenthesisException);
    EXPECT_THROW(s.run("q=1;r=2;1 3"), SyntaxException);
    EXPECT_NE(s.values.GetAddress("q"), nullptr);
    EXPECT_NE(s.values.GetAddress("r"), nullptr);
    // Assignments made before an evaluation error stay done.
    EXPECT_THROW(s.run("b=4;c=1/0"), DivideByZeroException);
    EXPECT_EQ(s.var("b"), 4);
}

namespace {

// Counts each abort check and returns the abort flag; a true result makes Evaluate throw
// AbortException, as the smaller case shows.
class CountingExpression : public Expression {
public:
    bool DoTestAbort() override
    {
        ++calls;
        return abort;
    }
    int calls = 0;
    bool abort = false;
};

} // namespace

TEST(ExprEvalEvaluation, AbortTestRunsEvery200001stNode)
{
    ValueList values;
    CountingExpression expr;
    expr.SetValueList(&values);
    expr.Parse("1"); // one node per evaluation
    // "1" is one node, so each Evaluate moves the countdown by one: 200000 runs make no check, the
    // 200001st node makes the first, and 200001 more make the second.
    for (int i = 0; i < 200000; ++i)
        expr.Evaluate();
    EXPECT_EQ(expr.calls, 0);
    expr.Evaluate();
    EXPECT_EQ(expr.calls, 1);
    for (int i = 0; i < 200001; ++i)
        expr.Evaluate();
    EXPECT_EQ(expr.calls, 2);

    // A smaller count lowers the running countdown too; "1+2" is 3 nodes.
    CountingExpression small;
    // Lowering the count also shortens the countdown already running, so the 3 nodes of "1+2"
    // reach a check within one evaluation.
    small.SetTestAbortCount(2);
    small.Parse("1+2");
    small.abort = true;
    EXPECT_THROW(small.Evaluate(), AbortException);
    EXPECT_EQ(small.calls, 1);
    small.abort = false;
    // calls reaching 2 shows that TestAbort(true) called DoTestAbort here, outside any evaluation.
    small.TestAbort(true);
    EXPECT_EQ(small.calls, 2);
}

TEST(ExprEvalLists, ValueList)
{
    ValueList list;
    list.Add("E", 1.0, false);
    try {
        list.Add("E");
        ADD_FAILURE();
    } catch (const AlreadyExistsException& e) {
        EXPECT_EQ(e.GetValue(), "E");
        EXPECT_EQ(e.GetType(), 3);
    }
    ValueList withPi;
    withPi.Add("PI");
    try {
        // The defaults add E before PI, so the duplicate PI throws after E is already in: the
        // count is 2, and E is the only constant.
        withPi.AddDefaultValues();
        ADD_FAILURE();
    } catch (const AlreadyExistsException& e) {
        EXPECT_EQ(e.GetValue(), "PI");
    }
    EXPECT_EQ(withPi.Count(), 2u);
    EXPECT_TRUE(withPi.IsConstant("E"));
    EXPECT_FALSE(withPi.IsConstant("PI"));
    EXPECT_FALSE(withPi.IsConstant("nosuch"));
    EXPECT_EQ(withPi.GetAddress("nosuch"), nullptr);

    double external = 0;
    // AddAddress writes the initial value into the caller's storage and lists that address itself.
    list.AddAddress("ext", &external, 7.0, false);
    EXPECT_EQ(external, 7.0);
    EXPECT_EQ(list.GetAddress("ext"), &external);
    EXPECT_THROW(list.AddAddress("nul", nullptr, 1.0), NullPointerException);
    EXPECT_THROW(list.AddAddress("ext", &external, 1.0), AlreadyExistsException);

    // Addresses survive growth: trees keep them.
    double* first = list.GetAddress("E");
    // Parsed trees keep the addresses of variables, so adding more entries must not move the ones
    // already there.
    for (int i = 0; i < 1000; ++i)
        list.Add("v" + std::to_string(i), i);
    EXPECT_EQ(list.GetAddress("E"), first);

    std::string name;
    double value = 0;
    // Items are indexed in order of adding: 0 is E, 1 is ext, 2 is v0. A null name pointer skips
    // copying the name out.
    list.Item(2, &name, &value);
    EXPECT_EQ(name, "v0");
    list.Item(1, nullptr, &value);
    EXPECT_EQ(value, 7.0);

    Env s;
    s.run("x=5; E");
    external = 3;
    // Reset sets non-constant variables back to 0 and leaves constants alone; Clear removes every
    // entry.
    s.values.Reset();
    EXPECT_EQ(s.var("x"), 0);
    EXPECT_EQ(s.var("E"), 2.718281828459045);
    s.values.Clear();
    EXPECT_EQ(s.values.Count(), 0u);
}

namespace {

// Provides a name only; DoCreate returns null, so this factory is used just to test how Add
// handles names.
class NamedFactory : public FunctionFactory {
public:
    explicit NamedFactory(std::string name) : m_name(std::move(name)) {}
    std::string GetName() const override { return m_name; }
    std::unique_ptr<FunctionNode> DoCreate(Expression*) override { return nullptr; }

private:
    std::string m_name;
};

} // namespace

TEST(ExprEvalLists, FunctionList)
{
    FunctionList list;
    list.AddDefaultFunctions();
    EXPECT_EQ(list.Count(), kDefaultFunctionCount);
    // AddDefaultFunctions adds without checking names, while Add refuses a name that is already
    // there.
    list.AddDefaultFunctions(); // no duplicate check here
    EXPECT_EQ(list.Count(), 2 * kDefaultFunctionCount);

    std::unique_ptr<FunctionFactory> dup = std::make_unique<NamedFactory>("abs");
    EXPECT_THROW(list.Add(std::move(dup)), AlreadyExistsException);
    // A refused Add leaves the factory with the caller.
    EXPECT_NE(dup, nullptr); // still the caller's
    std::unique_ptr<FunctionFactory> none;
    EXPECT_THROW(list.Add(std::move(none)), NullPointerException);
    list.Add(std::make_unique<NamedFactory>("fresh"));

    Expression expr;
    // An unknown name gives null instead of throwing; a null expression throws.
    EXPECT_EQ(list.Create("nosuch", &expr), nullptr);
    EXPECT_THROW(list.Create("abs", nullptr), NullPointerException);
    auto node = list.Create("abs", &expr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetName(), "abs");
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
}
} // namespace tests_Markup_test_expreval
