/*
 * Writes a property tree as XML text by appending straight into a caller's string. document()
 * writes the declaration and calls element() with indent -1, and element() then recurses once per
 * child. A subclass can take over single children through writeOwnChild(). With an indent count
 * above zero, indent() and newLine() add indentation and line breaks; otherwise the whole body
 * stays on one line after the declaration.
 */
#include "Tarvo/Common/XmlText.h"

#include <cstring>

namespace Util {

namespace {

constexpr char kAttributes[] = "<xmlattr>";
constexpr char kComment[] = "<xmlcomment>";
constexpr char kText[] = "<xmltext>";

// Every element name is compared with the three special keys.
template <std::size_t N>
bool is(const std::string& key, const char (&special)[N])
{
    // The size test runs first, so key[0] is only read on a non-empty key, and the '<' test turns
    // away ordinary names before memcmp runs.
    return key.size() == N - 1 && key[0] == '<' && std::memcmp(key.data(), special, N - 1) == 0;
}

} // namespace

XmlWriter::XmlWriter(std::string& out, char indentChar, int indentCount)
    : m_out(out), m_indentChar(indentChar), m_indentCount(indentCount), m_pretty(indentCount > 0)
{
}

void XmlWriter::document(const ptree& tree, const std::string& encoding)
{
    m_out += "<?xml version=\"1.0\" encoding=\"";
    m_out += encoding;
    m_out += "\"?>\n";
    // Indent -1 marks the root: element() writes no tag for it, and its children come out at level
    // 0, which indent() leaves unindented.
    element(std::string(), tree, -1);
}

void XmlWriter::element(const std::string& key, const ptree& tree, int indent)
{
    // hasElements also counts comment children, because only text children are left out.
    // attributesOnly ends true only for a node with no data whose children are all attribute sets;
    // for example, one "<xmlattr>" child gives <key a="1"/> with no closing tag.
    bool hasElements = false;
    bool hasAttributes = false;
    bool attributesOnly = tree.data().empty();
    for (const auto& child : tree) {
        if (is(child.first, kAttributes)) {
            hasAttributes = true;
        } else {
            attributesOnly = false;
            if (!is(child.first, kText))
                hasElements = true;
        }
    }

    // A node with neither data nor children becomes a self-closing tag; at the root nothing is
    // written.
    if (tree.data().empty() && tree.empty()) {
        if (indent >= 0) {
            this->indent(indent);
            m_out += '<';
            m_out += key;
            m_out += "/>";
            newLine();
        }
        return;
    }

    if (indent >= 0) {
        this->indent(indent);
        m_out += '<';
        m_out += key;
        // The first attribute set by key, as a path lookup finds it.
        const auto attributes = hasAttributes ? tree.find(kAttributes) : tree.not_found();
        if (attributes != tree.not_found())
            for (const auto& attribute : attributes->second) {
                m_out += ' ';
                m_out += attribute.first;
                m_out += "=\"";
                encode(attribute.second.data());
                m_out += '"';
            }
        if (attributesOnly) {
            m_out += "/>";
            newLine();
        } else {
            m_out += '>';
            // The line breaks after the opening tag only when element children follow, so
            // <a>text</a> stays on one line.
            if (hasElements)
                newLine();
        }
    }

    if (!tree.data().empty())
        text(tree.data(), indent + 1, hasElements && m_pretty);

    for (const auto& child : tree) {
        if (is(child.first, kAttributes))
            continue;
        if (is(child.first, kComment)) {
            this->indent(indent + 1);
            m_out += "<!--";
            // Comment text is written as it stands, without entity encoding.
            m_out += child.second.data();
            m_out += "-->";
            newLine();
        } else if (is(child.first, kText)) {
            text(child.second.data(), indent + 1, hasElements && m_pretty);
        } else if (!writeOwnChild(child, indent + 1)) {
            element(child.first, child.second, indent + 1);
        }
    }

    if (indent >= 0 && !attributesOnly) {
        // The closing tag is indented only when children stood on lines of their own.
        if (hasElements)
            this->indent(indent);
        m_out += "</";
        m_out += key;
        m_out += '>';
        newLine();
    }
}

void XmlWriter::indent(int levels)
{
    // Level 0 and below add nothing; otherwise levels times the count, so level 3 with count 2
    // gives six indent characters.
    if (m_pretty && levels > 0)
        m_out.append(std::size_t(levels) * std::size_t(m_indentCount), m_indentChar);
}

void XmlWriter::newLine()
{
    if (m_pretty)
        m_out += '\n';
}

void XmlWriter::text(const std::string& value, int indent, bool separateLine)
{
    if (separateLine)
        this->indent(indent);
    encode(value);
    if (separateLine)
        m_out += '\n';
}

void XmlWriter::encode(std::string_view value)
{
    if (value.empty())
        return;
    // An all-blank value keeps its first blank as a reference: "   " becomes "&#32;" followed by
    // two blanks.
    if (value.find_first_not_of(' ') == std::string_view::npos) {
        m_out += "&#32;";
        m_out.append(value.size() - 1, ' ');
        return;
    }
    // plain marks the start of the run not yet copied; each special character flushes that run,
    // then writes its entity. For "a<b": "a", then "&lt;", plain becomes 2, and "b" is copied
    // after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char* entity = nullptr;
        switch (value[i]) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: continue;
        }
        m_out.append(value.substr(plain, i - plain));
        m_out += entity;
        plain = i + 1;
    }
    m_out.append(value.substr(plain));
}

std::string xmlText(const boost::property_tree::ptree& tree, char indentChar, int indentCount,
                    const std::string& encoding)
{
    std::string out;
    XmlWriter(out, indentChar, indentCount).document(tree, encoding);
    return out;
}

} // namespace Util
