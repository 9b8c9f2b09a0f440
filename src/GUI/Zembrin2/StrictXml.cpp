/*
 * Parses XML text strictly into a rapidxml tree and reads values out of it. Document::parse copies
 * the text into its own NUL-terminated buffer, which rapidxml parses in place. Before parsing, a
 * plain scan refuses control characters and nesting past kMaxDepth; after parsing, it refuses a
 * second root element or non-blank text outside the root, and walks the tree for control
 * characters that references decoded. Each parse first clears the previous tree, so nodes from an
 * earlier parse must not be kept. The free readers take nodes of a parsed tree and answer empty on
 * a null node; escape works the other way, for text being written out.
 */
#include "src/GUI/Zembrin2/StrictXml.h"

#include <cstring>

namespace Zembrin {
namespace Xml {

namespace rx = boost::property_tree::detail::rapidxml;

namespace {

// The parser descends once per nesting level; no file of ours nests deeper
// than a few levels, and a document built to nest a million deep must not
// exhaust the stack.
constexpr int kMaxDepth = 64;

// Answers the index just past the first `end` at or after `from`, or the text's size when there is
// none, so an unclosed comment ends the scan; for "<!-- a -->x" with `from` 4 and "-->", the match
// at 7 gives 10.
std::size_t skipPast(const std::string& text, std::size_t from, const char* end)
{
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? text.size() : at + std::strlen(end);
}

// Counts depth by tag shape alone, without matching names. The skipped constructs keep a '<'
// inside comments, CDATA or instructions from counting.
bool nestsTooDeep(const std::string& text)
{
    int depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // "<!--" and "<![CDATA[" must be tested before the bare "<!", which would end a comment at
        // its first '>'.
        if (text.compare(i, 4, "<!--") == 0) {
            i = skipPast(text, i + 4, "-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i = skipPast(text, i + 9, "]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            i = skipPast(text, i + 2, "?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            i = skipPast(text, i + 2, ">");
        } else if (text.compare(i, 2, "</") == 0) {
            --depth;
            i = skipPast(text, i + 2, ">");
        } else {
            // A start tag: to its '>', outside quoted attribute values.
            char quote = 0;
            // Quotes are followed so that a '>' inside an attribute value, as in <a t="x>y">, does
            // not end the tag.
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // A tag ending "/>" opens nothing: "<a><b/></a>" reaches depth 1 only. A tag left open
            // at the end of the text still counts.
            if (j >= text.size() || text[j - 1] != '/') {
                if (++depth > kMaxDepth)
                    return true;
            }
            i = j + 1;
        }
    }
    return false;
}

// XML 1.0 carries no control character but tab, line feed and carriage
// return, neither raw nor as a character reference.
bool hasForbiddenCharacter(const char* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned, so UTF-8 bytes of 0x80 and above pass instead of reading as negative.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
    }
    return false;
}

// Catches what the raw scan cannot see: characters that references such as &#1; decode into the
// buffer during the parse. A tree deeper than the pre-scan allows, plus a margin, is refused
// rather than descended further.
bool holdsForbiddenCharacter(const Node* node, int depth)
{
    if (depth > kMaxDepth + 4)
        return true;
    if (hasForbiddenCharacter(node->value(), node->value_size()) ||
        hasForbiddenCharacter(node->name(), node->name_size()))
        return true;
    for (const auto* a = node->first_attribute(); a; a = a->next_attribute())
        if (hasForbiddenCharacter(a->value(), a->value_size()) || hasForbiddenCharacter(a->name(), a->name_size()))
            return true;
    for (const Node* n = node->first_node(); n; n = n->next_sibling())
        if (holdsForbiddenCharacter(n, depth + 1))
            return true;
    return false;
}

} // namespace

bool Document::parse(const std::string& text)
{
    // Reset first, so every failure below leaves root() null.
    mRoot = nullptr;
    mDocument.clear();
    mBuffer.assign(text.begin(), text.end());
    mBuffer.push_back('\0');
    // A NUL inside the text would end the parse early and hide what follows;
    // it is one of the forbidden characters.
    if (hasForbiddenCharacter(text.data(), text.size()) || nestsTooDeep(text))
        return false;
    try {
        // With this flag a closing tag whose name differs from its opening tag is a parse error
        // instead of being accepted.
        mDocument.parse<rx::parse_validate_closing_tags>(mBuffer.data());
    } catch (const rx::parse_error&) {
        mDocument.clear();
        return false;
    }
    const Node* root = nullptr;
    // Top-level nodes other than elements and text are let through; only one element may appear.
    for (const Node* n = mDocument.first_node(); n; n = n->next_sibling()) {
        if (n->type() == rx::node_element) {
            if (root) {
                mDocument.clear();
                return false;
            }
            root = n;
        } else if (n->type() == rx::node_data || n->type() == rx::node_cdata) {
            // Text outside the root element.
            for (std::size_t i = 0; i < n->value_size(); ++i) {
                const char c = n->value()[i];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    mDocument.clear();
                    return false;
                }
            }
        }
    }
    // Starting at the document node reaches every element, attribute and text in the tree.
    if (!root || holdsForbiddenCharacter(&mDocument, 0)) {
        mDocument.clear();
        return false;
    }
    mRoot = root;
    return true;
}

std::string name(const Node* element)
{
    return element ? std::string(element->name(), element->name_size()) : std::string();
}

// `wanted` must not be null. Names match by exact length and bytes, so the match is case-sensitive
// and "ab" does not match "abc".
const Node* child(const Node* parent, const char* wanted)
{
    if (!parent)
        return nullptr;
    const std::size_t length = std::strlen(wanted);
    for (const Node* n = parent->first_node(); n; n = n->next_sibling())
        if (n->type() == rx::node_element && n->name_size() == length &&
            std::memcmp(n->name(), wanted, length) == 0)
            return n;
    return nullptr;
}

// Text and other non-element children are left out.
std::vector<const Node*> elements(const Node* parent)
{
    std::vector<const Node*> out;
    if (parent)
        for (const Node* n = parent->first_node(); n; n = n->next_sibling())
            if (n->type() == rx::node_element)
                out.push_back(n);
    return out;
}

namespace {

// The bound counts from the element text() was given; text below 64 further levels is silently
// left out.
void collect(const Node* node, std::string& out, int depth)
{
    // Deep nesting is no text of ours; the bound keeps the stack small.
    if (depth > 64)
        return;
    for (const Node* n = node->first_node(); n; n = n->next_sibling()) {
        if (n->type() == rx::node_data || n->type() == rx::node_cdata)
            out.append(n->value(), n->value_size());
        else if (n->type() == rx::node_element)
            collect(n, out, depth + 1);
    }
}

} // namespace

// Joins the pieces with nothing between them: <a>x<b>y</b>z</a> gives "xyz".
std::string text(const Node* element)
{
    std::string out;
    if (element)
        collect(element, out, 0);
    return out;
}

// The first attribute of that name wins; an absent attribute answers nullopt, unlike a present
// empty one.
std::optional<std::string> attribute(const Node* element, const char* wanted)
{
    if (!element)
        return std::nullopt;
    const std::size_t length = std::strlen(wanted);
    for (const auto* a = element->first_attribute(); a; a = a->next_attribute())
        if (a->name_size() == length && std::memcmp(a->name(), wanted, length) == 0)
            return std::string(a->value(), a->value_size());
    return std::nullopt;
}

// Apostrophes stay raw, so the result belongs in element text or double-quoted attributes. "a<b"
// followed by byte 0x01 becomes "a&lt;b".
std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // A raw carriage return would be turned into a line feed by an XML reader's line-end
        // handling; the reference keeps it.
        case '\r': out += "&#13;"; break;
        default:
            if (u < 0x20 && c != '\t' && c != '\n')
                break;
            out += c;
        }
    }
    return out;
}

} // namespace Xml
} // namespace Zembrin
