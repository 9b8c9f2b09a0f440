#pragma once

// Variables and constants that expressions read and write. Parsed trees keep
// the address of an entry's value, so an entry never moves once added: the
// list holds each entry by pointer and only Clear() removes entries.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ExprEval {

class ValueListItem {
public:
    ValueListItem(const std::string& name, double value, bool constant);
    // The value lives at `address`, which the caller owns.
    ValueListItem(const std::string& name, double* address, double value, bool constant);

    const std::string& GetName() const { return m_name; }
    bool IsConstant() const { return m_constant; }
    double* GetAddress() { return m_address ? m_address : &m_value; }
    void Reset() { *GetAddress() = m_default; }

private:
    std::string m_name;
    bool m_constant;
    double m_value;
    double* m_address = nullptr;
    double m_default;
};

class ValueList {
public:
    ValueList() = default;
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;

    void Add(const std::string& name, double value = 0.0, bool constant = false);
    void AddAddress(const std::string& name, double* address, double value = 0.0,
                    bool constant = false);
    // nullptr for an unknown name.
    double* GetAddress(const std::string& name) const;
    bool IsConstant(const std::string& name) const;
    std::size_t Count() const { return m_items.size(); }
    // Copies the entry's name and current value into the outputs given.
    void Item(std::size_t index, std::string* name, double* value) const;
    // E and PI as constants.
    void AddDefaultValues();
    void Reset();
    void Clear() { m_items.clear(); }

private:
    ValueListItem* find(const std::string& name) const;

    std::vector<std::unique_ptr<ValueListItem>> m_items;
};

} // namespace ExprEval
