/*
 * Builds and evaluates expression nodes. Parser::ParseRegion finds a region's bounds and operator
 * position, and each node's Parse checks them and calls back into ParseRegion for its operands.
 * Evaluate runs the expression's abort test before each node's DoEvaluate. Variables, assignment
 * targets and reference arguments are looked up in the value list once, at parse time, and an
 * unknown name is created as a variable at 0, so evaluation only reads or writes through the
 * stored addresses. Statement lists split at top-level semicolons, and function calls split at
 * top-level commas, with counts checked against the limits given to SetArgumentCount.
 */
#include "Tarvo/ExprEval/Node.h"

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Expr.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/MathCall.h"
#include "Tarvo/ExprEval/Parser.h"
#include "Tarvo/ExprEval/ValList.h"

#include <cerrno>
#include <cmath>

namespace ExprEval {

namespace {

[[noreturn]] void syntaxError(Parser& parser, uint64_t start, uint64_t end)
{
    // The error spans from the first character of token start to the last character of token end.
    throwAt(SyntaxException(), parser[start].GetStart(), parser[end].GetEnd());
}

// The value address of `name`, created as a variable at 0 when unknown.
double* lookupOrCreate(ValueList& list, const std::string& name, const Token& token)
{
    double* address = list.GetAddress(name);
    if (!address) {
        list.Add(name, 0.0, false);
        address = list.GetAddress(name);
        // If Add left no entry for the name, the token is reported as not found.
        if (!address)
            throwAt(NotFoundException(name), token.GetStart(), token.GetEnd());
    }
    return address;
}

ValueList& requireValueList(Expression* expr, const Token& token)
{
    ValueList* list = expr->GetValueList();
    // Parsing any name needs a value list, so an expression without one fails at its first name
    // token.
    if (!list)
        throwAt(NoValueListException(), token.GetStart(), token.GetEnd());
    return *list;
}

} // namespace

Node::Node(Expression* expression) : m_expr(expression)
{
    if (!expression)
        throw NullPointerException("Node::Node");
}

double Node::Evaluate()
{
    // Every operator calls Evaluate on its operands, so this test runs once per node visited, not
    // once per expression.
    m_expr->TestAbort(false);
    return DoEvaluate();
}

// Statement list ------------------------------------------------------------

double MultiNode::DoEvaluate()
{
    double result = 0.0;
    // Statements run in order and only the last value is kept: "a=2; a*3" gives 6.
    for (auto& node : m_nodes)
        result = node->Evaluate();
    return result;
}

void MultiNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t)
{
    // ParseRegion sends a region here only if it holds a top-level semicolon, so a lone ";" fails
    // here without a position.
    if (start >= end)
        throw SyntaxException();
    int64_t depth = 0;
    uint64_t statementStart = start;
    for (uint64_t i = start; i <= end; ++i) {
        const Token& t = parser[i];
        // Semicolons inside parentheses belong to an inner region, so they do not split the
        // statement here.
        if (t.GetType() == Token::TypeOpenParenthesis)
            ++depth;
        else if (t.GetType() == Token::TypeCloseParenthesis)
            --depth;
        else if (depth == 0 && t.GetType() == Token::TypeSemicolon) {
            // An empty statement, as in ";a" or "a;;b", is an error at its semicolon.
            if (i == statementStart)
                throwAt(SyntaxException(), t.GetStart(), t.GetEnd());
            m_nodes.push_back(parser.ParseRegion(statementStart, i - 1));
            statementStart = i + 1;
        }
    }
    // A trailing semicolon adds nothing: "a;b;" gives two statements, not an empty third one.
    if (statementStart <= end)
        m_nodes.push_back(parser.ParseRegion(statementStart, end));
}

// Assignment ----------------------------------------------------------------

double AssignNode::DoEvaluate()
{
    // The right side runs before the store and its value is returned, so "a = b = 3" sets b to 3,
    // then a to 3.
    const double value = m_rhs->Evaluate();
    *m_var = value;
    return value;
}

void AssignNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position)
{
    // The target must be exactly one token before "=", and something must follow the "=": "a b =
    // 1" and "a =" both fail.
    if (position != start + 1 || position >= end)
        syntaxError(parser, start, end);
    const Token& target = parser[start];
    ValueList& list = requireValueList(m_expr, target);
    const std::string& name = target.GetIdentifier();
    // Constants are refused at parse time, and the error spans the name and the "=".
    if (list.IsConstant(name))
        throwAt(ConstantAssignException(name), target.GetStart(), parser[position].GetEnd());
    m_var = lookupOrCreate(list, name, target);
    m_rhs = parser.ParseRegion(position + 1, end);
}

// Binary operators ----------------------------------------------------------

void BinaryNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position)
{
    // The operator's index splits the region, and both sides must hold at least one token.
    if (position <= start || position >= end)
        syntaxError(parser, start, end);
    m_lhs = parser.ParseRegion(start, position - 1);
    m_rhs = parser.ParseRegion(position + 1, end);
}

double AddNode::DoEvaluate()
{
    // The left value is taken first, so in "(a=2)+a" the right side reads 2 and the sum is 4.
    const double left = m_lhs->Evaluate();
    return left + m_rhs->Evaluate();
}

double SubtractNode::DoEvaluate()
{
    const double left = m_lhs->Evaluate();
    return left - m_rhs->Evaluate();
}

double MultiplyNode::DoEvaluate()
{
    const double left = m_lhs->Evaluate();
    return left * m_rhs->Evaluate();
}

double DivideNode::DoEvaluate()
{
    // The divisor first: a zero divisor stops before the dividend's side
    // effects ("(a=5)/0" leaves a alone). A NaN divisor is not zero.
    const double divisor = m_rhs->Evaluate();
    // Negative zero compares equal to 0.0 and also throws.
    if (divisor == 0.0)
        throw DivideByZeroException();
    return m_lhs->Evaluate() / divisor;
}

double ExponentNode::DoEvaluate()
{
    // Cleared so that a nonzero errno after the operands can only come from their evaluation.
    // mathCall then keeps pow's own errno change from reaching an enclosing check.
    errno = 0;
    const double base = m_lhs->Evaluate();
    const double exponent = m_rhs->Evaluate();
    if (errno != 0)
        throw MathException("^");
    return mathCall([&] { return std::pow(base, exponent); });
}

// Negation ------------------------------------------------------------------

double NegateNode::DoEvaluate()
{
    return -m_rhs->Evaluate();
}

void NegateNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position)
{
    // The sign must be the region's first token, with at least one token after it.
    if (position != start || position >= end)
        syntaxError(parser, start, end);
    m_rhs = parser.ParseRegion(start + 1, end);
}

// Variables and numbers -----------------------------------------------------

double VariableNode::DoEvaluate()
{
    // Reads through the address taken at parse time, so it sees any later assignment to the same
    // name.
    return *m_var;
}

void VariableNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t)
{
    if (start != end)
        syntaxError(parser, start, end);
    const Token& token = parser[start];
    ValueList& list = requireValueList(m_expr, token);
    m_var = lookupOrCreate(list, token.GetIdentifier(), token);
}

double ValueNode::DoEvaluate()
{
    return m_val;
}

void ValueNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t)
{
    // ParseRegion sends only single-token regions here.
    if (start != end)
        syntaxError(parser, start, end);
    m_val = parser[start].GetValue();
}

// Function calls ------------------------------------------------------------

std::string FunctionNode::GetName() const
{
    // A node made without FunctionFactory::Create has no factory and an empty name.
    return m_factory ? m_factory->GetName() : std::string();
}

void FunctionNode::SetArgumentCount(int64_t minArgs, int64_t maxArgs, int64_t minRefs, int64_t maxRefs)
{
    m_argMin = minArgs;
    m_argMax = maxArgs;
    m_refMin = minRefs;
    m_refMax = maxRefs;
}

void FunctionNode::Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t)
{
    // start is the call's "(" and end its ")", so at least those two tokens are needed.
    if (start >= end)
        throw SyntaxException();

    int64_t depth = 0;
    uint64_t argStart = start + 1;
    bool separatorSeen = false;
    for (uint64_t i = start + 1; i <= end; ++i) {
        const Token& t = parser[i];
        bool argumentEnds = false;
        if (t.GetType() == Token::TypeOpenParenthesis) {
            ++depth;
        } else if (t.GetType() == Token::TypeCloseParenthesis) {
            if (depth == 0) {
                if (i != end)
                    throwAt(UnmatchedParenthesisException(), t.GetStart(), t.GetEnd());
                argumentEnds = true;
            } else {
                --depth;
            }
        } else if (depth == 0 && t.GetType() == Token::TypeComma) {
            argumentEnds = true;
        }
        if (!argumentEnds)
            continue;

        if (i == argStart) {
            // "f()" has no arguments; any other empty argument is an error.
            if (i == end && !separatorSeen)
                break;
            throwAt(SyntaxException(), t.GetStart(), t.GetEnd());
        }
        separatorSeen = true;
        const Token& first = parser[argStart];
        // A reference argument must be exactly "&" followed by one identifier, so "&a+1" and "&2"
        // fail.
        if (first.GetType() == Token::TypeAmpersand) {
            if (i - argStart != 2 || parser[argStart + 1].GetType() != Token::TypeIdentifier)
                throwAt(SyntaxException(), first.GetStart(), t.GetEnd());
            const Token& ident = parser[argStart + 1];
            ValueList& list = requireValueList(m_expr, ident);
            const std::string& name = ident.GetIdentifier();
            if (list.IsConstant(name))
                throwAt(ConstantReferenceException(name), ident.GetStart(), ident.GetEnd());
            // References and value arguments are kept apart: "f(x, &y)" has one argument and one
            // reference, and their order relative to each other is not kept.
            m_refs.push_back(lookupOrCreate(list, name, ident));
        } else {
            m_nodes.push_back(parser.ParseRegion(argStart, i - 1));
        }
        argStart = i + 1;
    }
    // An unclosed "(" inside the argument list is reported at the region's last token.
    if (depth != 0)
        throwAt(UnmatchedParenthesisException(), parser[end].GetStart(), parser[end].GetEnd());

    const auto args = static_cast<int64_t>(m_nodes.size());
    const auto refs = static_cast<int64_t>(m_refs.size());
    // -1 turns a bound off. With the default limits of 0, a node whose limits were never set
    // accepts only "f()".
    if ((m_argMin != -1 && args < m_argMin) || (m_argMax != -1 && args > m_argMax) ||
        (m_refMin != -1 && refs < m_refMin) || (m_refMax != -1 && refs > m_refMax))
        throwAt(InvalidArgumentCountException(GetName()), parser[start].GetStart(), parser[end].GetEnd());
}

} // namespace ExprEval
