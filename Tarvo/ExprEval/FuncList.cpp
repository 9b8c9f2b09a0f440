/*
 * Keeps the function factories, which the list owns, and makes the node for a parsed call by name.
 * FunctionFactory::Create records the factory that made each node it returns. Add refuses a name
 * that is already listed, and Create scans the list in order and uses the first factory whose name
 * matches.
 */
#include "Tarvo/ExprEval/FuncList.h"

#include "Tarvo/ExprEval/Except.h"

namespace ExprEval {

std::unique_ptr<FunctionNode> FunctionFactory::Create(Expression* expression)
{
    std::unique_ptr<FunctionNode> node = DoCreate(expression);
    // Set only on a returned node, so FunctionNode::GetName reads the name through it.
    if (node)
        node->m_factory = this;
    return node;
}

void FunctionList::Add(std::unique_ptr<FunctionFactory>&& factory)
{
    if (!factory)
        throw NullPointerException("FunctionList::Add");
    const std::string name = factory->GetName();
    for (const auto& listed : m_functions)
        if (listed->GetName() == name)
            throw AlreadyExistsException(name);
    m_functions.push_back(std::move(factory));
}

std::unique_ptr<FunctionNode> FunctionList::Create(const std::string& name, Expression* expression)
{
    if (!expression)
        throw NullPointerException("FunctionList::Create");
    for (const auto& factory : m_functions)
        if (factory->GetName() == name)
            return factory->Create(expression);
    // An unknown name is not an error here: the parser turns this nullptr into a NotFoundException
    // at the name's token.
    return nullptr;
}

void FunctionList::AddDefaultFunctions()
{
    addDefaultFactories(m_functions);
}

} // namespace ExprEval
