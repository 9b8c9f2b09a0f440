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

// Everything of a set expression, in one block: most descriptors have no
// modifier, and a descriptor set holds two per descriptor, so a modifier
// without an expression is one pointer. The block lives on the heap, so the
// addresses the tree holds stay valid when the owner moves.
struct ZmlExpression::State {
    std::string text;
    std::string variable;
    ExprEval::Expression expression;
    ExprEval::ValueList values;
    ExprEval::FunctionList functions;
    double* result = nullptr;
    double* input = nullptr;

    State()
    {
        functions.AddDefaultFunctions();
        expression.SetFunctionList(&functions);
        values.Add("res", 0.0, false);
        values.AddDefaultValues();
        result = values.GetAddress("res");
    }
};

ZmlExpression::ZmlExpression() = default;

ZmlExpression::~ZmlExpression() = default;

ZmlExpression::ZmlExpression(const ZmlExpression& other)
{
    if (other.m_state && !other.m_state->text.empty())
        init(other.m_state->text.substr(sizeof(kResultPrefix) - 1), other.m_state->variable);
}

ZmlExpression& ZmlExpression::operator=(const ZmlExpression& other)
{
    if (this != &other) {
        ZmlExpression copy(other);
        swap(copy);
    }
    return *this;
}

ZmlExpression::ZmlExpression(ZmlExpression&& other) noexcept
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
    m_state.swap(other.m_state);
}

const std::string& ZmlExpression::getExpressionText() const
{
    static const std::string none;
    return m_state ? m_state->text : none;
}

const std::string& ZmlExpression::getVariableName() const
{
    static const std::string none;
    return m_state ? m_state->variable : none;
}

void ZmlExpression::init()
{
    m_state.reset();
    valid = false;
}

bool ZmlExpression::init(const std::string& expression, const std::string& variable)
{
    if (!m_state)
        m_state = std::make_unique<State>();
    State& st = *m_state;
    st.variable = variable;
    st.text = kResultPrefix + expression;
    try {
        st.values.Add(variable, 0.0, false);
        st.input = st.values.GetAddress(variable);
        st.expression.SetValueList(&st.values);
        if (expression.size() > kMaxModifierLength)
            throw ExprEval::SyntaxException();
        // The half alone first: its errors are the ones reported, and the
        // variables it names come into being here.
        st.expression.Parse(expression);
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
        st.expression.Clear();
        if (valid && expression.size() <= kMaxModifierLength) {
            try {
                st.expression.Parse(st.text);
            } catch (const ExprEval::Exception&) {
            }
        }
        return false;
    }
    // The tree that every evaluation runs. A half that parses alone also
    // parses behind "res=", and all its names exist by now; should it fail
    // all the same, the expression stays empty and each eval reports it.
    try {
        st.expression.Parse(st.text);
    } catch (const ExprEval::Exception&) {
    }
    valid = true;
    return true;
}

double ZmlExpression::eval(double value)
{
    if (!m_state || !m_state->input || !m_state->result)
        return 0.0;
    State& st = *m_state;
    *st.input = value;
    try {
        st.expression.Evaluate();
    } catch (const ExprEval::Exception&) {
        TLOG_INFO("ZmlExpression::eval: failed to eval %s, where %s=%d", st.text.c_str(), st.variable.c_str(),
                  saturatedInt(*st.input));
        return 0.0;
    }
    return *st.result;
}

} // namespace BZML
