/*
 * Keeps named doubles that parsed expressions read and write. Each entry either stores its value
 * itself or points at storage the caller owns. Add and AddAddress refuse a name already present.
 * Lookups scan the list by exact name, and Reset writes each entry's default (its value when
 * added) back to wherever that entry's value lives.
 */
#include "Tarvo/ExprEval/ValList.h"

#include "Tarvo/ExprEval/Except.h"

namespace ExprEval {

ValueListItem::ValueListItem(const std::string& name, double value, bool constant)
    : m_name(name), m_constant(constant), m_value(value), m_default(value)
{
}

ValueListItem::ValueListItem(const std::string& name, double* address, double value, bool constant)
    : m_name(name), m_constant(constant), m_value(0.0), m_address(address), m_default(value)
{
    // A null address throws before anything is written; otherwise the caller's variable is set to
    // the given value at once.
    if (!address)
        throw NullPointerException("ValueListItem::ValueListItem");
    *address = value;
}

ValueListItem* ValueList::find(const std::string& name) const
{
    // Linear scan with an exact, case-sensitive comparison; names are unique because both adders
    // check here first.
    for (const auto& item : m_items)
        if (item->GetName() == name)
            return item.get();
    return nullptr;
}

void ValueList::Add(const std::string& name, double value, bool constant)
{
    if (find(name))
        throw AlreadyExistsException(name);
    m_items.push_back(std::make_unique<ValueListItem>(name, value, constant));
}

void ValueList::AddAddress(const std::string& name, double* address, double value, bool constant)
{
    if (find(name))
        throw AlreadyExistsException(name);
    if (!address)
        throw NullPointerException("ValueList::AddAddress");
    m_items.push_back(std::make_unique<ValueListItem>(name, address, value, constant));
}

double* ValueList::GetAddress(const std::string& name) const
{
    ValueListItem* item = find(name);
    return item ? item->GetAddress() : nullptr;
}

bool ValueList::IsConstant(const std::string& name) const
{
    const ValueListItem* item = find(name);
    return item && item->IsConstant();
}

void ValueList::Item(std::size_t index, std::string* name, double* value) const
{
    // at() throws std::out_of_range for an index at or past Count(), before either output is
    // touched.
    ValueListItem& item = *m_items.at(index);
    if (name)
        *name = item.GetName();
    if (value)
        *value = *item.GetAddress();
}

void ValueList::AddDefaultValues()
{
    Add("E", 2.718281828459045, true);
    Add("PI", 3.141592653589793, true);
}

void ValueList::Reset()
{
    for (auto& item : m_items)
        item->Reset();
}

} // namespace ExprEval
