// The Wendo key-value settings blob. It is device input: every record is
// checked against what remains of the blob before a byte of it is read.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

using Tree = EndDevice::Tree;
using Path = boost::property_tree::path;

constexpr std::size_t kRecordHeaderSize = 8;
// Tree operations recurse per level: a key of thousands of dots must not
// take the stack with it.
constexpr std::size_t kMaxPathDepth = 64;

uint32_t u32At(const uint8_t* at)
{
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

// The text of a field: up to its first zero byte.
std::string fieldText(const uint8_t* at, std::size_t length)
{
    const auto* end = static_cast<const uint8_t*>(std::memchr(at, 0, length));
    return std::string(reinterpret_cast<const char*>(at), end ? std::size_t(end - at) : length);
}

bool tooDeep(const std::string& key)
{
    return std::size_t(std::count(key.begin(), key.end(), '.')) >= kMaxPathDepth;
}

// The decimal number at the start of the text; 0 without digits, the
// largest value when it runs beyond 64 bits.
uint64_t leadingNumber(const std::string& text)
{
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void addAt(Tree& tree, const std::string& path, const Tree& node)
{
    // An empty prefix names the root itself: the node goes directly under it.
    if (path.empty())
        tree.push_back(Tree::value_type(std::string(), node));
    else
        tree.add_child(Path(path, '.'), node);
}

} // namespace

EndDevice::Tree parseWendoSettings(const uint8_t* data, std::size_t size)
{
    Tree result;
    // Elements by prefix (byte order) and by element number (numeric order).
    std::map<std::string, std::map<uint64_t, Tree>> elements;
    if (!data || size == 0)
        return result;

    std::size_t offset = 0;
    while (offset < size) {
        const uint64_t remaining = uint64_t(size - offset);
        if (remaining < kRecordHeaderSize) {
            TLOG_ERROR("parseWendoSettings: record at %zu runs past the end of the blob", offset);
            break;
        }
        const uint32_t keyLength = u32At(data + offset);
        const uint32_t valueLength = u32At(data + offset + 4);
        if (keyLength == 0)
            break;
        if (kRecordHeaderSize + uint64_t(keyLength) + uint64_t(valueLength) > remaining) {
            TLOG_ERROR("parseWendoSettings: record at %zu runs past the end of the blob", offset);
            break;
        }
        const uint8_t* keyAt = data + offset + kRecordHeaderSize;
        const std::string key = fieldText(keyAt, keyLength);
        const std::string value = fieldText(keyAt + keyLength, valueLength);
        offset += kRecordHeaderSize + std::size_t(keyLength) + std::size_t(valueLength);
        // Values may be secrets: only the key is written.
        TLOG_DEBUG("parseWendoSettings: %s = (%zu bytes)", key.c_str(), value.size());
        if (tooDeep(key)) {
            TLOG_ERROR("parseWendoSettings: key of more than %zu levels skipped", kMaxPathDepth);
            continue;
        }

        const std::size_t open = key.find('[');
        if (open == std::string::npos) {
            result.put(Path(key, '.'), value);
            continue;
        }
        const std::string prefix = key.substr(0, open);
        const uint64_t number = leadingNumber(key.substr(open + 1));
        const std::size_t close = key.find(']');
        const std::string rest = close == std::string::npos ? std::string() : key.substr(close + 1);
        elements[prefix][number].put(Path(rest, '.'), value);
    }

    for (const auto& prefix : elements)
        for (const auto& element : prefix.second)
            for (const auto& child : element.second)
                addAt(result, prefix.first, child.second);
    return result;
}
