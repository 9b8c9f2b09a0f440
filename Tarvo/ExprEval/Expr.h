#pragma once

// An arithmetic expression over doubles: a text parsed into a tree of nodes
// that reads and writes the variables of a value list and calls the functions
// of a function list. Neither list is owned; both must outlive every tree
// parsed against them. Not thread-safe: an expression, its lists and its
// tree are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace ExprEval {

class Node;
class ValueList;
class FunctionList;

// Node evaluations between two calls of DoTestAbort.
constexpr uint64_t kDefaultTestAbortCount = 200000;

class Expression {
public:
    Expression();
    virtual ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    void SetValueList(ValueList* list) { m_valueList = list; }
    ValueList* GetValueList() const { return m_valueList; }
    void SetFunctionList(FunctionList* list) { m_functionList = list; }
    FunctionList* GetFunctionList() const { return m_functionList; }

    // Replaces the tree with that of `text`. On an error the expression is
    // left empty; variables the parse created stay in the value list.
    void Parse(const std::string& text);
    double Evaluate();
    void Clear();
    bool IsEmpty() const { return !m_root; }

    // Run by every node evaluation: counts down and asks DoTestAbort when the
    // count runs out (AbortException when it answers true).
    void TestAbort(bool force);
    void SetTestAbortCount(uint64_t count);
    virtual bool DoTestAbort();

private:
    ValueList* m_valueList = nullptr;
    FunctionList* m_functionList = nullptr;
    std::unique_ptr<Node> m_root;
    uint64_t m_abortCount = kDefaultTestAbortCount;
    uint64_t m_abortResetCount = kDefaultTestAbortCount;
};

} // namespace ExprEval
