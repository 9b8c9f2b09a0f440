// The packed "Logs" of a loaded index.
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <algorithm>
#include <cstring>

namespace pt = boost::property_tree;

namespace Tarvo {
namespace LibraryDetail {

const PackedLogs::Entry* PackedLogs::find(const ptree* logs) const
{
    if (m_entries.empty())
        return nullptr;
    const auto found = m_entries.find(logs);
    return found == m_entries.end() ? nullptr : &found->second;
}

void PackedLogs::add(const ptree* logs, std::string_view bytes, std::size_t count)
{
    constexpr std::size_t kBlockSize = std::size_t(1) << 20;
    if (bytes.size() > m_freeSize) {
        // The rest of a block is left when the next entry does not fit.
        const std::size_t size = std::max(kBlockSize, bytes.size());
        m_blocks.emplace_back(new char[size]);
        m_free = m_blocks.back().get();
        m_freeSize = size;
    }
    if (!bytes.empty())
        std::memcpy(m_free, bytes.data(), bytes.size());
    Entry& entry = m_entries[logs];
    entry.bytes = m_free;
    entry.count = count;
    m_free += bytes.size();
    m_freeSize -= bytes.size();
}

bool PackedLogs::unpack(ptree& logs)
{
    const auto found = m_entries.find(&logs);
    if (found == m_entries.end())
        return false;
    // Built aside first: the entry goes only once its tree is in place.
    ptree built;
    expand(found->second, built);
    if (logs.empty() && logs.data().empty())
        logs.swap(built);
    else
        for (auto& child : built)
            logs.push_back(ptree::value_type(child.first, ptree()))->second.swap(child.second);
    m_valueSets.erase(&found->second);
    m_entries.erase(found);
    return true;
}

bool PackedLogs::holdsValue(const Entry& entry, long first, long second, std::string_view value) const
{
    // The last value of each key in a log, an empty one for a key it lacks.
    // Read straight from the bytes: asked of every log of a large device.
    const auto visitValues = [&](auto&& take) {
        const char* p = entry.bytes;
        for (std::size_t n = 0; n < entry.count; ++n) {
            std::string_view a, b;
            for (std::uint64_t fields = readNumber(p); fields > 0; --fields) {
                const auto key = static_cast<long>(readNumber(p));
                const auto size = static_cast<std::size_t>(readNumber(p));
                if (key == first)
                    a = std::string_view(p, size);
                else if (key == second)
                    b = std::string_view(p, size);
                p += size;
            }
            take(a);
            take(b);
        }
    };
    const auto hashOf = [](std::string_view v) {
        const std::size_t full = std::hash<std::string_view>()(v);
        const auto h = static_cast<std::uint32_t>(full ^ (full >> 32));
        return h == 0 ? std::uint32_t(1) : h;
    };
    // The slot of `h` in `table`: where it is, or the free slot it would take.
    const auto slotOf = [](const std::vector<std::uint32_t>& table, std::uint32_t h) {
        const std::size_t mask = table.size() - 1;
        std::size_t i = h & mask;
        while (table[i] != 0 && table[i] != h)
            i = (i + 1) & mask;
        return i;
    };
    auto found = m_valueSets.find(&entry);
    if (found == m_valueSets.end() || found->second.bytes != entry.bytes || found->second.first != first ||
        found->second.second != second) {
        ValueSet set{entry.bytes, first, second, {}};
        std::size_t size = 16;
        while (size < entry.count * 4)
            size *= 2;
        set.hashes.assign(size, 0);
        visitValues([&](std::string_view v) {
            const std::uint32_t h = hashOf(v);
            set.hashes[slotOf(set.hashes, h)] = h;
        });
        found = m_valueSets.insert_or_assign(&entry, std::move(set)).first;
    }
    const std::vector<std::uint32_t>& table = found->second.hashes;
    if (table[slotOf(table, hashOf(value))] == 0)
        return false;
    // A hash names a value only nearly: the texts decide. A match is rare
    // (the caller then unpacks the entry, which costs far more than this).
    bool holds = false;
    visitValues([&](std::string_view v) { holds = holds || v == value; });
    return holds;
}

void PackedLogs::expand(const Entry& entry, ptree& out) const
{
    forEach(entry, [&](const Log& log) { expandLog(log, out); });
}

void PackedLogs::expandLog(const Log& log, ptree& out) const
{
    ptree& node = out.push_back(ptree::value_type("Log", ptree()))->second;
    for (const Field& field : log)
        node.push_back(ptree::value_type(m_keys[field.key], ptree(std::string(field.value))));
}

std::uint32_t PackedLogs::keyNumber(std::string_view key)
{
    const auto found = m_keyNumbers.find(key);
    if (found != m_keyNumbers.end())
        return found->second;
    const auto number = static_cast<std::uint32_t>(m_keys.size());
    m_keys.emplace_back(key);
    m_keyNumbers.emplace(std::string_view(m_keys.back()), number);
    return number;
}

long PackedLogs::findKey(std::string_view key) const
{
    const auto found = m_keyNumbers.find(key);
    return found == m_keyNumbers.end() ? -1 : static_cast<long>(found->second);
}

} // namespace LibraryDetail
} // namespace Tarvo
