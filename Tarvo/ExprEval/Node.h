#pragma once

// The nodes of a parsed expression. Each node owns its children; variable
// and assignment nodes and function references hold addresses of value-list
// entries, which the list keeps valid until it is cleared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ExprEval {

class Expression;
class Parser;
class FunctionFactory;

class Node {
public:
    explicit Node(Expression* expression);
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The abort test, then the node's own evaluation.
    double Evaluate();
    virtual double DoEvaluate() = 0;
    // `position` is the operator's or sign's token index, 0 for the others;
    // a function call gets the index of its "(" as `start`.
    virtual void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) = 0;

protected:
    Expression* m_expr;
};

using NodePtr = std::unique_ptr<Node>;

class MultiNode : public Node {
public:
    using Node::Node;
    double DoEvaluate() override;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

private:
    std::vector<NodePtr> m_nodes;
};

class AssignNode : public Node {
public:
    using Node::Node;
    double DoEvaluate() override;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

private:
    double* m_var = nullptr;
    NodePtr m_rhs;
};

// The five binary operators share their parse rule.
class BinaryNode : public Node {
public:
    using Node::Node;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

protected:
    NodePtr m_lhs;
    NodePtr m_rhs;
};

class AddNode : public BinaryNode {
public:
    using BinaryNode::BinaryNode;
    double DoEvaluate() override;
};

class SubtractNode : public BinaryNode {
public:
    using BinaryNode::BinaryNode;
    double DoEvaluate() override;
};

class MultiplyNode : public BinaryNode {
public:
    using BinaryNode::BinaryNode;
    double DoEvaluate() override;
};

class DivideNode : public BinaryNode {
public:
    using BinaryNode::BinaryNode;
    double DoEvaluate() override;
};

class ExponentNode : public BinaryNode {
public:
    using BinaryNode::BinaryNode;
    double DoEvaluate() override;
};

class NegateNode : public Node {
public:
    using Node::Node;
    double DoEvaluate() override;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

private:
    NodePtr m_rhs;
};

class VariableNode : public Node {
public:
    using Node::Node;
    double DoEvaluate() override;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

private:
    double* m_var = nullptr;
};

class ValueNode : public Node {
public:
    using Node::Node;
    double DoEvaluate() override;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;

private:
    double m_val = 0.0;
};

// Base of every function's node: the call rule, the argument and reference
// limits (-1: none) its factory sets, the argument nodes and references.
class FunctionNode : public Node {
public:
    using Node::Node;
    void Parse(Parser& parser, uint64_t start, uint64_t end, uint64_t position) override;
    std::string GetName() const;
    void SetArgumentCount(int64_t minArgs, int64_t maxArgs, int64_t minRefs, int64_t maxRefs);

protected:
    friend class FunctionFactory;

    FunctionFactory* m_factory = nullptr;
    int64_t m_argMin = 0;
    int64_t m_argMax = 0;
    int64_t m_refMin = 0;
    int64_t m_refMax = 0;
    std::vector<NodePtr> m_nodes;
    std::vector<double*> m_refs;
};

} // namespace ExprEval
