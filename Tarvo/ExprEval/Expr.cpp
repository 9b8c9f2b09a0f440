/*
 * Carries an expression from parse to result: Parse builds a tree with a Parser bound to this
 * expression, and Evaluate runs its root. TestAbort limits calls to the overridable DoTestAbort
 * with a countdown.
 */
#include "Tarvo/ExprEval/Expr.h"

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Node.h"
#include "Tarvo/ExprEval/Parser.h"

namespace ExprEval {

Expression::Expression() = default;
Expression::~Expression() = default;

void Expression::Parse(const std::string& text)
{
    m_root.reset();
    Parser parser(this);
    m_root = parser.Parse(text);
}

double Expression::Evaluate()
{
    if (!m_root)
        throw EmptyExpressionException();
    return m_root->Evaluate();
}

void Expression::Clear()
{
    m_root.reset();
}

void Expression::TestAbort(bool force)
{
    if (!force) {
        if (m_abortCount != 0) {
            --m_abortCount;
            return;
        }
        // Refilled only on reaching zero, so with a count of 2 DoTestAbort runs on every third
        // unforced call.
        m_abortCount = m_abortResetCount;
    }
    if (DoTestAbort())
        throw AbortException();
}

void Expression::SetTestAbortCount(uint64_t count)
{
    m_abortResetCount = count;
    if (m_abortCount > count)
        m_abortCount = count;
}

bool Expression::DoTestAbort()
{
    return false;
}

} // namespace ExprEval
