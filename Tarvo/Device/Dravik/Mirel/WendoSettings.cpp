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

// The child of that name (the first one), made when there is none.
Tree& childAt(Tree& tree, const std::string& key)
{
    auto found = tree.find(key);
    if (found != tree.not_found())
        return found->second;
    return tree.push_back(Tree::value_type(key, Tree()))->second;
}

// The node at a "."-separated path, made as needed. Every segment counts,
// empty ones too: the tree's own path walk refuses a path that ends in a
// dot, which a blob may well hold.
Tree& nodeAt(Tree& tree, const std::string& path, std::string* last = nullptr)
{
    Tree* node = &tree;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos && last) {
            *last = segment;
            return *node;
        }
        node = &childAt(*node, segment);
        if (dot == std::string::npos)
            return *node;
        start = dot + 1;
    }
}

// The value at the path, replacing one that is there; an empty path is the
// tree's own value.
void putAt(Tree& tree, const std::string& path, const std::string& value)
{
    if (path.empty())
        tree.data() = value;
    else
        nodeAt(tree, path).data() = value;
}

// A new node at the path, after any of the same name; an empty path adds it
// directly under the root.
void addAt(Tree& tree, const std::string& path, const Tree& node)
{
    std::string last;
    Tree& parent = path.empty() ? tree : nodeAt(tree, path, &last);
    parent.push_back(Tree::value_type(last, node));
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
            putAt(result, key, value);
            continue;
        }
        const std::string prefix = key.substr(0, open);
        const uint64_t number = leadingNumber(key.substr(open + 1));
        const std::size_t close = key.find(']');
        const std::string rest = close == std::string::npos ? std::string() : key.substr(close + 1);
        putAt(elements[prefix][number], rest, value);
    }

    for (const auto& prefix : elements)
        for (const auto& element : prefix.second)
            for (const auto& child : element.second)
                addAt(result, prefix.first, child.second);
    return result;
}
