#include "Tarvo/Device/Logging/BZML/ZmlExpression.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Expr.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/ValList.h"

#include <climits>
#include <cmath>

namespace BZML {

namespace {

const char kResultPrefix[] = "res=";

// For the log line only: the input may be NaN or beyond int.
int saturatedInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

// Nothing is built until an expression is set: most descriptors have no
// modifier, and a descriptor set holds two per descriptor.
ZmlExpression::ZmlExpression() = default;

ZmlExpression::~ZmlExpression() = default;

ZmlExpression::ZmlExpression(const ZmlExpression& other)
{
    if (!other.m_text.empty())
        init(other.m_text.substr(sizeof(kResultPrefix) - 1), other.m_variable);
}

ZmlExpression& ZmlExpression::operator=(const ZmlExpression& other)
{
    if (this != &other) {
        ZmlExpression copy(other);
        swap(copy);
    }
    return *this;
}

// The lists live on the heap, so the addresses the tree holds stay valid when
// the owner moves.
ZmlExpression::ZmlExpression(ZmlExpression&& other) noexcept : ZmlExpression()
{
    swap(other);
}

ZmlExpression& ZmlExpression::operator=(ZmlExpression&& other) noexcept
{
    swap(other);
    return *this;
}

void ZmlExpression::swap(ZmlExpression& other) noexcept
{
    std::swap(valid, other.valid);
    m_text.swap(other.m_text);
    m_expression.swap(other.m_expression);
    m_values.swap(other.m_values);
    m_functions.swap(other.m_functions);
    std::swap(m_result, other.m_result);
    std::swap(m_input, other.m_input);
    m_variable.swap(other.m_variable);
}

void ZmlExpression::init()
{
    m_expression.reset();
    m_values.reset();
    m_functions.reset();
    m_text.clear();
    m_variable.clear();
    m_input = nullptr;
    m_result = nullptr;
    valid = false;
}

void ZmlExpression::build()
{
    if (m_expression)
        return;
    m_expression = std::make_unique<ExprEval::Expression>();
    m_values = std::make_unique<ExprEval::ValueList>();
    m_functions = std::make_unique<ExprEval::FunctionList>();
    m_functions->AddDefaultFunctions();
    m_expression->SetFunctionList(m_functions.get());
    m_values->Add("res", 0.0, false);
    m_values->AddDefaultValues();
    m_result = m_values->GetAddress("res");
}

bool ZmlExpression::init(const std::string& expression, const std::string& variable)
{
    build();
    m_variable = variable;
    m_text = kResultPrefix + expression;
    try {
        m_values->Add(variable, 0.0, false);
        m_input = m_values->GetAddress(variable);
        m_expression->SetValueList(m_values.get());
        if (expression.size() > kMaxModifierLength)
            throw ExprEval::SyntaxException();
        // The half alone first: its errors are the ones reported, and the
        // variables it names come into being here.
        m_expression->Parse(expression);
    } catch (const ExprEval::Exception& e) {
        switch (e.GetType()) {
        case ExprEval::Exception::Syntax:
            TLOG_INFO("ZmlDescriptor::parseModifier: ExprEval comments: Syntax error [%s]",
                      expression.c_str());
            break;
        case ExprEval::Exception::EmptyExpression:
            TLOG_INFO("ZmlDescriptor::parseModifier: ExprEval comments: Empty Expression [%s]",
                      expression.c_str());
            break;
        default:
            TLOG_INFO("ZmlDescriptor::parseModifier: ExprEval comments: Other error: %d [%s]",
                      int(e.GetType()), expression.c_str());
            break;
        }
        // The text has changed all the same; a modifier that was valid
        // evaluates the new text from now on, as far as it parses.
        m_expression->Clear();
        if (valid && expression.size() <= kMaxModifierLength) {
            try {
                m_expression->Parse(m_text);
            } catch (const ExprEval::Exception&) {
            }
        }
        return false;
    }
    // The tree that every evaluation runs. A half that parses alone also
    // parses behind "res=", and all its names exist by now; should it fail
    // all the same, the expression stays empty and each eval reports it.
    try {
        m_expression->Parse(m_text);
    } catch (const ExprEval::Exception&) {
    }
    valid = true;
    return true;
}

double ZmlExpression::eval(double value)
{
    if (!m_input || !m_result)
        return 0.0;
    *m_input = value;
    try {
        m_expression->Evaluate();
    } catch (const ExprEval::Exception&) {
        TLOG_INFO("ZmlExpression::eval: failed to eval %s, where %s=%d", m_text.c_str(),
                  m_variable.c_str(), saturatedInt(*m_input));
        return 0.0;
    }
    return *m_result;
}

} // namespace BZML
