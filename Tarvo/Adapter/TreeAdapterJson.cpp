// A sample's web object straight from the rules, for moves of many thousand
// samples: the tree that convert builds and JSONAdapter::convert reads back
// costs several times the values themselves.
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/TreeAdapter.h"
#include "Tarvo/Adapter/ValueText.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

using boost::property_tree::ptree;
using nlohmann::json;

void TreeAdapter::findPlainValues(const ptree& source, const ptree** values) const
{
    // Each rule's value is the first child of its key. One pass over the
    // children finds them all; a key given twice is left to the search,
    // which knows which of the two comes first.
    bool once = true;
    for (auto child = source.begin(); once && child != source.end(); ++child) {
        const auto rules = m_rulesByKey.find(child->first);
        if (rules == m_rulesByKey.end())
            continue;
        for (const std::size_t index : rules->second) {
            once = once && values[index] == nullptr;
            values[index] = &child->second;
        }
    }
    if (once)
        return;
    for (std::size_t index = 0; index < m_plainRules.size(); ++index) {
        const auto it = source.find(m_plainRules[index].key);
        values[index] = it == source.not_found() ? nullptr : &it->second;
    }
}

json TreeAdapter::plainJsonValue(const PlainRule& rule, const ptree& node)
{
    const std::string& data = node.data();
    // The text convert would write at the target, then the value
    // JSONAdapter reads from it.
    if (rule.kind == PlainRule::STRING)
        return Ridodu::JSONAdapter::typedText(data, rule.type);
    if (rule.kind == PlainRule::BOOL) {
        const std::optional<uint64_t> read = Ridodu::ValueText::parseUnsigned(data, 0xFF);
        if (!read)
            return json();
        return Ridodu::JSONAdapter::typedText(*read != 0 ? "1" : "0", rule.type);
    }
    const std::optional<double> read = Ridodu::ValueText::parseDouble(data);
    if (!read)
        return json();
    // Seventeen digits read back give the same finite double.
    if (rule.type == "double" && std::isfinite(*read))
        return json(*read);
    return Ridodu::JSONAdapter::typedText(Ridodu::ValueText::formatDouble17(*read), rule.type);
}

bool TreeAdapter::convertToJson(json& out, const ptree& source) const
{
    if (!m_jsonDirect)
        return false;
    std::vector<const ptree*> values(m_plainRules.size(), nullptr);
    findPlainValues(source, values.data());
    json result = json::object();
    for (std::size_t index = 0; index < m_plainRules.size(); ++index) {
        if (values[index] == nullptr)
            continue;
        json value = plainJsonValue(m_plainRules[index], *values[index]);
        if (!value.is_null())
            result[m_plainRules[index].target] = std::move(value);
    }
    out = std::move(result);
    return true;
}

int TreeAdapter::appendJsonMembers(std::string& out, const ptree& source, const std::string* extra,
                                   const std::function<void(std::string&)>& writeExtra) const
{
    if (!m_jsonDirect)
        return -1;
    constexpr std::size_t kOnStack = 64;
    std::array<const ptree*, kOnStack> onStack{};
    std::vector<const ptree*> onHeap;
    const ptree** values = onStack.data();
    if (m_plainRules.size() > kOnStack) {
        onHeap.assign(m_plainRules.size(), nullptr);
        values = onHeap.data();
    }
    findPlainValues(source, values);
    int members = 0;
    const auto separate = [&] {
        if (members++ > 0)
            out += ',';
    };
    const auto writeExtraMember = [&] {
        separate();
        Ridodu::JSONAdapter::appendValue(out, json(*extra));
        out += ':';
        writeExtra(out);
    };
    bool extraWritten = extra == nullptr;
    // In the order of the names, as the object writes its members.
    for (const std::size_t index : m_targetOrder) {
        const PlainRule& rule = m_plainRules[index];
        if (!extraWritten && *extra <= rule.target) {
            writeExtraMember();
            extraWritten = true;
        }
        // The extra member takes the place of a rule's of the same name.
        if (extra != nullptr && *extra == rule.target)
            continue;
        if (values[index] == nullptr)
            continue;
        const json value = plainJsonValue(rule, *values[index]);
        if (value.is_null())
            continue;
        separate();
        out += rule.member;
        Ridodu::JSONAdapter::appendValue(out, value);
    }
    if (!extraWritten)
        writeExtraMember();
    return members;
}
