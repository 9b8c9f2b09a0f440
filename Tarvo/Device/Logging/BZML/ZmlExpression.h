#pragma once

// A descriptor's value modifier: one half of a MOD text (the decode half with
// input x, or the encode half with input y), evaluated as "res=" + half with
// its own variables and all default functions. Setting and evaluating never
// let an expression error out; they log one INFO line and report false or 0.
//
// The text is parsed once, when it is set, and the tree is kept: a decoder
// evaluates a modifier per value, and parsing per value would cost more than
// the decoding itself. Variables persist between evaluations ("res+x"
// accumulates), as they did when each evaluation parsed again.

#include <cstddef>
#include <memory>
#include <string>

namespace ExprEval {
class Expression;
class ValueList;
class FunctionList;
} // namespace ExprEval

namespace BZML {

// Longest modifier half accepted. The region parser rescans a region per
// tree level and parsing and evaluation recurse per level; the length bounds
// both (a device's MOD texts are a few characters long).
constexpr std::size_t kMaxModifierLength = 1024;

class ZmlExpression {
public:
    ZmlExpression();
    ~ZmlExpression();
    // The copy holds the same expression with its own variables, starting
    // from their initial values.
    ZmlExpression(const ZmlExpression& other);
    ZmlExpression& operator=(const ZmlExpression& other);
    ZmlExpression(ZmlExpression&& other) noexcept;
    ZmlExpression& operator=(ZmlExpression&& other) noexcept;

    // Back to the state of a new modifier: no expression, not valid, only
    // res, E and PI in the value list.
    void init();
    // Sets the half and its input variable ("x" or "y"); false, with an INFO
    // line, when the text is refused.
    bool init(const std::string& expression, const std::string& variable);
    // The modifier applied to `value`; only for a valid modifier. 0 and an
    // INFO line when the evaluation fails.
    double eval(double value);

    bool valid = false;

    const std::string& getExpressionText() const;
    const std::string& getVariableName() const;

private:
    struct State;

    void swap(ZmlExpression& other) noexcept;

    std::unique_ptr<State> m_state; // none until an expression is set
};

} // namespace BZML
