#pragma once

// Named functions that expressions call: a factory per function creates its
// node when a call is parsed. The list owns its factories; function nodes
// point back to theirs, so the list must outlive the trees built from it.

#include <memory>
#include <string>
#include <vector>

#include "Tarvo/ExprEval/Node.h"

namespace ExprEval {

class FunctionFactory {
public:
    virtual ~FunctionFactory() = default;
    virtual std::string GetName() const = 0;
    virtual std::unique_ptr<FunctionNode> DoCreate(Expression* expression) = 0;
    // DoCreate, with the factory recorded in the node.
    std::unique_ptr<FunctionNode> Create(Expression* expression);
};

class FunctionList {
public:
    FunctionList() = default;
    FunctionList(const FunctionList&) = delete;
    FunctionList& operator=(const FunctionList&) = delete;

    // Takes the factory only when it is added; on an error it stays with the
    // caller.
    void Add(std::unique_ptr<FunctionFactory>&& factory);
    // nullptr when no factory has that name.
    std::unique_ptr<FunctionNode> Create(const std::string& name, Expression* expression);
    // The default functions, appended without a duplicate check.
    void AddDefaultFunctions();
    void Clear() { m_functions.clear(); }
    std::size_t Count() const { return m_functions.size(); }

private:
    std::vector<std::unique_ptr<FunctionFactory>> m_functions;
};

// Number of functions AddDefaultFunctions appends.
constexpr std::size_t kDefaultFunctionCount = 42;

// Appends the default factories (Func.cpp).
void addDefaultFactories(std::vector<std::unique_ptr<FunctionFactory>>& out);

} // namespace ExprEval
