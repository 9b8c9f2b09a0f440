// A sample's web object straight from the rules, for moves of many thousand
// samples: the tree that convert builds and JSONAdapter::convert reads back
// costs several times the values themselves.
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/TreeAdapter.h"
#include "Tarvo/Adapter/ValueText.h"

#include <nlohmann/json.hpp>

using boost::property_tree::ptree;
using nlohmann::json;

bool TreeAdapter::convertToJson(json& out, const ptree& source) const
{
    if (!m_jsonDirect)
        return false;
    json result = json::object();
    for (const PlainRule& rule : m_plainRules) {
        const auto found = source.find(rule.key);
        if (found == source.not_found())
            continue;
        const std::string& data = found->second.data();
        // The text convert would write at the target, then the value
        // JSONAdapter reads from it.
        json value;
        if (rule.kind == PlainRule::STRING) {
            value = Ridodu::JSONAdapter::typedText(data, rule.type);
        } else if (rule.kind == PlainRule::BOOL) {
            const std::optional<uint64_t> read = Ridodu::ValueText::parseUnsigned(data, 0xFF);
            if (!read)
                continue;
            value = Ridodu::JSONAdapter::typedText(*read != 0 ? "1" : "0", rule.type);
        } else {
            const std::optional<double> read = Ridodu::ValueText::parseDouble(data);
            if (!read)
                continue;
            value = Ridodu::JSONAdapter::typedText(Ridodu::ValueText::formatDouble17(*read), rule.type);
        }
        if (!value.is_null())
            result[rule.target] = std::move(value);
    }
    out = std::move(result);
    return true;
}
